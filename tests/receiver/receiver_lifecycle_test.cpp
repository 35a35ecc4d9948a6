// The receiver library's start-up, cleanup and destroy: missing plug-ins, a state dump read
// all through a library's life, a streamer that comes after cleanup, and jitter buffers stopped
// as soon as they start. Each test starts and ends the library in this process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_streamer.h"
#include "jb_frames.h"
#include "kc_record.h"
#include "log_capture.h"
#include "receiver_folder.h"
#include "receiver_states.h"
#include "utils/log.h"
#include "wait.h"

using testsupport::FakeStreamer;
using testsupport::wait_until;

namespace {

Callback_t &g_callbacks = *receivertest::StateRecorder::get().callbacks();

// Waits until the streaming callbacks have said n things; answers what they said.
std::vector<int> wait_states(size_t n, int timeout_ms = 10000) {
    return receivertest::StateRecorder::get().wait(n, timeout_ms);
}

// Whether the library went back to INIT once its streamer left, as its host was told (the
// library's own state changes just before the host hears of it).
bool back_in_init() {
    return wait_until([] {
        const std::vector<int> states = wait_states(0, 0);
        return states.size() >= 2 && states[states.size() - 2] == STREAMING_STATE_STREAMING &&
               states.back() == STREAMING_STATE_INIT;
    });
}

bool udp_port_free(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

class Lifecycle : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<receivertest::ReceiverFolder>("kelvane-receiver-life",
                                                                 "RECEIVER-LIFE");
        ASSERT_TRUE(folder_->ok());
    }
    static void TearDownTestSuite() { folder_.reset(); }
    void SetUp() override { receivertest::StateRecorder::get().clear(); }
    // Ends a library that reached INIT.
    void finish() {
        const size_t n = wait_states(0, 0).size();
        kelvane_client_cleanup();
        EXPECT_EQ(STREAMING_STATE_RESET, wait_states(n + 1).back());
        kelvane_client_destroy();
    }
    static std::unique_ptr<receivertest::ReceiverFolder> folder_;
};
std::unique_ptr<receivertest::ReceiverFolder> Lifecycle::folder_;

TEST_F(Lifecycle, MissingVideoDecoderFailsStartUpAndLeavesNothingRunning) {
    char saved[256];
    memcpy(saved, kv_video_module_decode, sizeof(saved));
    snprintf(kv_video_module_decode, sizeof(kv_video_module_decode), "%s", "libmissing.so");
    const size_t from = folder_->out().mark();
    ASSERT_EQ(0, kelvane_client_init(&g_callbacks, nullptr));
    const std::vector<int> states = wait_states(2);
    EXPECT_EQ((std::vector<int>{STREAMING_STATE_RESET, STREAMING_STATE_RESET}), states);
    EXPECT_TRUE(folder_->out().wait_for("[STA] Video decode module init failed!", 1000, from));
    EXPECT_TRUE(folder_->out().wait_for("[STA] Error initializing the pipeline", 1000, from));
    EXPECT_TRUE(udp_port_free(8002));
    // The audio pipeline that was built is taken down again.
    EXPECT_EQ(0, ks->dont_stop.load());
    EXPECT_EQ(nullptr, ks->audio_decode_stage.thread.thread_id);
    EXPECT_EQ(nullptr, ks->audio_playback_stage.thread.thread_id);
    EXPECT_EQ(nullptr, ks->audio_playback_stage.api.load());
    kelvane_client_destroy();
    memcpy(kv_video_module_decode, saved, sizeof(saved));
}

TEST_F(Lifecycle, MissingAudioDecoderStreamsVideoAlone) {
    char saved[256];
    memcpy(saved, kv_audio_module_decode, sizeof(saved));
    snprintf(kv_audio_module_decode, sizeof(kv_audio_module_decode), "%s", "libmissing.so");
    const size_t from = folder_->out().mark();
    ASSERT_EQ(0, kelvane_client_init(&g_callbacks, nullptr));
    ASSERT_EQ(STREAMING_STATE_INIT, wait_states(2).back());
    EXPECT_TRUE(folder_->out().wait_for("[STA] Audio not supported.", 1000, from));
    json_t *st = kelvane_client_json_dump_state();
    EXPECT_NE(nullptr, json_object_get(st, "video_jb_stats"));
    EXPECT_NE(nullptr, json_object_get(st, "video_decode_module"));
    EXPECT_EQ(nullptr, json_object_get(st, "audio_jb_stats"));
    EXPECT_EQ(nullptr, json_object_get(st, "audio_decode_module"));
    EXPECT_EQ(nullptr, json_object_get(st, "audio_playback_module"));
    EXPECT_EQ(nullptr, json_object_get(st, "channel_stats"));
    EXPECT_STREQ("2.1", json_string_value(json_object_get(st, "protocol_version")));
    json_decref(st);
    EXPECT_TRUE(ks->jb_vid.is_master.load());
    {
        FakeStreamer f;
        ASSERT_TRUE(f.connect("127.0.0.1", 8002));
        ASSERT_TRUE(f.handshake(3, 0));
        f.send_frame(1000, {"v"});
        EXPECT_TRUE(wait_until([] { return ks->jb_vid.metrics.num_frames_completed.load() != 0; }));
        EXPECT_EQ(1u, ks->jb_vid.metrics.num_frames_completed.load());
        f.disconnect();
        EXPECT_TRUE(f.wait_disconnected(3000));
    }
    EXPECT_TRUE(back_in_init());
    finish();
    memcpy(kv_audio_module_decode, saved, sizeof(saved));
}

// The dump is read all the time, from before start-up to after destroy, while a stream comes
// and goes, the library is cleaned up and a streamer connects after cleanup.
TEST_F(Lifecycle, DumpIsSafeThroughoutAndALateStreamerIsTurnedAway) {
    std::atomic<bool> stop{false};
    std::atomic<int> dumps{0};
    std::thread reader([&] {
        while (!stop) {
            json_t *st = kelvane_client_json_dump_state();
            if (st) {
                char *text = json_dumps(st, 0);
                free(text);
                json_decref(st);
                ++dumps;
            }
        }
    });
    ASSERT_EQ(0, kelvane_client_init(&g_callbacks, nullptr));
    ASSERT_EQ(STREAMING_STATE_INIT, wait_states(2).back());
    {
        FakeStreamer f;
        ASSERT_TRUE(f.connect("127.0.0.1", 8002));
        ASSERT_TRUE(f.handshake(3, 0));
        for (int i = 0; i < 10; ++i) {
            f.send_frame(2000 + i * 40, {"v"});
            f.send_audio(2000 + i * 40, "a");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        f.disconnect();
        ASSERT_TRUE(f.wait_disconnected(3000));
    }
    EXPECT_TRUE(back_in_init());
    const size_t n = wait_states(0, 0).size();
    kelvane_client_cleanup();
    EXPECT_EQ(STREAMING_STATE_RESET, wait_states(n + 1).back());
    {
        // The network host lives on until destroy; a streamer now finds nothing to stream to.
        FakeStreamer late;
        ASSERT_TRUE(late.connect("127.0.0.1", 8002));
        late.send_init();
        late.send_video(3000, 0, "x");
        EXPECT_TRUE(late.wait_disconnected(5000));
        EXPECT_EQ(0u, late.count(NM_TYPE_INIT));
    }
    kelvane_client_destroy();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    reader.join();
    EXPECT_GT(dumps.load(), 10);
}

// A host that ends the library while a streamer is still connected (its cleanup is ignored
// while streaming): the streamer is disconnected in order and learns at once, not from its peer
// time-out of 15 s.
TEST_F(Lifecycle, DestroyWhileStreamingDisconnectsTheStreamer) {
    ASSERT_EQ(0, kelvane_client_init(&g_callbacks, nullptr));
    ASSERT_EQ(STREAMING_STATE_INIT, wait_states(2).back());
    FakeStreamer f;
    ASSERT_TRUE(f.connect("127.0.0.1", 8002));
    ASSERT_TRUE(f.handshake(1, 0));
    ASSERT_EQ(STREAMING_STATE_STREAMING, wait_states(3).back());
    kelvane_client_cleanup();
    const auto start = std::chrono::steady_clock::now();
    kelvane_client_destroy();
    EXPECT_TRUE(f.wait_disconnected(2000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(udp_port_free(8002));
    // The pipelines the ignored cleanup left running end here, as a later cleanup would.
    ks->dont_stop = 0;
    do_kc_video_cleanup();
    do_kc_audio_cleanup();
}

// A stop that comes before the buffer's threads got going, many times over: nothing hangs, and
// cleanup finds no thread still running.
TEST_F(Lifecycle, JitterBufferStopsRightAfterStart) {
    JB_callbacks_t cb{[](JB_t *, JB_frame_t *) {}, nullptr, nullptr, [] {}};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        JB_t jb;
        jb_init(&jb, nullptr, &cb, JITTERBUFFER_VIDEO, nullptr);
        ASSERT_EQ(0, jb_start(&jb));
        auto *pkt = static_cast<JB_packet_t *>(calloc(1, sizeof(JB_packet_t)));
        pkt->tstamp = 100;
        jb_enqueue(&jb, pkt);
        const int r = jb_stop(&jb);
        EXPECT_TRUE(r == 0 || r == 2);
        EXPECT_EQ(0, jb_cleanup(&jb));
        EXPECT_EQ(nullptr, jb.thread_maintenance.thread_id);
        EXPECT_EQ(nullptr, jb.thread_packet_handling.thread_id);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// Time stamps keep their order across the wrap of the 32-bit millisecond clock.
TEST_F(Lifecycle, FramesOrderAcrossTheClockWrap) {
    std::vector<uint32_t> released;
    static std::vector<uint32_t> *out;
    out = &released;
    JB_callbacks_t cb{[](JB_t *, JB_frame_t *f) { out->push_back(f->capture_tstamp); }, nullptr,
                      nullptr, [] {}};
    JB_t jb;
    jb_init(&jb, nullptr, &cb, JITTERBUFFER_VIDEO, nullptr);
    ASSERT_EQ(0, jb_start(&jb));
    const uint32_t stamps[] = {0xFFFFFFB0u, 0xFFFFFFD8u, 0x00000010u, 0x00000038u};
    for (uint32_t ts : stamps) {
        receivertest::jb_enqueue_frame(&jb, ts);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_TRUE(wait_until([&] { return jb.metrics.num_frames_completed.load() >= 4; }));
    EXPECT_EQ(0u, jb.metrics.num_too_late_packets.load());
    jb_stop(&jb);
    jb_cleanup(&jb);
    EXPECT_EQ(std::vector<uint32_t>(std::begin(stamps), std::end(stamps)), released);
}

}  // namespace
