// A receiver that goes silent is dropped by the transport's time-out (15 s): the host sees
// DISCONNECTED with "timeout" and the streamer returns to INIT.
#include "ks_test_support.h"

using namespace kstest;

namespace {

TEST(Timeout, SilentReceiverIsDroppedWithReasonTimeout) {
    reset_control();
    start_server(1);
    {
        TestReceiver r;
        ASSERT_TRUE(r.connect_ready());
        ASSERT_TRUE(r.wait_end_markers(2));
        const size_t silent = Callbacks::get().mark();
        r.pause();
        ASSERT_TRUE(
            Callbacks::get().wait_receiver(CLIENT_STATE_DISCONNECTED, "timeout", silent, 40000));
        EXPECT_TRUE(Callbacks::get().wait_streaming(STREAMING_STATE_INIT, silent));
        EXPECT_EQ((std::vector<std::string>{"DISCONNECTED/timeout"}),
                  Callbacks::get().receiver_trace(silent));
        kv::ScopedLock guard(ks->clients_lock);
        EXPECT_EQ(0, ks->num_clients_connected);
    }
    stop_server();
}

}  // namespace
