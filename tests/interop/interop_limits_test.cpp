// Peer limits: a host of 32 peers ignores a 33rd incoming connection (the stock side times it
// out) and refuses a 33rd outgoing one.
#include <gtest/gtest.h>

#include "interop_fixture.h"

using namespace interop;

TEST(Interop, ThirtyThirdIncomingConnectionIsIgnored) {
    OurEnd ours(true, 32);
    ASSERT_TRUE(ours.ok());
    // 33 attempts against a 32-peer host; the 3000 ms time-out lets the stock side give up on the
    // ignored one well within the 30 s wait.
    auto stock = start_stock({"connect", "127.0.0.1", std::to_string(ours.port()), "--conns", "33",
                              "--timeout", "0:0:3000", "--then", "linger"});
    ASSERT_TRUE(ours.run_until(
        [&] {
            drain(*stock);
            // 32 accepted plus exactly one given up on: the 33rd, which our host never answered.
            return stock->count("connected") == 32 && stock->count("disconnected") == 1;
        },
        30000))
        << stock->transcript();
    // Extra servicing, so a late connect or disconnect on our side would show in the counts below.
    ours.run_for(300);
    EXPECT_EQ(ours.count(ENET_EVENT_TYPE_CONNECT), 32);
    EXPECT_EQ(ours.d.connected.size(), 32u);
    // The ignored attempt must leave no trace on our side, neither a disconnect nor a time-out.
    EXPECT_EQ(ours.count(ENET_EVENT_TYPE_DISCONNECT), 0);
    EXPECT_EQ(ours.count(ENET_EVENT_TYPE_DISCONNECT_TIMEOUT), 0);
    drain(*stock);
    EXPECT_EQ(stock->count("connected"), 32);
}

TEST(Interop, ThirtyThirdOutgoingConnectionIsRefused) {
    auto stock = start_stock({"listen", "0", "--then", "linger"});
    uint16_t sp = stock_port(*stock);
    ASSERT_NE(sp, 0);
    OurEnd ours(false, 32);
    ASSERT_TRUE(ours.ok());
    for (int i = 0; i < 32; ++i)
        ASSERT_NE(ours.connect(sp), nullptr) << i;
    // With all 32 peer slots held by pending connects, the 33rd is refused at once with a null
    // peer.
    EXPECT_EQ(ours.connect(sp), nullptr);
    EXPECT_TRUE(ours.run_until([&] { return ours.count(ENET_EVENT_TYPE_CONNECT) == 32; }, 20000));
    // Still refused once all 32 are connected.
    EXPECT_EQ(ours.connect(sp), nullptr);
}
