// Key frames: asked for when a receiver becomes READY, never for a repeated SET_VIDEO_PARAMS,
// and requests close together served by one, so that no peer can make a co-receiver's stream
// all key frames; and a receiver's first video is a key frame.
#include "ks_test_support.h"

using namespace kstest;

namespace {

TEST(Keyframes, RepeatedVideoParamsDoNotMultiplyKeyframes) {
    reset_control();
    start_server(1);
    ks_test_control.enc_keyframe_min_gap_ms = 1 << 30;
    const int before = ks_test_control.enc_keyframes.load();

    TestReceiver watcher;
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE(watcher.connect());
    ASSERT_TRUE(watcher.wait_end_markers(3));
    ASSERT_TRUE(wait_until([&] { return ks_test_control.enc_keyframes.load() == before + 1; }))
        << "the first receiver's READY asks for a key frame";

    // A second receiver: its READY asks for one more; then it repeats SET_VIDEO_PARAMS fifty
    // times a second, each answered, none asking for a key frame.
    TestReceiver peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.wait_control(NM_TYPE_SET_VIDEO_PARAMS));
    ASSERT_TRUE(wait_until([&] { return ks_test_control.enc_keyframes.load() == before + 2; }));
    const int frames = ks_test_control.enc_frames.load();
    for (int i = 0; i < 100; ++i) {
        peer.send_video_params();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(peer.wait_control(NM_TYPE_SET_VIDEO_PARAMS, 101));
    ASSERT_TRUE(wait_until([&] { return ks_test_control.enc_frames.load() > frames + 10; }));
    EXPECT_EQ(before + 2, ks_test_control.enc_keyframes.load());

    // Receivers that become READY together (as many as one address may connect): one key frame
    // per short interval at most.
    peer.disconnect();
    std::vector<std::unique_ptr<TestReceiver>> crowd;
    for (int i = 0; i < 3; ++i) {
        crowd.push_back(std::make_unique<TestReceiver>());
        ASSERT_TRUE(crowd.back()->connect());
    }
    for (auto &r : crowd)
        ASSERT_TRUE(r->wait_end_markers(2));
    ASSERT_TRUE(wait_until([&] { return ks_test_control.enc_keyframes.load() > before + 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_LE(ks_test_control.enc_keyframes.load(), before + 2 + 3);
    EXPECT_GE(ks_test_control.enc_keyframe_min_gap_ms.load(), 450);
    for (auto &r : crowd)
        r->disconnect();
    watcher.disconnect();
    stop_server();
}

// Whether the test encoder made the frame of this capture stamp a key frame.
bool key_frame_stamp(uint32_t tstamp) {
    const int n = ks_test_control.enc_key_count.load();
    for (int i = n > 64 ? n - 64 : 0; i < n; ++i)
        if (ks_test_control.enc_key_stamps[i % 64].load() == tstamp) return true;
    return false;
}

// Receivers that join a running stream, one after the other, while the encoder is busy for most
// of each frame period (so that READY comes in the middle of frames that are not key frames) and
// each soon after the key frame of the one before (which holds its own back): the first video
// each gets is the first part of a key frame, and it gets one.
TEST(Keyframes, JoiningReceiversGetVideoFromAKeyFrameOn) {
    reset_control();
    ks_test_control.enc_put_delay_ms = 20;
    start_server(1);
    TestReceiver watcher;
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE(watcher.connect());
    ASSERT_TRUE(watcher.wait_end_markers(3));
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("receiver " + std::to_string(i));
        TestReceiver joiner;
        ASSERT_TRUE(joiner.ok());
        ASSERT_TRUE(joiner.connect());
        ASSERT_TRUE(joiner.wait_end_markers(1)) << "no video";
        const Fragment first = joiner.video().front();
        EXPECT_EQ(0, first.part);
        EXPECT_TRUE(key_frame_stamp(first.tstamp)) << "the first video is no key frame";
        joiner.disconnect();
    }
    watcher.disconnect();
    stop_server();
}

// A new buffering period makes the receivers drop what they hold, the key frame among it: the
// streamer asks for a key frame at once, also right after the key frame of a receiver's READY
// (which holds other requests back for a while), so one of the next two frames encoded (the
// one under way may end first) is a key frame. The same period again asks for none.
TEST(Keyframes, NewBufferingPeriodGetsAKeyFrameAtOnce) {
    reset_control();
    start_server(1);
    TestReceiver r;
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.connect());
    ASSERT_TRUE(r.wait_end_markers(1));
    for (int period : {2500, 0}) {
        SCOPED_TRACE("period " + std::to_string(period));
        const int keys = ks_test_control.enc_key_count.load();
        const int settings = r.count_control(NM_TYPE_AV_SETTINGS);
        ASSERT_EQ(0, kelvane_server_set_buffering_period((int16_t)period));
        const int frames = ks_test_control.enc_frames.load();
        EXPECT_TRUE(r.wait_control(NM_TYPE_AV_SETTINGS, settings + 1));
        ASSERT_TRUE(wait_until([&] { return ks_test_control.enc_frames.load() >= frames + 2; }));
        EXPECT_EQ(keys + 1, ks_test_control.enc_key_count.load());
    }
    const int keys = ks_test_control.enc_key_count.load();
    ASSERT_EQ(0, kelvane_server_set_buffering_period(0));
    const int frames = ks_test_control.enc_frames.load();
    ASSERT_TRUE(wait_until([&] { return ks_test_control.enc_frames.load() >= frames + 5; }));
    EXPECT_EQ(keys, ks_test_control.enc_key_count.load());
    r.disconnect();
    stop_server();
}

}  // namespace
