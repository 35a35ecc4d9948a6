// A connected remote that stops answering: our side resends its unacknowledged reliable data at
// the fixed interval taken from the round-trip estimate (no back-off) and reports
// DISCONNECT_TIMEOUT once the 15 s maximum has passed.
#include <gtest/gtest.h>

#include <algorithm>

#include "interop_fixture.h"

using namespace interop;
using testsupport::UdpRelay;

TEST(Interop, BlackHoledPeerEndsInTimeoutAfterFixedIntervalResends) {
    auto stock = start_stock({"listen", "0", "--expect", "50:200:0:r", "--then", "linger"});
    uint16_t sp = stock_port(*stock);
    ASSERT_NE(sp, 0) << stock->transcript();
    UdpRelay relay(sp);
    OurEnd ours(false);
    ASSERT_TRUE(ours.ok());
    ENetPeer *peer = ours.connect(relay.port());
    ASSERT_NE(peer, nullptr);
    Flow warmup;
    ASSERT_TRUE(Flow::parse("50:200:0:r", &warmup));
    ours.d.add_send(warmup);
    ASSERT_TRUE(ours.run_until(
        [&] {
            drain(*stock);
            return stock->count("expect-ok") == 1;
        },
        20000))
        << stock->transcript();
    ours.run_for(100);

    relay.set_recording(true);
    relay.set_blackhole(true);
    const int64_t t0 = now_ms();
    const uint32_t rto = peer->roundTripTime + 4 * peer->roundTripTimeVariance;
    uint8_t msg[64] = {1};
    ENetPacket *p = enet_packet_create(msg, sizeof msg, ENET_PACKET_FLAG_RELIABLE);
    ASSERT_EQ(enet_peer_send(peer, 0, p), 0);

    ASSERT_TRUE(
        ours.run_until([&] { return ours.count(ENET_EVENT_TYPE_DISCONNECT_TIMEOUT) > 0; }, 25000));
    const int64_t elapsed = now_ms() - t0;
    EXPECT_EQ(ours.count(ENET_EVENT_TYPE_DISCONNECT), 0);
    // The earliest unacknowledged send may be a ping shortly before the black hole opened.
    EXPECT_GE(elapsed, 14400);
    EXPECT_LE(elapsed, 17500);

    std::vector<int64_t> sends;
    for (const auto &r : relay.records())
        if (r.dir == UdpRelay::kToTarget) sends.push_back(r.us / 1000);
    ASSERT_GE(sends.size(), 10u);
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < sends.size(); ++i)
        gaps.push_back(sends[i] - sends[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    // Doubling would stretch the gaps past a second within 15 s; the fixed rule keeps them at
    // the time-out taken when the acknowledgements stopped (plus scheduling slack).
    EXPECT_LE(gaps.back(), 1000) << "rto " << rto;
    EXPECT_LE(gaps[gaps.size() * 9 / 10], int64_t(rto) + 25) << "rto " << rto;
    EXPECT_GE(sends.size(), size_t(15000 / (rto + 25) / 2)) << "rto " << rto;
}
