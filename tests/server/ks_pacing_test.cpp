// The capture thread's pace: it sleeps only the rest of each frame period, so a fast capture
// keeps the configured rate, and a capture slower than the period runs back to back (the
// remaining time, counted in unsigned milliseconds, must not wrap into a long sleep).
#include "ks_test_support.h"

using namespace kstest;

namespace {

TEST(CapturePacing, SleepsOnlyTheRestOfThePeriod) {
    reset_control();
    start_server(1);
    TestReceiver r;
    ASSERT_TRUE(r.connect_ready());
    // No frame-rate adaptation: the rate stays as set.
    ASSERT_EQ(0, kelvane_server_set_streaming_mode(IM_MODE_MANUAL));

    struct Case {
        int fps;        // period 1000 / fps ms
        int get_ms;     // time one capture takes
        int period_ms;  // expected time from one capture to the next
    } cases[] = {
        {30, 0, 33},   // returns at once: sleeps the whole period
        {30, 15, 33},  // sleeps the rest
        {30, 60, 60},  // slower than the period: no sleep at all
        {10, 150, 150},
    };
    constexpr int kWindowMs = 1500;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps, get " + std::to_string(c.get_ms) + " ms");
        ASSERT_EQ(0, kelvane_server_set_video_framerate(c.fps));
        ks_test_control.cap_get_delay_ms = c.get_ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the old pace ends

        const int before = ks_test_control.cap_frames.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
        const int frames = ks_test_control.cap_frames.load() - before;
        const int expected = kWindowMs / c.period_ms;
        // Generous bounds: a busy machine may stretch a sleep, never shorten it. A sleep that
        // wrapped would leave one frame or none, a missing one several times too many.
        EXPECT_GE(frames, expected / 4);
        EXPECT_LE(frames, expected + expected / 4 + 2);
    }
    ks_test_control.cap_get_delay_ms = 0;
    stop_server();
}

}  // namespace
