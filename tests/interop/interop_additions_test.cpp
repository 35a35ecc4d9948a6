// The transport's additions seen from outside: per-peer byte totals that match what crossed the
// wire, the type-of-service byte, the loss percentage of a finished loss epoch, and a reset that
// zeroes the totals but keeps that percentage.
#include <gtest/gtest.h>

#include "interop_fixture.h"

using namespace interop;
using testsupport::UdpRelay;

class ByteTotals : public ::testing::TestWithParam<bool> {};  // param: our end listens

TEST_P(ByteTotals, MatchTheRelayAndDatagramsCarryTos) {
    const bool ours_listen = GetParam();
    const std::vector<std::string> work{"--send", "400:1000:1:r", "--expect", "400:1000:0:r",
                                        "--send", "100:3000:2:r", "--then",   "linger"};
    OurEnd ours(ours_listen);
    ASSERT_TRUE(ours.ok());
    std::unique_ptr<UdpRelay> relay;
    std::unique_ptr<testsupport::ChildProcess> stock;
    ENetPeer *peer = nullptr;
    if (ours_listen) {
        relay = std::make_unique<UdpRelay>(ours.port());
        relay->set_recording(true);
        std::vector<std::string> a{"connect", "127.0.0.1", std::to_string(relay->port())};
        a.insert(a.end(), work.begin(), work.end());
        stock = start_stock(a);
    } else {
        std::vector<std::string> a{"listen", "0"};
        a.insert(a.end(), work.begin(), work.end());
        stock = start_stock(a);
        uint16_t sp = stock_port(*stock);
        ASSERT_NE(sp, 0) << stock->transcript();
        relay = std::make_unique<UdpRelay>(sp);
        peer = ours.connect(relay->port());
        ASSERT_NE(peer, nullptr);
    }
    // Directions as seen from our end.
    const auto from_us = ours_listen ? UdpRelay::kFromTarget : UdpRelay::kToTarget;
    const auto to_us = ours_listen ? UdpRelay::kToTarget : UdpRelay::kFromTarget;
    Flow s;
    ASSERT_TRUE(Flow::parse("400:1000:0:r", &s));
    ours.d.add_send(s);
    ASSERT_TRUE(Flow::parse("400:1000:1:r", &s));
    ours.d.add_expect(s);
    ASSERT_TRUE(Flow::parse("100:3000:2:r", &s));
    ours.d.add_expect(s);
    ASSERT_TRUE(ours.run_until(
        [&] {
            drain(*stock);
            return ours.d.expects_done() && stock->count("expect-ok") == 1;
        },
        30000))
        << ours.progress() << stock->transcript();
    if (!peer) peer = ours.d.target;
    ASSERT_NE(peer, nullptr);
    ours.run_for(1200);  // a few pings as well

    // Stop the flow at the relay, let our host take in what was already forwarded, then stop
    // servicing so it sends nothing more, and compare once our direction is quiet.
    relay->set_blackhole(true);
    ours.run_for(300);
    ASSERT_TRUE(relay->wait_quiet(from_us, 300, 5000));
    auto out = relay->count(from_us);
    auto in = relay->count(to_us);
    uint64_t opening = 0;  // the remote's CONNECT: no peer yet, so not counted
    if (ours_listen) {
        auto recs = relay->records();
        ASSERT_FALSE(recs.empty());
        ASSERT_EQ(recs[0].dir, to_us);
        ASSERT_GE(recs[0].head.size(), 5u);
        EXPECT_EQ(recs[0].head[4] & 0x0F, 2);  // CONNECT
        opening = recs[0].size;
    }
    EXPECT_GT(out.bytes, 400u * 1000u);
    EXPECT_GT(in.fwd_bytes, 700u * 1000u);
    EXPECT_EQ(uint64_t(peer->totalDataSent), out.bytes);
    EXPECT_EQ(uint64_t(peer->totalDataReceived), in.fwd_bytes - opening);
    EXPECT_EQ(peer->totalDataSent64, out.bytes);
    EXPECT_EQ(peer->totalDataReceived64, in.fwd_bytes - opening);
    EXPECT_GT(peer->totalPacketsSent, 400u);

    EXPECT_EQ(relay->tos_seen(from_us), std::set<int>{int(kTos)});
    EXPECT_EQ(relay->tos_seen(to_us), std::set<int>{0});
}

INSTANTIATE_TEST_SUITE_P(Interop, ByteTotals, ::testing::Values(false, true), [](const auto &info) {
    return std::string(info.param ? "we_listen" : "we_connect");
});

TEST(Interop, LossEpochPercentageSurvivesResetThatZeroesTotals) {
    auto stock = start_stock({"listen", "0", "--then", "linger"});
    uint16_t sp = stock_port(*stock);
    ASSERT_NE(sp, 0) << stock->transcript();
    UdpRelay relay(sp);
    OurEnd ours(false);
    ASSERT_TRUE(ours.ok());
    ENetPeer *peer = ours.connect(relay.port());
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(ours.run_until([&] { return !ours.d.connected.empty(); }, 10000));
    EXPECT_EQ(peer->packetLossInstant, 0u);

    // A fifth of our datagrams vanish; a reliable message every 10 ms keeps commands in flight
    // until the first loss epoch (10 s) has ended.
    relay.set_drop(20, 99, 1u << UdpRelay::kToTarget);
    const uint32_t epoch = peer->packetLossEpoch;
    int64_t next = now_ms();
    uint8_t msg[100] = {0};
    ASSERT_TRUE(ours.run_until(
        [&] {
            if (now_ms() >= next) {
                next += 10;
                ENetPacket *p = enet_packet_create(msg, sizeof msg, ENET_PACKET_FLAG_RELIABLE);
                if (enet_peer_send(peer, 1, p) < 0) enet_packet_destroy(p);
            }
            return peer->packetLossEpoch != epoch;
        },
        20000));
    const uint32_t loss = peer->packetLossInstant;
    EXPECT_GE(loss, 5u);
    EXPECT_LE(loss, 60u);
    EXPECT_GT(peer->totalPacketsLost, 0u);
    EXPECT_LT(peer->totalPacketsLost, peer->totalPacketsSent);
    EXPECT_GT(peer->totalDataSent, 0u);
    EXPECT_GT(peer->totalDataReceived, 0u);

    enet_peer_reset(peer);
    EXPECT_EQ(peer->totalDataSent, 0u);
    EXPECT_EQ(peer->totalDataReceived, 0u);
    EXPECT_EQ(peer->totalPacketsSent, 0u);
    EXPECT_EQ(peer->totalPacketsLost, 0u);
    EXPECT_EQ(peer->totalDataSent64, 0u);
    EXPECT_EQ(peer->totalDataReceived64, 0u);
    EXPECT_EQ(peer->packetLossInstant, loss);
}
