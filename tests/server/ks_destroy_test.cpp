// Ending the library after a start-up that failed: the network and send threads that the failed
// start-up left running end with it, and the interface answers 3 afterwards.
#include <string.h>

#include "ks_test_support.h"

using namespace kstest;

namespace {

TEST(Destroy, AfterAFailedStartupEndsWhatItLeft) {
    reset_control();
    const int before = thread_count();
    snprintf(kv_video_modules_capture, sizeof(kv_video_modules_capture), "libks_missing.so");
    const size_t cb = Callbacks::get().mark();
    ASSERT_EQ(0, kelvane_server_init(1, Callbacks::get().table()));
    ASSERT_TRUE(Callbacks::get().wait_streaming(STREAMING_STATE_RESET, cb));
    EXPECT_GT(thread_count(), before) << "network, send and machine threads run";
    EXPECT_EQ(0, kelvane_server_destroy());
    EXPECT_TRUE(wait_until([&] { return thread_count() == before; }));
    EXPECT_EQ(nullptr, ks->relnet.load());
    EXPECT_EQ(3, kelvane_server_cleanup());
    EXPECT_EQ(3, kelvane_server_connect("127.0.0.1", 8002));
}

}  // namespace
