// Key frames: asked for when a receiver becomes READY, never for a repeated SET_VIDEO_PARAMS,
// and requests close together served by one, so that no peer can make a co-receiver's stream
// all key frames.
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

}  // namespace
