// The synchronous disconnect gives up when the remote never acknowledges: about 15 s, result 1.
#include <gtest/gtest.h>

#include <chrono>

#include "host_pump.h"

TEST(RChannelSyncTimeout, SilentRemoteFailsAfterTheBudget) {
    klog_init_with_name_and_path("00000000-0000-4000-8000-000000000005", "rchannel-sync.log",
                                 "/tmp");
    rctest::Host a(8001), b(8002);
    ASSERT_TRUE(a.rn && b.rn);
    RChannel_t *ca = relnet_connect(a.rn, "127.0.0.1", 8002);
    ASSERT_NE(ca, nullptr);
    ASSERT_TRUE(rctest::pump(
        {&a, &b},
        [&] { return a.count(RELNET_EVENT_CONNECT) == 1 && b.count(RELNET_EVENT_CONNECT) == 1; },
        10000));
    // From here b is never serviced again: nothing acknowledges a's disconnect.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rchannel_disconnect_sync(ca), 1);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 14000);
    EXPECT_LE(ms, 17000);
    rchannel_close(ca);
    rchannel_close(b.last(RELNET_EVENT_CONNECT));
    klog_finish();
}
