// A capture that does not come back (as one waiting for a desktop that went away) holds the
// capture lock: the end of a stream, the host's queries and the network thread must not wait for
// it, and the cleanup waits only for the capture thread itself.
#include <future>

#include "ks_test_support.h"

using namespace kstest;

namespace {

// Runs f on a thread of its own; true when it ended within the bound. A call that hangs is
// left behind (the capture is let go at the end of the test).
bool ends_within(std::function<void()> f, int ms) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([f, done] {
        f();
        done->set_value();
    }).detach();
    return ended.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

TEST(Stall, HeldCaptureBlocksNeitherStatisticsNorQueriesNorReceivers) {
    reset_control();
    // A failed check must not leave the capture held for the process's tear-down.
    struct Release {
        ~Release() { ks_test_control.cap_hold = 0; }
    } release;
    start_server(1);
    const size_t cb = Callbacks::get().mark();
    auto first = std::make_unique<TestReceiver>();
    ASSERT_TRUE(first->connect());
    ASSERT_TRUE(first->wait_end_markers(3));

    ks_test_control.cap_hold = 1;
    ASSERT_TRUE(wait_until([] { return ks_test_control.cap_held.load() == 1; }));

    // A new receiver gets in and through its handshake while the capture is held.
    TestReceiver second;
    ASSERT_TRUE(second.connect());
    EXPECT_TRUE(second.wait_control(NM_TYPE_SET_VIDEO_PARAMS)) << "the network thread waited";

    // The end of the stream writes its statistics.
    const size_t log = log_capture().mark();
    ASSERT_TRUE(first->disconnect());
    ASSERT_TRUE(second.disconnect());
    EXPECT_TRUE(Callbacks::get().wait_streaming(STREAMING_STATE_INIT, cb));
    EXPECT_TRUE(log_capture().wait_for("[PRF] Video capture max cb size", 10000, log))
        << "the statistics waited for the capture";

    // The cleanup joins the capture thread; host queries answer meanwhile.
    ASSERT_EQ(0, kelvane_server_cleanup());
    ASSERT_TRUE(log_capture().wait_for("[STA] Starting the cleanup", 10000, log));
    EXPECT_TRUE(ends_within(
        [] {
            json_decref(kelvane_server_json_dump_state());
            kelvane_server_get_mode_settings(IM_MODE_VIDEO);
            IMStreamingMode_t mode;
            kelvane_server_get_streaming_mode(&mode);
            free(kelvane_server_dump_state());
        },
        5000))
        << "a host query waited for the cleanup's join";
    EXPECT_EQ(1, ks_test_control.cap_held.load()) << "the capture was still held";

    ks_test_control.cap_hold = 0;
    EXPECT_TRUE(Callbacks::get().wait_streaming(STREAMING_STATE_RESET, cb, 15000));
}

}  // namespace
