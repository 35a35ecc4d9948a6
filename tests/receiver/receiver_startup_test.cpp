// The receiver library's start-up paths that end in failure or in a setting: each output plug-in
// failing to load and failing to init, a host that leaves out callbacks, the receiver port held
// by another program, and the video frame time-out taken from the environment. Each test starts
// and ends the library in this process; after every end no plug-in may stay mapped.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kc_record.h"
#include "log_capture.h"
#include "plugins.h"
#include "receiver_folder.h"
#include "receiver_states.h"
#include "utils/log.h"

namespace {

Callback_t &g_callbacks = *receivertest::StateRecorder::get().callbacks();

// Waits until the streaming callbacks have said n things; answers what they said.
std::vector<int> wait_states(size_t n, int timeout_ms = 15000) {
    return receivertest::StateRecorder::get().wait(n, timeout_ms);
}

std::string env_dir(const char *name) {
    const char *v = getenv(name);
    return v ? std::filesystem::weakly_canonical(v).string() : std::string();
}

using testsupport::mapped_plugins;

// A list entry that names a test plug-in from the system's plug-in folder.
std::string test_module(const std::string &file) {
    return std::filesystem::relative(env_dir("KELVANE_TEST_MODULES"), env_dir("KELVANE_MODULES"))
               .string() +
           "/" + file;
}

class Startup : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<receivertest::ReceiverFolder>("kelvane-receiver-startup",
                                                                 "RECEIVER-STARTUP");
        ASSERT_TRUE(folder_->ok());
    }
    static void TearDownTestSuite() { folder_.reset(); }
    void SetUp() override {
        ASSERT_FALSE(env_dir("KELVANE_TEST_MODULES").empty());
        receivertest::StateRecorder::get().clear();
    }
    // Starts the library; answers the state start-up ended in (INIT or RESET).
    int start() {
        receivertest::StateRecorder::get().clear();
        if (kelvane_client_init(&g_callbacks, nullptr) != 0) return -1;
        const std::vector<int> s = wait_states(2);
        return s.size() == 2 ? s[1] : -1;
    }
    // Ends a library in the state start() answered.
    void end(int state) {
        if (state == STREAMING_STATE_INIT) {
            kelvane_client_cleanup();
            EXPECT_EQ(STREAMING_STATE_RESET, wait_states(3).back());
        }
        kelvane_client_destroy();
        EXPECT_EQ(std::vector<std::string>{}, mapped_plugins());
    }
    static std::unique_ptr<receivertest::ReceiverFolder> folder_;
};
std::unique_ptr<receivertest::ReceiverFolder> Startup::folder_;

using testsupport::ListOverride;

// Each of the four plug-ins refused by the loader (its test answers no) or loaded with an init
// that fails: video failures fail start-up, audio failures leave a receiver without sound; in
// every case each plug-in that was loaded is gone after destroy, and the next start-up works.
TEST_F(Startup, EachPluginFailingToLoadOrInitIsUnloaded) {
    struct Case {
        const char *name;
        char *list;
        std::string entry;
        const char *line;  // what the library says
        bool video;
    };
    const std::string reject = test_module("libtm_reject" KELVANE_MODULE_SUFFIX);
    auto failing = [](const char *kind) {
        return test_module(std::string("libtm_rx_init_fail_") + kind + KELVANE_MODULE_SUFFIX);
    };
    const Case cases[] = {
        {"video decode load", kv_video_module_decode, reject,
         "[STA] Video decode module init failed!", true},
        {"video decode init", kv_video_module_decode, failing("viddec"),
         "[STA] Video decoder init failed!", true},
        {"video display load", kv_video_module_display, reject,
         "[STA] Video display module init failed!", true},
        {"video display init", kv_video_module_display, failing("viddisp"),
         "video display init failed!", true},
        {"audio decode load", kv_audio_module_decode, reject,
         "[STA] Audio decode module init failed!", false},
        {"audio decode init", kv_audio_module_decode, failing("auddec"),
         "[STA] Audio decode init failed!", false},
        {"audio playback load", kv_audio_module_playback, reject,
         "[STA] Audio playback module init failed!", false},
        {"audio playback init", kv_audio_module_playback, failing("audplay"),
         "[STA] Audio playback init failed!", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ListOverride list(c.list, c.entry);
        const size_t from = folder_->out().mark();
        const int state = start();
        fflush(stdout);  // the display's line is printed, not logged
        EXPECT_TRUE(folder_->out().wait_for(c.line, 2000, from));
        if (c.entry != reject) {
            EXPECT_TRUE(folder_->out().wait_for("init refused", 2000, from));
        }
        if (c.video) {
            EXPECT_EQ(STREAMING_STATE_RESET, state);
            EXPECT_TRUE(
                folder_->out().wait_for("[STA] Error initializing the pipeline", 2000, from));
        } else {
            EXPECT_EQ(STREAMING_STATE_INIT, state);
            EXPECT_TRUE(folder_->out().wait_for("[STA] Audio not supported.", 2000, from));
            EXPECT_EQ(0, ks->caps.load() & KC_CAPS_AUDIO);
            EXPECT_EQ(nullptr, ks->audio_decode_stage.api.load());
            EXPECT_EQ(nullptr, ks->audio_playback_stage.api.load());
        }
        end(state);
    }
    const int state = start();
    EXPECT_EQ(STREAMING_STATE_INIT, state);
    EXPECT_EQ(KC_CAPS_VIDEO | KC_CAPS_AUDIO, ks->caps.load());
    EXPECT_FALSE(mapped_plugins().empty());
    end(state);
}

// A callback table that is missing, or missing one member: 1, the error line, and nothing
// started (no machine, no state callback, the port left free).
TEST_F(Startup, InitWithoutAllCallbacksStartsNothing) {
    Callback_t partial[3] = {g_callbacks, g_callbacks, g_callbacks};
    partial[0].client_connection_state = nullptr;
    partial[1].streaming_state = nullptr;
    partial[2].protocol_mismatch = nullptr;
    Callback_t *tables[] = {nullptr, &partial[0], &partial[1], &partial[2]};
    for (Callback_t *t : tables) {
        const size_t from = folder_->out().mark();
        EXPECT_EQ(1, kelvane_client_init(t, nullptr));
        EXPECT_TRUE(folder_->out().wait_for("[STA] All callbacks must be set", 1000, from));
        EXPECT_EQ(nullptr, kc_strsm);
    }
    EXPECT_TRUE(wait_states(1, 200).empty());
    EXPECT_EQ(std::vector<std::string>{}, mapped_plugins());
    // A full table then starts as usual.
    const int state = start();
    EXPECT_EQ(STREAMING_STATE_INIT, state);
    end(state);
}

// The receiver's port held by another program: start-up fails with the fatal line, the
// pipelines it built are taken down, and once the port is free the library starts.
TEST_F(Startup, ReceiverPortInUseFailsStartUp) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8002);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    const size_t from = folder_->out().mark();
    int state = start();
    EXPECT_EQ(STREAMING_STATE_RESET, state);
    EXPECT_TRUE(folder_->out().wait_for(
        "[STA] Fatal error! Cannot initialize the network stack [port: 8002]", 2000, from));
    EXPECT_EQ(nullptr, ks->relnet.load());
    EXPECT_EQ(nullptr, ks->video_decode_stage.thread.thread_id);
    EXPECT_EQ(nullptr, ks->audio_playback_stage.thread.thread_id);
    end(state);
    close(fd);
    state = start();
    EXPECT_EQ(STREAMING_STATE_INIT, state);
    end(state);
}

// KELVANE_JB_TIMEOUT sets the video frame time-out as atoi reads it; unset it is 250 ms. The
// audio buffer keeps its own 50 ms.
TEST_F(Startup, VideoFrameTimeoutComesFromTheEnvironment) {
    struct Case {
        const char *value;  // null: unset
        int timeout;
    } cases[] = {{nullptr, 250}, {"400", 400}, {"abc", 0}, {"75ms", 75}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("KELVANE_JB_TIMEOUT", c.value, 1);
        else
            unsetenv("KELVANE_JB_TIMEOUT");
        const size_t from = folder_->out().mark();
        const int state = start();
        ASSERT_EQ(STREAMING_STATE_INIT, state);
        EXPECT_TRUE(folder_->out().wait_for(
            "[BUF] Jitterbuffer frame [timeout: " + std::to_string(c.timeout) + "]", 1000, from));
        json_t *st = kelvane_client_json_dump_state();
        EXPECT_EQ(c.timeout, json_integer_value(json_object_get(
                                 json_object_get(st, "video_jb_stats"), "frames_timeout")));
        EXPECT_EQ(50, json_integer_value(json_object_get(json_object_get(st, "audio_jb_stats"),
                                                         "frames_timeout")));
        json_decref(st);
        end(state);
    }
    unsetenv("KELVANE_JB_TIMEOUT");
}

}  // namespace
