// The capture frame-rate adaptation: the step on given timings, and end to end with a slow
// encoder.
#include "ks_test_support.h"

using namespace kstest;

namespace {

std::atomic<int> fake_rate{0};
std::atomic<int> fake_sets{0};
int fake_get() {
    return fake_rate.load();
}
int fake_set(int v) {
    fake_rate = v;
    fake_sets.fetch_add(1);
    return 0;
}

FPSMetrics_t metrics(float avg, uint32_t count = 10) {
    FPSMetrics_t m{};
    m.inited = 1;
    m.numms = count;
    m.avgms = avg;
    return m;
}

class Adaptation : public ::testing::Test {
  protected:
    void SetUp() override {
        imm_ = im_init();
        ASSERT_NE(nullptr, imm_);
        IMModifier_t *m = (IMModifier_t *)calloc(1, sizeof(IMModifier_t));
        m->get = fake_get;
        m->set = fake_set;
        ASSERT_EQ(0, im_register_modifier(imm_, IM_OUTPUT_CAPTURE_FRAMERATE, m));
        // The adaptation waits 1000 ms after its last change, and after the process's start.
        wait_until([] { return get_timestamp() > 1100; });
    }
    void TearDown() override { im_cleanup(imm_); }

    // Runs one step in mode with the configured rate; answers the rate afterwards.
    int step(IMStreamingMode_t mode, int rate, FPSMetrics_t c, FPSMetrics_t e) {
        __atomic_store_n(&imm_->current_mode, mode, __ATOMIC_RELAXED);
        fake_rate = rate;
        fake_sets = 0;
        VideoPipelineFeedback_t fb = {&c, &e};
        EXPECT_EQ(0, im_push_feedback(imm_, IM_INPUT_VIDEO_PIPELINE_FEEDBACK, &fb));
        return fake_sets.load() ? fake_rate.load() : -1;
    }

    IMManager_t *imm_ = nullptr;
};

TEST_F(Adaptation, StepsOnGivenTimings) {
    // No change: encoder one frame per second ahead at most, too few samples, no average yet, the
    // manual mode.
    EXPECT_EQ(-1, step(IM_MODE_WORK, 20, metrics(50), metrics(1000.0f / 21)));
    EXPECT_EQ(-1, step(IM_MODE_WORK, 20, metrics(50, 4), metrics(100)));
    EXPECT_EQ(-1, step(IM_MODE_WORK, 20, metrics(50), metrics(100, 4)));
    EXPECT_EQ(-1, step(IM_MODE_WORK, 20, metrics(0), metrics(100)));
    EXPECT_EQ(-1, step(IM_MODE_WORK, 20, metrics(50), metrics(0)));
    EXPECT_EQ(-1, step(IM_MODE_MANUAL, 20, metrics(50), metrics(100)));

    struct Case {
        IMStreamingMode_t mode;
        int rate;
        float capture, encode;
        int expected;
    };
    const std::vector<Case> cases = {
        {IM_MODE_WORK, 20, 50, 66.7f, 14},
        {IM_MODE_WORK, 20, 50, 100, 10},
        {IM_MODE_WORK, 20, 50, 125, 10},  // never below the mode's minimum
        {IM_MODE_PRESENT, 10, 50, 125, 10},
        {IM_MODE_VIDEO, 15, 100, 20, 16},
        {IM_MODE_VIDEO, 16, 100, 20, 17},
        {IM_MODE_VIDEO, 24, 100, 20, -1},  // already at the maximum
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.capture << "/" << c.encode);
        EXPECT_EQ(c.expected, step(c.mode, c.rate, metrics(c.capture), metrics(c.encode)));
        if (c.expected < 0) continue;
        // Within a second of a change nothing moves.
        EXPECT_EQ(-1, step(c.mode, c.expected, metrics(c.capture), metrics(c.encode)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    }
}

TEST_F(Adaptation, UnknownOutputAndInput) {
    const size_t log = log_capture().mark();
    IMModifier_t m = {fake_get, fake_set};
    EXPECT_EQ(1, im_register_modifier(imm_, (IMOutput_t)5, &m));
    EXPECT_EQ(1, im_push_feedback(imm_, IM_INPUT_WIFI_FEEDBACK, nullptr));
    EXPECT_EQ(0, im_push_feedback(imm_, IM_INPUT_NETWORK_FEEDBACK, nullptr));
    EXPECT_TRUE(log_capture().wait_for(
        "[INT] im_register_modifier failed: undefined output specified", 5000, log));
    EXPECT_TRUE(log_capture().wait_for("[INT] Unsupported input: 2", 5000, log));
}

// A slow encoder (70 ms a frame) in the work mode (20 fps): once the timings have been
// reported, the capture rate falls to what the encoder manages. The manual mode leaves it.
TEST(AdaptationEndToEnd, SlowEncoderLowersTheRate) {
    reset_control();
    ks_test_control.enc_put_delay_ms = 70;
    start_server(1);
    ASSERT_EQ(0, kelvane_server_set_streaming_mode(IM_MODE_MANUAL));
    ASSERT_EQ(0, kelvane_server_set_video_framerate(20));
    {
        TestReceiver r;
        ASSERT_TRUE(r.connect_ready());
        const size_t log = log_capture().mark();
        // Long enough for the first timing report (about 6 s).
        ASSERT_TRUE(log_capture().wait_for("[PRF] video encode: ", 20000, log));
        EXPECT_EQ(0u, log_capture().count("[STA] Lowering capture rate", log));
        EXPECT_EQ(20, kelvane_server_get_video_framerate());

        // About 14 frames a second; a loaded machine's encoder may manage fewer (the exact
        // arithmetic is the step test's).
        ASSERT_EQ(0, kelvane_server_set_streaming_mode(IM_MODE_WORK));
        EXPECT_TRUE(
            log_capture().wait_for("[STA] Lowering capture rate to [capture_fps: ", 20000, log));
        // The line is written just before the rate is set.
        EXPECT_TRUE(wait_until([] { return kelvane_server_get_video_framerate() < 20; }));
        const int rate = kelvane_server_get_video_framerate();
        EXPECT_GE(rate, 10) << "never below the work mode's minimum";
        EXPECT_LE(rate, 15);
        EXPECT_EQ(1000 / rate, ks->video_fps_delay.load());
    }
    stop_server();
}

}  // namespace
