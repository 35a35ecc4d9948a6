// A connect to nobody: the CONNECT is resent every 500 ms (default round trip, no back-off) and
// the attempt ends in DISCONNECT_TIMEOUT after the 15 s maximum; the datagrams carry TOS 0x48.
#include <gtest/gtest.h>

#include "interop_fixture.h"

using namespace interop;
using testsupport::UdpRelay;

TEST(Interop, ConnectToNobodyEndsInTimeout) {
    UdpRelay hole(9);  // forwards nothing
    hole.set_blackhole(true);
    hole.set_recording(true);
    OurEnd ours(false);
    ASSERT_TRUE(ours.ok());
    const int64_t t0 = now_ms();
    ENetPeer *peer = ours.connect(hole.port());
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(
        ours.run_until([&] { return ours.count(ENET_EVENT_TYPE_DISCONNECT_TIMEOUT) > 0; }, 25000));
    const int64_t elapsed = now_ms() - t0;
    EXPECT_EQ(ours.count(ENET_EVENT_TYPE_CONNECT), 0);
    EXPECT_EQ(ours.count(ENET_EVENT_TYPE_DISCONNECT), 0);
    EXPECT_GE(elapsed, 14500);
    EXPECT_LE(elapsed, 16500);
    EXPECT_EQ(peer->state, ENET_PEER_STATE_DISCONNECTED);

    auto recs = hole.records();
    ASSERT_GE(recs.size(), 24u);
    EXPECT_LE(recs.size(), 32u);
    for (size_t i = 0; i < recs.size(); ++i) {
        // 4-byte header with the sent time, then the 48-byte CONNECT (command 2, acknowledge
        // flag) on channel 0xFF.
        EXPECT_EQ(recs[i].size, 52u);
        ASSERT_GE(recs[i].head.size(), 6u);
        EXPECT_EQ(recs[i].head[4], 0x82);
        EXPECT_EQ(recs[i].head[5], 0xFF);
        EXPECT_EQ(recs[i].tos, int(kTos));
        if (i > 0) {
            int64_t gap = (recs[i].us - recs[i - 1].us) / 1000;
            EXPECT_GE(gap, 400) << "resend " << i;
            EXPECT_LE(gap, 750) << "resend " << i;
        }
    }
}
