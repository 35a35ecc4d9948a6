// A connect to a port where nothing listens stays CONNECTING until the 15 s maximum has passed,
// then ends in DISCONNECT_TIMEOUT with the channel DISCONNECTED.
#include <gtest/gtest.h>

#include <chrono>

#include "host_pump.h"

TEST(RChannelTimeout, ConnectToNobody) {
    klog_init_with_name_and_path("00000000-0000-4000-8000-000000000004", "rchannel-timeout.log",
                                 "/tmp");
    rctest::Host a(8001);
    ASSERT_NE(a.rn, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    RChannel_t *ch = relnet_connect(a.rn, "127.0.0.1", 8002);
    ASSERT_NE(ch, nullptr);
    EXPECT_STREQ(ch->address.ip, "127.0.0.1");
    EXPECT_EQ(ch->address.port, 8002);
    ASSERT_TRUE(rctest::pump(
        {&a}, [&] { return a.count(RELNET_EVENT_DISCONNECT_TIMEOUT) > 0; }, 25000));
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 14500);
    EXPECT_LE(ms, 17000);
    EXPECT_EQ(a.count(RELNET_EVENT_CONNECT), 0);
    EXPECT_EQ(a.count(RELNET_EVENT_DISCONNECT), 0);
    EXPECT_EQ(a.last(RELNET_EVENT_DISCONNECT_TIMEOUT), ch);
    EXPECT_EQ(ch->state, RCHANNEL_STATE_DISCONNECTED);
    EXPECT_EQ(rchannel_close(ch), 0);
    klog_finish();
}
