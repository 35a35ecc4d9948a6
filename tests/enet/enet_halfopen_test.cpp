// CONNECTs that are never completed, from many addresses at a steady rate: they must neither
// take every slot of the host nor outlive a short life, and a real connection must get in while
// they go on.
#include <gtest/gtest.h>

#include "enet_support.h"
#include "raw_enet_peer.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace enettest;
using testsupport::RawEnetPeer;
using Clock = std::chrono::steady_clock;

namespace {

size_t half_open(ENetHost *h) {
    size_t n = 0;
    for (size_t i = 0; i < h->peerCount; ++i)
        n += h->peers[i].state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT;
    return n;
}

long ms_since(Clock::time_point t) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(HalfOpen, ForgedConnectsNeitherFillTheHostNorLinger) {
    ASSERT_EQ(enet_initialize(), 0);
    constexpr size_t kSlots = 32;  // as many as the reliable network's host has
    HostPtr server = make_host(kSlots);
    HostPtr real1 = make_host(), real2 = make_host();
    ASSERT_TRUE(server && real1 && real2);
    Net net({server.get(), real1.get(), real2.get()});
    const uint16_t port = port_of(server.get());

    // Forty addresses, one CONNECT every 25 ms among them, none ever acknowledged.
    std::vector<std::unique_ptr<RawEnetPeer>> forged;
    for (int i = 0; i < 40; ++i) {
        forged.push_back(
            std::make_unique<RawEnetPeer>("127.0.0." + std::to_string(10 + i), "127.0.0.1", port));
        ASSERT_TRUE(forged.back()->ok());
    }
    ENetAddress to = loopback(port);
    ENetPeer *p1 = nullptr, *p2 = nullptr;
    const auto start = Clock::now();
    size_t most_half_open = 0;
    uint32_t sent = 0;
    long next_send = 0;
    while (ms_since(start) < 6000) {
        // Sends missed during a stall are skipped, not made up in a burst.
        if (ms_since(start) >= next_send) {
            forged[sent % forged.size()]->send_connect(0x5000 + sent, uint16_t(sent % 4000));
            ++sent;
            next_send = ms_since(start) + 25;
        }
        // Real connections in the middle of the attack, once the host is full of half-open ones.
        if (!p1 && ms_since(start) >= 1500) p1 = enet_host_connect(real1.get(), &to, 3, 0);
        if (!p2 && ms_since(start) >= 3500) p2 = enet_host_connect(real2.get(), &to, 3, 0);
        net.round(1);
        most_half_open = std::max(most_half_open, half_open(server.get()));
    }
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    EXPECT_GT(sent, 100u);
    // Half of the slots is their share; those younger than the grace are spared beyond it, and a
    // stalled host takes in a stall's worth of CONNECTs at one time, so a loaded machine may see
    // a few more. Without the share they fill every slot.
    EXPECT_LE(most_half_open, kSlots - 4) << "half-open connections took more than their share";
    // Both got in during the attack and neither was pushed out by it.
    EXPECT_EQ(net.count(real1.get(), ENET_EVENT_TYPE_CONNECT), 1u);
    EXPECT_EQ(net.count(real2.get(), ENET_EVENT_TYPE_CONNECT), 1u);
    EXPECT_EQ(net.count(server.get(), ENET_EVENT_TYPE_CONNECT), 2u);
    EXPECT_EQ(p1->state, ENET_PEER_STATE_CONNECTED);
    EXPECT_EQ(p2->state, ENET_PEER_STATE_CONNECTED);

    // Once the attack stops the half-open connections are gone within a few seconds, silently.
    const auto quiet = Clock::now();
    ASSERT_TRUE(net.until([&] { return half_open(server.get()) == 0; }, 10000));
    EXPECT_LT(ms_since(quiet), 5000) << "half-open connections lived too long";
    EXPECT_EQ(net.count(server.get(), ENET_EVENT_TYPE_DISCONNECT_TIMEOUT), 0u);
    EXPECT_EQ(net.count(server.get(), ENET_EVENT_TYPE_DISCONNECT), 0u);

    // A completed connection keeps the stock time-outs: still up after more than that life.
    const auto after = Clock::now();
    net.until([&] { return ms_since(after) > 4000; }, 6000);
    EXPECT_EQ(p1->state, ENET_PEER_STATE_CONNECTED);
    EXPECT_EQ(net.count(real1.get(), ENET_EVENT_TYPE_DISCONNECT_TIMEOUT), 0u);
    enet_deinitialize();
}

}  // namespace
