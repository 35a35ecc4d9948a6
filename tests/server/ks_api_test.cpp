// The public interface: results in every state, start-up values, setters, streaming modes,
// state dumps, and start-ups that fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ks_test_support.h"

using namespace kstest;

namespace {

std::vector<std::string> keys(json_t *obj) {
    std::vector<std::string> out;
    const char *key;
    json_t *value;
    json_object_foreach(obj, key, value) out.push_back(key);
    return out;
}

// Runs first: the library has never been initialised in this process.
TEST(BeforeInit, LifecycleAndSettersAnswerNotInitialized) {
    // Collects an object's keys in the order json_object_foreach visits them, so the dump tests
    // can compare the whole key sequence, order included, as one vector.
    EXPECT_EQ(3, kelvane_server_cleanup());
    // Every lifecycle call answers 3 here because no init has run in this process yet. That only
    // holds if this suite runs before any test that starts the server.
    EXPECT_EQ(3, kelvane_server_connect("127.0.0.1", 8002));
    EXPECT_EQ(3, kelvane_server_disconnect("127.0.0.1", 8002));
    IMStreamingMode_t mode = IM_MODE_MANUAL;
    // Each refused call is paired with a name so that a failure message shows which setter or
    // getter broke. The getter's lambda captures mode by reference, so the check after the loop
    // can show that nothing was written.
    const std::vector<std::pair<const char *, std::function<int()>>> refused = {
        {"framerate", [] { return kelvane_server_set_video_framerate(30); }},
        {"quality", [] { return kelvane_server_set_video_encode_quality(2); }},
        {"resolution", [] { return kelvane_server_set_encode_resolution(640, 480); }},
        {"reliable", [] { return kelvane_server_set_reliable_transport(1); }},
        {"audio", [] { return kelvane_server_set_audio_enabled(1); }},
        {"video jb", [] { return kelvane_server_set_video_jb_flags(3); }},
        {"audio jb", [] { return kelvane_server_set_audio_jb_flags(3); }},
        {"get mode", [&] { return kelvane_server_get_streaming_mode(&mode); }},
        {"set mode", [] { return kelvane_server_set_streaming_mode(IM_MODE_VIDEO); }},
    };
    for (const auto &[name, call] : refused)
        EXPECT_EQ(3, call()) << name;
    // Still IM_MODE_MANUAL, so the refused getter left its output untouched.
    EXPECT_EQ(IM_MODE_MANUAL, mode);

    // Unlike the calls above, the buffering period and A/V offset setters work before init.
    // Enabling video answers 0 and disabling it answers 1.
    EXPECT_EQ(0, kelvane_server_set_buffering_period(2500));
    EXPECT_EQ(2500, kelvane_server_get_buffering_period());
    EXPECT_EQ(0, kelvane_server_set_video_enabled(1));
    EXPECT_EQ(1, kelvane_server_set_video_enabled(0));
    EXPECT_EQ(0, kelvane_server_set_av_offset(40));

    // Before init the frame rate reads 0, the other getters read -1, and mode settings are null.
    EXPECT_EQ(0, kelvane_server_get_video_framerate());
    EXPECT_EQ(-1, kelvane_server_get_video_encode_quality());
    EXPECT_EQ(-1, kelvane_server_get_video_capture_latency());
    EXPECT_EQ(-1, kelvane_server_get_video_encode_latency());
    EXPECT_EQ(nullptr, kelvane_server_get_mode_settings(IM_MODE_VIDEO));

    // The JSON dump before init is a one-key object. Compact encoding makes the exact string
    // comparable. Both strings are allocated by the library and freed by the caller.
    json_t *j = kelvane_server_json_dump_state();
    char *text = json_dumps(j, JSON_COMPACT);
    EXPECT_STREQ("{\"state\":\"not initialized\"}", text);
    free(text);
    json_decref(j);
    char *dump = kelvane_server_dump_state();
    EXPECT_STREQ("not initialized", dump);
    free(dump);
}

// Runs second: the first start-up finds UDP 8001 taken and creates no state machine.
TEST(BeforeInit, PortTakenFailsTheFirstInit) {
    // Binding UDP 8001 on all addresses first means the server's network stack cannot get that
    // port, so init must fail.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8001);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(fd, (sockaddr *)&addr, sizeof(addr)));
    // Marking the log before the call means lines already captured cannot satisfy the wait below.
    const size_t log = log_capture().mark();
    EXPECT_EQ(1, kelvane_server_init(1, Callbacks::get().table()));
    EXPECT_TRUE(log_capture().wait_for(
        "[STA] Fatal error! Cannot initialize the network stack [port: 8001]", 5000, log));
    // After the failed init the library still counts as uninitialised. The socket is closed only
    // after these checks, so the port stays taken while they run.
    EXPECT_EQ(3, kelvane_server_cleanup());
    EXPECT_EQ(3, kelvane_server_connect("127.0.0.1", 8002));
    close(fd);
}

class Api : public ::testing::Test {
  protected:
    // Resets the shared stub-module controls (delays, init results, recorded values), so a setting
    // from one test does not leak into the next.
    void SetUp() override { reset_control(); }
};

TEST_F(Api, StartupValuesAndSetters) {
    // Started with 1, audio stays off, as the getter below shows.
    start_server(1);
    EXPECT_EQ(30, kelvane_server_get_video_framerate());
    // 1000 / 30 truncates to 33 ms.
    EXPECT_EQ(33, ks->video_fps_delay.load());
    EXPECT_EQ(0, kelvane_server_get_reliable_transport());
    EXPECT_EQ(0, kelvane_server_get_buffering_period()) << "the work mode's period";
    EXPECT_EQ(0, kelvane_server_get_audio_enabled());
    IMStreamingMode_t mode = IM_MODE_MANUAL;
    EXPECT_EQ(0, kelvane_server_get_streaming_mode(&mode));
    EXPECT_EQ(IM_MODE_WORK, mode);

    // Frame rate: out of range refused, in range stored with its period and given to the encoder.
    for (int bad : {0, -5, 91}) {
        // 0, a negative rate and 91 are each refused with 1, and the rate stays 30. Since 90 is
        // accepted below, 90 is the top of the range.
        EXPECT_EQ(1, kelvane_server_set_video_framerate(bad)) << bad;
        EXPECT_EQ(30, kelvane_server_get_video_framerate());
    }
    // Each period is 1000 / fps truncated: 90 gives 11, 7 gives 142, 30 gives 33. The last pair
    // puts the rate back to 30.
    const std::vector<std::pair<int, int>> periods = {{90, 11}, {7, 142}, {30, 33}};
    for (const auto &[fps, period] : periods) {
        EXPECT_EQ(0, kelvane_server_set_video_framerate(fps));
        EXPECT_EQ(fps, kelvane_server_get_video_framerate());
        EXPECT_EQ(period, ks->video_fps_delay.load());
        // The stub encoder records the last rate handed to it, which proves the setter forwards
        // the value to the encoder and does not just store it.
        EXPECT_EQ(fps, ks_test_control.enc_last_framerate.load());
    }

    // Values the modules answer.
    EXPECT_EQ(0, kelvane_server_set_video_encode_quality(4));
    EXPECT_EQ(4, kelvane_server_get_video_encode_quality());
    EXPECT_EQ(7, kelvane_server_get_video_capture_latency());
    EXPECT_EQ(3, kelvane_server_get_video_encode_latency());
    // The resolution reaches the stub encoder; only the width is checked.
    EXPECT_EQ(0, kelvane_server_set_encode_resolution(32, 24));
    EXPECT_EQ(32, ks_test_control.enc_res_width.load());

    // Jitter-buffer flags: a change is logged, the same value again is not.
    size_t log = log_capture().mark();
    // The same flags are set twice. The count below must be 1, so the repeated call logs nothing.
    EXPECT_EQ(0, kelvane_server_set_video_jb_flags(5));
    EXPECT_EQ(0, kelvane_server_set_video_jb_flags(5));
    EXPECT_EQ(0, kelvane_server_set_audio_jb_flags(6));
    // The audio line is logged after both video calls, so waiting for it first lets any second
    // video line appear before the count is taken.
    EXPECT_TRUE(log_capture().wait_for("[-] Setting audio_jb_flags [flags: 6]", 5000, log));
    EXPECT_EQ(1u, log_capture().count("[-] Setting video_jb_flags [flags: 5]", log));

    log = log_capture().mark();
    EXPECT_EQ(1, kelvane_server_set_video_enabled(0));
    EXPECT_TRUE(log_capture().wait_for("[STA] Disabling video is not supported yet", 5000, log));

    // A second init while running is refused by the machine.
    log = log_capture().mark();
    // A second init while running still answers 0. The state machine, already in STRSM_INIT, logs
    // the message as unknown, and the skip notice appears once.
    EXPECT_EQ(0, kelvane_server_init(1, Callbacks::get().table()));
    EXPECT_TRUE(log_capture().wait_for(
        "[STA] [SM name: ks-streaming-sm][state: STRSM_INIT] received unknown message [msg_id: 0]",
        5000, log));
    EXPECT_EQ(1u,
              log_capture().count("[STA] libkelvane already initialized. Skipping init now.", log));
    stop_server();

    // After the cleanup the setters refuse again, the buffering period still takes values, and
    // a cleanup in RESET is an unknown message.
    EXPECT_EQ(3, kelvane_server_set_video_framerate(30));
    EXPECT_EQ(3, kelvane_server_set_streaming_mode(IM_MODE_VIDEO));
    // The buffering period keeps accepting values after cleanup, just as it does before init.
    EXPECT_EQ(0, kelvane_server_set_buffering_period(300));
    EXPECT_EQ(300, kelvane_server_get_buffering_period());
    log = log_capture().mark();
    // A cleanup with nothing running answers 0. The machine, now in STRSM_RESET, logs the request
    // as an unknown message.
    EXPECT_EQ(0, kelvane_server_cleanup());
    EXPECT_TRUE(log_capture().wait_for(
        "[STA] [SM name: ks-streaming-sm][state: STRSM_RESET] received unknown message [msg_id: 8]",
        5000, log));
}

TEST_F(Api, StartupWithAudioKeepsAudioOnAndPeriodZero) {
    // Starting with 3 keeps audio on even though the work mode's spec turns it off. The work
    // mode's zero buffering period is still applied.
    start_server(3);
    EXPECT_EQ(1, kelvane_server_get_audio_enabled()) << "the work mode's audio off is refused";
    EXPECT_EQ(0, kelvane_server_get_buffering_period());
    stop_server();
}

TEST_F(Api, ModeSettingsAndModes) {
    start_server(1);
    struct Row {
        IMStreamingMode_t mode;
        IMRangeSetting_t fps, quality, buffer;
        int audio, reliable;
    };
    // Each range triple follows the member order of IMRangeSetting_t, which the checks below read
    // as default_val, min and max.
    const std::vector<Row> table = {
        {IM_MODE_VIDEO, {24, 10, 24}, {3, 0, 3}, {2500, 2500, 2500}, 1, 1},
        {IM_MODE_WORK, {20, 10, 20}, {2, 0, 2}, {0, 0, 0}, 0, 1},
        {IM_MODE_PRESENT, {10, 10, 10}, {4, 0, 4}, {500, 500, 500}, 1, 1},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.mode);
        IMModeSpec_t *s = kelvane_server_get_mode_settings(row.mode);
        ASSERT_NE(nullptr, s);
        // Pairs each of the spec's range pointers with the row's expected range, so all three
        // ranges share one set of checks.
        for (auto [got, want] : {std::pair{s->fps, &row.fps}, std::pair{s->quality, &row.quality},
                                 std::pair{s->buffer, &row.buffer}}) {
            EXPECT_EQ(want->default_val, got->default_val);
            EXPECT_EQ(want->min, got->min);
            EXPECT_EQ(want->max, got->max);
        }
        EXPECT_EQ(row.audio, s->audio->enabled);
        EXPECT_EQ(row.reliable, s->reliable_transport->enabled);
    }
    // The manual mode has no spec, and neither does the out-of-range value 7.
    EXPECT_EQ(nullptr, kelvane_server_get_mode_settings(IM_MODE_MANUAL));
    EXPECT_EQ(nullptr, kelvane_server_get_mode_settings((IMStreamingMode_t)7));

    size_t log = log_capture().mark();
    // Mode 4 is refused with 1 and logged, and the current mode stays IM_MODE_WORK.
    EXPECT_EQ(1, kelvane_server_set_streaming_mode((IMStreamingMode_t)4));
    EXPECT_TRUE(log_capture().wait_for("[INT] Invalid mode - [mode: 4]", 5000, log));
    IMStreamingMode_t mode;
    EXPECT_EQ(0, kelvane_server_get_streaming_mode(&mode));
    EXPECT_EQ(IM_MODE_WORK, mode);

    // The present mode applies all five of its values.
    EXPECT_EQ(0, kelvane_server_set_streaming_mode(IM_MODE_PRESENT));
    // These are the present row's defaults from the table above: 10 fps, quality 4, audio on, 500
    // ms buffering, reliable transport.
    EXPECT_EQ(10, kelvane_server_get_video_framerate());
    EXPECT_EQ(4, kelvane_server_get_video_encode_quality());
    EXPECT_EQ(1, kelvane_server_get_audio_enabled());
    EXPECT_EQ(500, kelvane_server_get_buffering_period());
    EXPECT_EQ(1, kelvane_server_get_reliable_transport());
    EXPECT_EQ(0, kelvane_server_get_streaming_mode(&mode));
    EXPECT_EQ(IM_MODE_PRESENT, mode);

    // The manual mode changes nothing and is recorded.
    EXPECT_EQ(0, kelvane_server_set_streaming_mode(IM_MODE_MANUAL));
    // Switching to manual keeps the present mode's values.
    EXPECT_EQ(10, kelvane_server_get_video_framerate());
    EXPECT_EQ(1, kelvane_server_get_audio_enabled());
    EXPECT_EQ(0, kelvane_server_get_streaming_mode(&mode));
    EXPECT_EQ(IM_MODE_MANUAL, mode);

    // The work mode switches audio off again.
    EXPECT_EQ(0, kelvane_server_set_streaming_mode(IM_MODE_WORK));
    // The work mode restores its defaults: 20 fps, audio off and a zero period.
    EXPECT_EQ(20, kelvane_server_get_video_framerate());
    EXPECT_EQ(0, kelvane_server_get_audio_enabled());
    EXPECT_EQ(0, kelvane_server_get_buffering_period());
    // Fetched before the cleanup, to show afterwards that the returned spec stays readable once
    // the manager is gone.
    IMModeSpec_t *video = kelvane_server_get_mode_settings(IM_MODE_VIDEO);
    stop_server();
    // No manager after the cleanup; a mode setting handed out before stays readable.
    EXPECT_EQ(nullptr, kelvane_server_get_mode_settings(IM_MODE_VIDEO));
    ASSERT_NE(nullptr, video);
    EXPECT_EQ(24, video->fps->default_val);
    EXPECT_EQ(2500, video->buffer->max);
}

TEST_F(Api, JsonAndTextDumps) {
    start_server(1);
    json_t *j = kelvane_server_json_dump_state();
    // The whole key list is compared in order, so adding, removing or reordering a dump field
    // fails this test.
    EXPECT_EQ((std::vector<std::string>{"modules_path", "video_capture_mod", "video_encode_mod",
                                        "current_mode", "vid_queue_size", "aud_queue_size",
                                        "video_fps", "reliable_transport", "remote_settings",
                                        "clients", "streaming SM"}),
              keys(j));
    EXPECT_STREQ("libks_test_vidcap.so",
                 json_string_value(json_object_get(j, "video_capture_mod")));
    EXPECT_STREQ("libks_test_videnc.so", json_string_value(json_object_get(j, "video_encode_mod")));
    EXPECT_EQ(1, json_integer_value(json_object_get(j, "current_mode")));
    EXPECT_EQ(30, json_integer_value(json_object_get(j, "video_fps")));
    json_t *remote = json_object_get(j, "remote_settings");
    EXPECT_EQ(
        (std::vector<std::string>{"video_jb_flags", "audio_jb_flags", "buffer_period", "caps"}),
        keys(remote));
    // caps reads 1 with audio off and 3 once audio is enabled, as the block below shows.
    EXPECT_EQ(1, json_integer_value(json_object_get(remote, "caps")));
    EXPECT_EQ(0u, json_array_size(json_object_get(j, "clients")));
    EXPECT_STREQ("STRSM_INIT", json_string_value(json_object_get(json_object_get(j, "streaming SM"),
                                                                 "current_state")));
    json_decref(j);

    // Only the start of the text dump is fixed, so strncmp compares just the literal's length.
    char *text = kelvane_server_dump_state();
    EXPECT_EQ(
        0, strncmp(
               text, "{\"clients\": [], \"streaming_machine\":{\"current_state\":\"STRSM_INIT\"",
               strlen("{\"clients\": [], \"streaming_machine\":{\"current_state\":\"STRSM_INIT\"")))
        << text;
    free(text);

    // With a READY receiver and audio on.
    {
        // The receiver lives only inside this block, so its lifetime ends before stop_server.
        TestReceiver r;
        ASSERT_TRUE(r.connect_ready());
        ASSERT_EQ(0, kelvane_server_set_audio_enabled(1));
        j = kelvane_server_json_dump_state();
        const auto k = keys(j);
        ASSERT_GE(k.size(), 5u);
        // With audio on, the audio module keys are inserted at positions 3 and 4, right after the
        // two video module keys, which shifts the later keys.
        EXPECT_EQ("audio_capture_mod", k[3]);
        EXPECT_EQ("audio_encode_mod", k[4]);
        EXPECT_EQ(
            3, json_integer_value(json_object_get(json_object_get(j, "remote_settings"), "caps")));
        json_t *clients = json_object_get(j, "clients");
        ASSERT_EQ(1u, json_array_size(clients));
        json_t *c = json_array_get(clients, 0);
        EXPECT_STREQ("CLIENT_STATE_READY", json_string_value(json_object_get(c, "state")));
        EXPECT_STREQ("127.0.0.1",
                     json_string_value(json_object_get(json_object_get(c, "channel"), "IP")));
        json_decref(j);
        text = kelvane_server_dump_state();
        // The text dump lists each client with its IP and state, in the exact spacing matched
        // here.
        EXPECT_NE(nullptr, strstr(text,
                                  "{\"clients\": [{\"ip\":\"127.0.0.1\", "
                                  "\"state\":\"CLIENT_STATE_READY\"}] , \"streaming_machine\":"))
            << text;
        free(text);
    }
    stop_server();

    // In RESET the module names, the mode and the queues are gone.
    j = kelvane_server_json_dump_state();
    // In the RESET state the dump keeps only these six keys.
    EXPECT_EQ((std::vector<std::string>{"modules_path", "video_fps", "reliable_transport",
                                        "remote_settings", "clients", "streaming SM"}),
              keys(j));
    json_decref(j);
}

TEST_F(Api, FailedStartupLeavesNoExtraThreadsAndRecovers) {
    char saved[256];
    // The 256-byte module-name buffer is saved so that the real capture module can be restored for
    // the rest of the test.
    memcpy(saved, kv_video_modules_capture, sizeof(saved));
    snprintf(kv_video_modules_capture, sizeof(kv_video_modules_capture), "libks_missing.so");
    int threads = -1;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const size_t cb = Callbacks::get().mark();
        const size_t log = log_capture().mark();
        // Init itself answers 0. The pipeline failure is reported later, through the log and
        // through the streaming callback returning to RESET.
        ASSERT_EQ(0, kelvane_server_init(1, Callbacks::get().table()));
        ASSERT_TRUE(log_capture().wait_for(
            "[STA] Error on initializing the A/V pipelines. Going back to RESET state", 10000,
            log));
        EXPECT_EQ(
            1u,
            log_capture().count(
                "[STA] Video capture modules load failed [modules_name: libks_missing.so]", log));
        ASSERT_TRUE(Callbacks::get().wait_streaming(STREAMING_STATE_RESET, cb));
        EXPECT_EQ(3, kelvane_server_set_video_framerate(20));
        // After the failure no capture API is left installed.
        EXPECT_EQ(nullptr, ks->video_capture_stage.api.load());
        // Every start-up after a failed one leaves the same threads behind, no more.
        if (round == 0) {
            // The first round sets the baseline, since the first start-up may leave threads that
            // persist. Each later failed start-up must match it, so repeated failures must not
            // accumulate threads.
            threads = thread_count();
        } else {
            EXPECT_EQ(threads, thread_count());
        }
    }
    // A failing encoder unloads the capture module it had loaded, too.
    memcpy(kv_video_modules_capture, saved, sizeof(saved));
    // Making the stub encoder's init fail after the capture module has loaded checks that the
    // failure path unloads that module as well.
    ks_test_control.enc_init_result = 1;
    size_t cb = Callbacks::get().mark();
    ASSERT_EQ(0, kelvane_server_init(1, Callbacks::get().table()));
    ASSERT_TRUE(Callbacks::get().wait_streaming(STREAMING_STATE_RESET, cb));
    EXPECT_EQ(0, ks->video_capture_stage.module.loaded);
    EXPECT_EQ(threads, thread_count());

    // A normal start with a receiver that reaches READY and gets its end markers shows that the
    // library recovers fully after the failures.
    ks_test_control.enc_init_result = 0;
    start_server(1);
    TestReceiver r;
    cb = Callbacks::get().mark();
    ASSERT_TRUE(r.connect_ready());
    EXPECT_TRUE(r.wait_end_markers(3));
    r.disconnect();
    stop_server();
}

TEST_F(Api, DefaultModulesPathWhenTheVariableIsUnset) {
    const std::string modules = getenv("KELVANE_MODULES");
    // A "modules" link in the working directory points at the real module directory, so the
    // fallback relative path still finds the stub libraries.
    ASSERT_EQ(0, symlink(modules.c_str(), "modules"));
    unsetenv("KELVANE_MODULES");
    const size_t log = log_capture().mark();
    start_server(1);
    EXPECT_TRUE(
        log_capture().wait_for("[STA] Env variable not set [env: KELVANE_MODULES]. Use "
                               "default modules search path [path: modules]",
                               5000, log));
    EXPECT_TRUE(
        log_capture().wait_for("[STA] Using the modules search path [path: modules]", 5000, log));
    stop_server();
    // The variable and the link are restored and removed so that later tests use the configured
    // path again.
    setenv("KELVANE_MODULES", modules.c_str(), 1);
    unlink("modules");
}

}  // namespace

namespace {

// The end-of-stream lines from given statistics, and their reset.
TEST_F(Api, StreamStatisticsLines) {
    start_server(1);
    ks->total_video_frames = 2;
    // The average is total delay over frames: 100 / 2 gives the 50.00 logged below, printed with
    // two decimals.
    ks->total_video_pipeline_delay = 100;  // 40 + 60 ms
    ks->vid_max_queue_size = 9;
    size_t log = log_capture().mark();
    EXPECT_EQ(0, show_server_stats());
    EXPECT_TRUE(log_capture().wait_for("[PRF] Video pipeline delay: [video_pipeline_delay: 50.00]",
                                       5000, log));
    EXPECT_EQ(1u,
              log_capture().count("[PRF] Max video queue size: [max_video_queue_size: 9]", log));
    // With audio off, no audio statistics lines are written at all.
    EXPECT_EQ(0u, log_capture().count("[PRF] Audio", log)) << "no audio lines without audio";
    // After the reset the counters read zero, so the next report finds no video and logs that
    // instead.
    reset_session_stats();
    EXPECT_EQ(0u, ks->total_video_frames.load());
    EXPECT_EQ(0u, ks->vid_max_queue_size.load());
    log = log_capture().mark();
    EXPECT_EQ(0, show_server_stats());
    EXPECT_TRUE(log_capture().wait_for("[PRF] No video packet is received!", 5000, log));
    stop_server();
}

}  // namespace
