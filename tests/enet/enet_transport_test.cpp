// Two of our hosts in one process over loopback: delivery, ordering, fragments, time-outs,
// counters and the additions.
#include <gtest/gtest.h>

#include "enet_support.h"

#include <netinet/ip.h>
#include <poll.h>

#include <thread>

using namespace enettest;

namespace {

class Transport : public ::testing::Test {
  protected:
    // Every test initializes ENet first and aborts if that fails.
    void SetUp() override { ASSERT_EQ(enet_initialize(), 0); }
};

TEST_F(Transport, LinkedVersionAndSocketOptions) {
    EXPECT_EQ(enet_linked_version(), ENET_VERSION_CREATE(1, 3, 12));
    ENetSocket s = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
    ASSERT_NE(s, ENET_SOCKET_NULL);
    // A TOS value set through ENet must read back unchanged through getsockopt IP_TOS.
    EXPECT_EQ(enet_socket_set_option(s, ENET_SOCKOPT_TOS, 0x48), 0);
    int tos = 0;
    socklen_t len = sizeof tos;
    ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_TOS, &tos, &len), 0);
    EXPECT_EQ(tos, 0x48);
    // Two raw option numbers passed as ENetSocketOption must be refused with -1.
    EXPECT_EQ(enet_socket_set_option(s, ENetSocketOption(8), 1), -1);
    EXPECT_EQ(enet_socket_set_option(s, ENetSocketOption(11), 1), -1);
    enet_socket_destroy(s);
}

TEST_F(Transport, HostCreationAppliesTypeOfServiceOnlyWhenAsked) {
    // This covers both TOS values on bound and unbound hosts. With 0, the socket must report 0.
    for (enet_uint32 tos : {0u, 0x48u}) {
        for (bool bound : {true, false}) {
            HostPtr h = make_host(4, bound, tos);
            ASSERT_TRUE(h);
            int v = -1;
            socklen_t len = sizeof v;
            ASSERT_EQ(getsockopt(h->socket, IPPROTO_IP, IP_TOS, &v, &len), 0);
            EXPECT_EQ(v, int(tos)) << "bound " << bound;
        }
    }
    HostPtr plain(enet_host_create(nullptr, 4, 0, 0, 0));
    ASSERT_TRUE(plain);
    // Passing 0 as the channel limit gives the protocol maximum.
    EXPECT_EQ(plain->channelLimit, size_t(ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT));
    // A request for 4096 peers must fail and return null.
    EXPECT_EQ(enet_host_create(nullptr, 4096, 0, 0, 0), nullptr);
}

// The CONNECT datagram as a plain UDP socket sees it: layout, TOS byte, and retransmission at the
// fixed round-trip time-out (500 ms with the defaults, no back-off) until DISCONNECT_TIMEOUT.
TEST_F(Transport, UnansweredConnectRetransmitsAtFixedIntervalThenTimesOut) {
    // A plain UDP socket that never answers plays the remote. IP_RECVTOS makes recvmsg attach the
    // received TOS byte as a control message.
    int sink = udp_socket();
    int on = 1;
    ASSERT_EQ(setsockopt(sink, IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);
    HostPtr h = make_host(4, false, 0x48);
    ENetAddress a = loopback(udp_port(sink));
    ENetPeer *peer = enet_host_connect(h.get(), &a, 3, 0);
    ASSERT_NE(peer, nullptr);
    // Before the first service call, nothing has gone out, so the reliable queues report empty.
    EXPECT_EQ(enet_peer_reliable_queues_empty(peer), 1);
    // Zeros leave the limit and minimum at their defaults, and timeoutMaximum becomes 3000 ms.
    enet_peer_timeout(peer, 0, 0, 3000);

    std::vector<enet_uint32> arrivals;
    ENetEvent ev{};
    const auto start = std::chrono::steady_clock::now();
    int result = 0;
    // The loop stops at the first event, which should be the time-out, or after 20 s.
    while (result == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        result = enet_host_service(h.get(), &ev, 5);
        uint8_t buf[2048];
        char control[256];
        for (;;) {
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            // sink is non-blocking, so this ends the inner loop once every waiting datagram has
            // been read.
            ssize_t n = recvmsg(sink, &msg, 0);
            if (n < 0) break;
            // Arrival times are stamped with enet_time_get so they share ENet's clock.
            arrivals.push_back(enet_time_get());
            // Every retransmitted copy must be the same 52-byte datagram with the same header
            // bytes.
            ASSERT_EQ(n, 52);
            EXPECT_EQ(buf[0] & 0x80, 0x80);  // sent-time flag
            EXPECT_EQ(((buf[0] << 8) | buf[1]) & 0x0FFF, 0x0FFF);
            EXPECT_EQ(buf[4], 0x82);
            EXPECT_EQ(buf[5], 0xFF);
            int tos = -1;
            // If no IP_TOS control message is present, tos stays -1 and the check below fails.
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
                    tos = *reinterpret_cast<uint8_t *>(CMSG_DATA(c));
            EXPECT_EQ(tos, 0x48);
        }
    }
    ASSERT_EQ(result, 1);
    EXPECT_EQ(ev.type, ENET_EVENT_TYPE_DISCONNECT_TIMEOUT);
    EXPECT_EQ(ev.peer, peer);
    EXPECT_EQ(ev.data, 0u);
    EXPECT_EQ(ev.packet, nullptr);
    EXPECT_EQ(peer->state, ENET_PEER_STATE_DISCONNECTED);
    // A doubling time-out would give 0, 0.5, 1.5 s: at most 3 sends in 3 s. Fixed: about 6.
    ASSERT_GE(arrivals.size(), 5u);
    // Each gap must fall between 350 and 2000 ms: around the 500 ms time-out, with slack for the 5
    // ms service waits and scheduling.
    for (size_t i = 1; i < arrivals.size(); ++i) {
        const enet_uint32 gap = arrivals[i] - arrivals[i - 1];
        EXPECT_GE(gap, 350u);
        EXPECT_LE(gap, 2000u);
    }
    // Measured from the first send, the time-out must land near timeoutMaximum of 3000 ms.
    const enet_uint32 total = enet_time_get() - arrivals.front();
    EXPECT_GE(total, 2800u);
    EXPECT_LE(total, 8000u);
    close(sink);
}

TEST_F(Transport, ReliableAndUnsequencedOnAllChannelsThenOrderlyDisconnect) {
    // The test runs twice on fresh hosts: with initiator 0, the client disconnects, and with 1,
    // the server does.
    for (int initiator = 0; initiator < 2; ++initiator) {
        HostPtr server = make_host(), client = make_host(4, false, 0x48);
        Net net({server.get(), client.get()});
        auto [cp, sp] = connect_pair(net, client.get(), server.get());
        ASSERT_NE(sp, nullptr);
        EXPECT_EQ(cp->state, ENET_PEER_STATE_CONNECTED);
        EXPECT_EQ(cp->channelCount, 3u);
        EXPECT_EQ(sp->channelCount, 3u);
        // Only channels 0 to 2 exist, so channel 3 is refused and send_bytes destroys the packet.
        EXPECT_FALSE(send_bytes(cp, 3, {1}, ENET_PACKET_FLAG_RELIABLE)) << "channel 3 of 3 refused";

        std::vector<std::vector<uint8_t>> sent[3];
        for (int i = 0; i < 60; ++i) {
            for (enet_uint8 ch = 0; ch < 3; ++ch) {
                // Sizes run from 1 to 1300 bytes. For example, i = 36 gives 1332 % 1300 + 1 = 33.
                // d[0] carries the channel so the receiver can check unordered packets.
                auto d = pattern(1 + size_t(i * 37 % 1300), uint32_t(i * 3 + ch));
                d[0] = ch;
                ASSERT_TRUE(send_bytes(cp, ch, d, ENET_PACKET_FLAG_RELIABLE));
                sent[ch].push_back(d);
                // The same bytes go back unsequenced. Their order is not guaranteed, so the client
                // only checks their channel.
                ASSERT_TRUE(send_bytes(sp, ch, d, ENET_PACKET_FLAG_UNSEQUENCED));
            }
        }
        // 60 rounds of 3 channels give 180 packets each way.
        ASSERT_TRUE(net.until([&] {
            return net.count(server.get(), ENET_EVENT_TYPE_RECEIVE) == 180 &&
                   net.count(client.get(), ENET_EVENT_TYPE_RECEIVE) == 180;
        }));
        std::vector<std::vector<uint8_t>> got[3];
        for (auto &e : net.of(server.get()))
            if (e.type == ENET_EVENT_TYPE_RECEIVE) got[e.channel].push_back(e.bytes);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_EQ(got[ch], sent[ch]) << "channel " << ch;
        for (auto &e : net.of(client.get())) {
            if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                EXPECT_EQ(e.bytes[0], e.channel);
            }
        }

        ENetPeer *from = initiator == 0 ? cp : sp;
        enet_peer_disconnect(from, 7);
        // Right after the disconnect call, before any service, nothing is awaiting
        // acknowledgement.
        EXPECT_EQ(enet_peer_reliable_queues_empty(from), 1);
        ASSERT_TRUE(net.until([&] {
            return net.count(server.get(), ENET_EVENT_TYPE_DISCONNECT) == 1 &&
                   net.count(client.get(), ENET_EVENT_TYPE_DISCONNECT) == 1;
        }));
        EXPECT_EQ(net.count(server.get(), ENET_EVENT_TYPE_DISCONNECT_TIMEOUT), 0u);
        EXPECT_EQ(net.count(client.get(), ENET_EVENT_TYPE_DISCONNECT_TIMEOUT), 0u);
        ENetHost *receiver = initiator == 0 ? server.get() : client.get();
        // The wait above ended on the receiver's DISCONNECT, so its last event carries the data 7.
        EXPECT_EQ(net.of(receiver).back().data, 7u);
        EXPECT_EQ(cp->state, ENET_PEER_STATE_DISCONNECTED);
        EXPECT_EQ(sp->state, ENET_PEER_STATE_DISCONNECTED);
    }
}

// A caller that takes one event per call through a long run of queued events: what the host has
// to send still goes out within milliseconds, long before the run is handed out.
TEST_F(Transport, SendsGoOutWhileALongRunOfEventsIsHandedOut) {
    // a is the bound server. x floods it, and y waits for a reply.
    HostPtr a = make_host(), x = make_host(4, false), y = make_host(4, false);
    Net net({a.get(), x.get(), y.get()});
    auto [xp, ax] = connect_pair(net, x.get(), a.get());
    ASSERT_NE(ax, nullptr);
    const ENetAddress to = loopback(port_of(a.get()));
    ENetPeer *yp = enet_host_connect(y.get(), &to, 3, 0);
    ASSERT_NE(yp, nullptr);
    // The count of 2 on a includes the CONNECT from x recorded earlier.
    ASSERT_TRUE(net.until([&] {
        return net.count(y.get(), ENET_EVENT_TYPE_CONNECT) == 1 &&
               net.count(a.get(), ENET_EVENT_TYPE_CONNECT) == 2;
    }));
    // The last CONNECT on a belongs to y.
    ENetPeer *ay = net.of(a.get()).back().peer;

    // 20000 reliable 3-byte messages are flushed at once so a builds up a long run of receive
    // events.
    constexpr int kBurst = 20000;
    for (int i = 0; i < kBurst; ++i)
        ASSERT_TRUE(send_bytes(xp, 0, {9, 0, 0}, ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(x.get());

    int handed_out = 0, handed_out_when_sent = -1;
    bool queued = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each pass takes at most one event from a without waiting. After 100 events, one reply to y
    // is queued. y is polled for it, and x is drained so it keeps sending and handling
    // acknowledgements.
    while (handed_out_when_sent < 0 && std::chrono::steady_clock::now() < end) {
        ENetEvent ev;
        if (enet_host_service(a.get(), &ev, 0) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
            ++handed_out;
            enet_packet_destroy(ev.packet);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (!queued && handed_out >= 100) {
            ASSERT_TRUE(send_bytes(ay, 1, {1, 2, 3}, ENET_PACKET_FLAG_RELIABLE));
            queued = true;
        }
        if (enet_host_service(y.get(), &ev, 0) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
            handed_out_when_sent = handed_out;
            enet_packet_destroy(ev.packet);
        }
        while (enet_host_service(x.get(), &ev, 0) > 0) {
        }
    }
    // handed_out_when_sent is how many of a's events had been taken when y received the reply. It
    // must be under 2000 even though 20000 were sent.
    ASSERT_GE(handed_out_when_sent, 100) << "the message never arrived";
    EXPECT_LT(handed_out_when_sent, 2000)
        << "the message waited for the run of events to be handed out";
}

// More than 65536 reliable messages on one channel wrap the sequence numbers; a 1 MB packet is
// fragmented. Everything arrives once and in order, in both directions.
TEST_F(Transport, SequenceWrapAndLargeFragmentedPackets) {
    HostPtr a = make_host(), b = make_host();
    Net net({a.get(), b.get()});
    auto [pa, pb] = connect_pair(net, a.get(), b.get());
    ASSERT_NE(pb, nullptr);

    // 70500 is more than 65536, so the reliable sequence numbers on channel 1 wrap at least once
    // in each direction.
    const uint32_t kMessages = 70500;
    uint32_t next = 0;
    uint32_t expectB = 0, expectA = 0;
    bool orderOk = true;
    // A 1,048,576-byte packet goes each way on channel 2, apart from the counters on channel 1.
    auto big = pattern(1 << 20, 42);
    ASSERT_TRUE(send_bytes(pa, 2, big, ENET_PACKET_FLAG_RELIABLE));
    ASSERT_TRUE(send_bytes(pb, 2, big, ENET_PACKET_FLAG_RELIABLE));
    int bigA = 0, bigB = 0;
    // Receives on channel 2 must equal big. Every other receive must be a 4-byte counter equal to
    // expect. Clearing the events keeps memory bounded, and the next call sees only new events.
    auto drain = [&](ENetHost *h, uint32_t &expect, int &bigCount) {
        auto &evs = net.of(h);
        for (auto &e : evs) {
            if (e.type != ENET_EVENT_TYPE_RECEIVE) continue;
            if (e.channel == 2) {
                if (e.bytes == big)
                    ++bigCount;
                else
                    orderOk = false;
                continue;
            }
            uint32_t v;
            if (e.bytes.size() != 4) {
                orderOk = false;
                continue;
            }
            // Both ends run in one process, so native byte order matches.
            memcpy(&v, e.bytes.data(), 4);
            if (v != expect) orderOk = false;
            ++expect;
        }
        evs.clear();
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // The loop also stops at the first order error.
    while ((expectB < kMessages || expectA < kMessages || bigA == 0 || bigB == 0) &&
           std::chrono::steady_clock::now() < deadline && orderOk) {
        // Keep a bounded backlog queued in both directions.
        for (int i = 0; i < 2000 && next < kMessages; ++i, ++next) {
            std::vector<uint8_t> d(4);
            memcpy(d.data(), &next, 4);
            ASSERT_TRUE(send_bytes(pa, 1, d, ENET_PACKET_FLAG_RELIABLE));
            ASSERT_TRUE(send_bytes(pb, 1, d, ENET_PACKET_FLAG_RELIABLE));
        }
        net.round(0);
        drain(b.get(), expectB, bigB);
        drain(a.get(), expectA, bigA);
    }
    EXPECT_TRUE(orderOk);
    EXPECT_EQ(expectB, kMessages);
    EXPECT_EQ(expectA, kMessages);
    EXPECT_EQ(bigA, 1);
    EXPECT_EQ(bigB, 1);
}

// Through a relay dropping 10 % of the datagrams each way, every reliable message still arrives
// once and in order; the totals match what the relay forwarded.
TEST_F(Transport, ReliableDeliveryUnderLossAndCounters) {
    HostPtr server = make_host(), client = make_host();
    Relay relay(port_of(server.get()), 1234);
    Net net({server.get(), client.get()});
    net.between = [&] { relay.pump(); };
    // The connection goes through the relay with no loss. Loss is enabled only afterwards, so the
    // handshake is unaffected.
    auto [cp, sp] = connect_pair(net, client.get(), server.get(), 3, relay.port());
    ASSERT_NE(sp, nullptr);
    relay.lossRate = 0.10;

    const int kMessages = 3000;
    for (int i = 0; i < kMessages; ++i) {
        // Sizes run from 16 to 915 bytes, and the first 4 bytes are overwritten with the index i.
        std::vector<uint8_t> d = pattern(16 + size_t(i % 900), uint32_t(i));
        memcpy(d.data(), &i, 4);
        ASSERT_TRUE(send_bytes(cp, 0, d, ENET_PACKET_FLAG_RELIABLE));
    }
    // A 200000-byte packet from server to client has to be fragmented and survive the loss.
    auto bigPacket = pattern(200000, 9);
    ASSERT_TRUE(send_bytes(sp, 1, bigPacket, ENET_PACKET_FLAG_RELIABLE));
    ASSERT_TRUE(net.until(
        [&] {
            return net.count(server.get(), ENET_EVENT_TYPE_RECEIVE) == size_t(kMessages) &&
                   net.count(client.get(), ENET_EVENT_TYPE_RECEIVE) == 1;
        },
        60000));
    int expect = 0;
    for (auto &e : net.of(server.get())) {
        if (e.type != ENET_EVENT_TYPE_RECEIVE) continue;
        int v;
        memcpy(&v, e.bytes.data(), 4);
        // Stops at the first message out of order or missing.
        ASSERT_EQ(v, expect);
        ++expect;
    }
    EXPECT_EQ(net.of(client.get()).back().bytes, bigPacket);
    EXPECT_GT(relay.dropped, 0u);
    // The relay dropped datagrams, so the client must have recorded losses.
    EXPECT_GT(cp->totalPacketsLost, 0u);
    EXPECT_GE(cp->totalPacketsSent, enet_uint32(kMessages));

    // Let the last acknowledgements settle, then compare with the relay's byte counts.
    relay.lossRate = 0;
    // The result is not checked; the comparisons below must hold once both ends report nothing in
    // transit.
    net.until([&] { return cp->reliableDataInTransit == 0 && sp->reliableDataInTransit == 0; });
    for (int i = 0; i < 20; ++i)
        net.round(1);
    // Stop forwarding, then let both ends read what the relay already passed on.
    net.between = nullptr;
    // The relay no longer pumps, so its counts are final. Three rounds let the hosts read
    // datagrams already forwarded into their sockets.
    for (int i = 0; i < 3; ++i)
        net.round(2);
    // The 52-byte CONNECT opens the connection and is not counted by the accepting side.
    EXPECT_EQ(uint64_t(cp->totalDataSent), cp->totalDataSent64);
    EXPECT_EQ(sp->totalDataReceived64 + 52, relay.bytesToServer);
    EXPECT_EQ(cp->totalDataReceived64, relay.bytesToClient);
    EXPECT_EQ(uint64_t(sp->totalDataReceived) + 52, relay.bytesToServer);
    EXPECT_EQ(uint64_t(cp->totalDataReceived), relay.bytesToClient);
    // The sender's totals include datagrams the relay dropped, so they exceed what was forwarded.
    EXPECT_GT(cp->totalDataSent64, relay.bytesToServer) << "the dropped ones count as sent";
    EXPECT_GT(sp->totalDataSent64, relay.bytesToClient);
}

// Without loss every datagram one side sends is accepted by the other.
TEST_F(Transport, TotalsMatchBetweenEndsAndResetZeroesThem) {
    HostPtr a = make_host(), b = make_host();
    Net net({a.get(), b.get()});
    auto [pa, pb] = connect_pair(net, a.get(), b.get());
    ASSERT_NE(pb, nullptr);
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(send_bytes(pa, 0, pattern(700, i), ENET_PACKET_FLAG_RELIABLE));
    ASSERT_TRUE(net.until([&] { return net.count(b.get(), ENET_EVENT_TYPE_RECEIVE) == 200; }));
    // Once nothing is in flight the two ends agree; the CONNECT is not counted on arrival.
    EXPECT_TRUE(net.until(
        [&] {
            // Every datagram a sends is received by b except the 52-byte CONNECT, and nothing is
            // lost in the other direction.
            return pa->reliableDataInTransit == 0 &&
                   pa->totalDataSent == pb->totalDataReceived + 52 &&
                   pb->totalDataSent == pa->totalDataReceived;
        },
        10000))
        << pa->totalDataSent << " " << pb->totalDataReceived << " " << pb->totalDataSent << " "
        << pa->totalDataReceived;
    // This is more than 140000 bytes, because protocol headers are counted on top of the payload.
    EXPECT_GT(pa->totalDataSent, 200u * 700u);
    EXPECT_GE(pa->totalPacketsSent, 200u);
    EXPECT_EQ(pa->totalPacketsLost, 0u);

    // packetLossInstant is set before the reset to show that the reset leaves it alone.
    pa->packetLossInstant = 17;
    enet_peer_reset(pa);
    EXPECT_EQ(pa->totalDataSent, 0u);
    EXPECT_EQ(pa->totalDataReceived, 0u);
    EXPECT_EQ(pa->totalPacketsSent, 0u);
    EXPECT_EQ(pa->totalPacketsLost, 0u);
    EXPECT_EQ(pa->totalDataSent64, 0u);
    EXPECT_EQ(pa->packetLossInstant, 17u);
    // The reset puts the round-trip estimate back to 500 ms.
    EXPECT_EQ(pa->roundTripTime, 500u);
}

// The loss epoch: 5 of 20 reliable commands lost gives 25 %; an epoch without reliable
// commands keeps the last value and goes on.
TEST_F(Transport, PacketLossInstantAtEndOfEpoch) {
    HostPtr a = make_host(), b = make_host();
    Net net({a.get(), b.get()});
    auto [pa, pb] = connect_pair(net, a.get(), b.get());
    ASSERT_NE(pb, nullptr);
    net.round(0);

    // Clearing the counters and restarting the epoch lets the test control what the next flush
    // computes.
    pa->packetsSent = 0;
    pa->packetsLost = 0;
    pa->packetLossEpoch = enet_time_get();
    const enet_uint32 epoch = pa->packetLossEpoch;
    // Moving ENet's clock forward 10001 ms puts the epoch in the past, per the comment.
    enet_time_set(enet_time_get() + 10001);  // the epoch is now over
    // An unsequenced send and a flush reach the end-of-epoch check with packetsSent at 0, so
    // nothing changes.
    ASSERT_TRUE(send_bytes(pa, 0, {1, 2, 3}, ENET_PACKET_FLAG_UNSEQUENCED));
    enet_host_flush(a.get());
    EXPECT_EQ(pa->packetLossInstant, 0u);
    EXPECT_EQ(pa->packetLossEpoch, epoch) << "no reliable command: the epoch goes on";

    // 5 lost of 20 sent: 5 * 100 / 20 = 25 %. The counters are then zeroed and a new epoch starts.
    pa->packetsSent = 20;
    pa->packetsLost = 5;
    ASSERT_TRUE(send_bytes(pa, 0, {1, 2, 3}, ENET_PACKET_FLAG_UNSEQUENCED));
    enet_host_flush(a.get());
    EXPECT_EQ(pa->packetLossInstant, 25u);
    EXPECT_EQ(pa->packetsSent, 0u);
    EXPECT_EQ(pa->packetsLost, 0u);
    EXPECT_NE(pa->packetLossEpoch, epoch);
}

// A remote that stops answering: retransmissions at the current round-trip estimate, no
// back-off, DISCONNECT_TIMEOUT at timeoutMaximum; totals zeroed, loss percentage kept.
TEST_F(Transport, SilentRemoteGivesDisconnectTimeout) {
    HostPtr server = make_host(), client = make_host();
    Relay relay(port_of(server.get()), 77);
    Net net({server.get(), client.get()});
    net.between = [&] { relay.pump(); };
    auto [cp, sp] = connect_pair(net, client.get(), server.get(), 3, relay.port());
    ASSERT_NE(sp, nullptr);
    // timeoutMaximum is 3000 ms, so the time-out below is expected near 3 s after the silence
    // starts.
    enet_peer_timeout(cp, 0, 0, 3000);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(send_bytes(cp, 0, pattern(100, i), ENET_PACKET_FLAG_RELIABLE));
    // All 20 messages must be delivered and acknowledged, so nothing is in flight when the silence
    // begins.
    ASSERT_TRUE(net.until([&] {
        return net.count(server.get(), ENET_EVENT_TYPE_RECEIVE) == 20 &&
               cp->reliableDataInTransit == 0;
    }));

    // From here on, the relay drops every datagram in both directions.
    relay.blackHole = true;
    ASSERT_TRUE(send_bytes(cp, 0, pattern(100, 99), ENET_PACKET_FLAG_RELIABLE));
    ASSERT_TRUE(send_bytes(cp, 0, pattern(100, 98), ENET_PACKET_FLAG_RELIABLE));
    EXPECT_EQ(enet_peer_reliable_queues_empty(cp), 1) << "queued but not sent";
    net.round(0);
    EXPECT_EQ(enet_peer_reliable_queues_empty(cp), 0) << "sent, not acknowledged";
    const enet_uint32 silentFrom = enet_time_get();
    // This is the retransmission time-out estimate: round-trip time plus four times the variance.
    const enet_uint32 rto = cp->roundTripTime + 4 * cp->roundTripTimeVariance;
    ASSERT_TRUE(net.until(
        [&] { return net.count(client.get(), ENET_EVENT_TYPE_DISCONNECT_TIMEOUT) == 1; }, 20000));
    const enet_uint32 took = enet_time_get() - silentFrom;
    EXPECT_GE(took, 2900u);
    EXPECT_LE(took, 8000u);
    EXPECT_EQ(net.count(client.get(), ENET_EVENT_TYPE_DISCONNECT), 0u);
    // Each timed-out command counts once per expiry: with a fixed time-out of about rto ms
    // there are far more expiries than the handful a doubling time-out allows.
    const uint64_t minExpiries = rto > 0 ? 3000 / (rto + 50) : 10;
    EXPECT_GE(relay.dropped, std::min<uint64_t>(minExpiries, 40));
    EXPECT_EQ(cp->state, ENET_PEER_STATE_DISCONNECTED);
    // The time-out resets the peer, which zeroes the totals.
    EXPECT_EQ(cp->totalDataSent, 0u);
    EXPECT_EQ(cp->totalPacketsLost, 0u);
}

// Our disconnect that the remote never acknowledges ends as a time-out.
TEST_F(Transport, UnacknowledgedDisconnectEndsAsTimeout) {
    HostPtr server = make_host(), client = make_host();
    Relay relay(port_of(server.get()), 5);
    Net net({server.get(), client.get()});
    net.between = [&] { relay.pump(); };
    auto [cp, sp] = connect_pair(net, client.get(), server.get(), 3, relay.port());
    ASSERT_NE(sp, nullptr);
    // The relay goes silent before the disconnect, so the DISCONNECT command is never acknowledged
    // and the 1500 ms maximum ends it.
    enet_peer_timeout(cp, 0, 0, 1500);
    relay.blackHole = true;
    enet_peer_disconnect(cp, 0);
    EXPECT_EQ(cp->state, ENET_PEER_STATE_DISCONNECTING);
    ASSERT_TRUE(net.until(
        [&] { return net.count(client.get(), ENET_EVENT_TYPE_DISCONNECT_TIMEOUT) == 1; }, 20000));
    EXPECT_EQ(net.count(client.get(), ENET_EVENT_TYPE_DISCONNECT), 0u);
    EXPECT_EQ(cp->state, ENET_PEER_STATE_DISCONNECTED);
}

TEST_F(Transport, FullHostIgnoresFurtherConnections) {
    // The server has a single peer slot.
    HostPtr server = make_host(1), c1 = make_host(), c2 = make_host();
    Net net({server.get(), c1.get(), c2.get()});
    auto [p1, s1] = connect_pair(net, c1.get(), server.get());
    ASSERT_NE(s1, nullptr);
    ENetAddress a = loopback(port_of(server.get()));
    ENetPeer *p2 = enet_host_connect(c2.get(), &a, 3, 0);
    ASSERT_NE(p2, nullptr);
    // The server does not answer c2, so c2 gives up after the 1500 ms maximum.
    enet_peer_timeout(p2, 0, 0, 1500);
    ASSERT_TRUE(
        net.until([&] { return net.count(c2.get(), ENET_EVENT_TYPE_DISCONNECT_TIMEOUT) == 1; }));
    EXPECT_EQ(net.count(server.get(), ENET_EVENT_TYPE_CONNECT), 1u);
    EXPECT_EQ(p1->state, ENET_PEER_STATE_CONNECTED);

    // No free peer for an outgoing connection either.
    EXPECT_EQ(enet_host_connect(server.get(), &a, 3, 0), nullptr);
}

TEST_F(Transport, DisconnectOfUnconnectedPeerGivesNoEvent) {
    HostPtr a = make_host(), b = make_host();
    Net net({a.get(), b.get()});
    ENetAddress addr = loopback(port_of(b.get()));
    // The peer is disconnected before any service call.
    ENetPeer *p = enet_host_connect(a.get(), &addr, 3, 0);
    enet_peer_disconnect(p, 0);
    // The state changes at once, and the 50 rounds below show that no event is produced.
    EXPECT_EQ(p->state, ENET_PEER_STATE_DISCONNECTED);
    for (int i = 0; i < 50; ++i)
        net.round(1);
    EXPECT_TRUE(net.of(a.get()).empty());
}

TEST_F(Transport, ReconnectOnSameSlotUsesFreshSession) {
    // With one slot on each host, every reconnect reuses the same peer slot.
    HostPtr server = make_host(1), client = make_host(1);
    Net net({server.get(), client.get()});
    for (int round = 0; round < 3; ++round) {
        // Clearing events makes connect_pair and the counts of 1 below see only this round.
        net.events.assign(2, {});
        auto [cp, sp] = connect_pair(net, client.get(), server.get());
        ASSERT_NE(sp, nullptr) << "round " << round;
        ASSERT_TRUE(send_bytes(cp, 0, {9, 9}, ENET_PACKET_FLAG_RELIABLE));
        ASSERT_TRUE(
            net.until([&] { return net.count(server.get(), ENET_EVENT_TYPE_RECEIVE) == 1; }));
        // The server must still report a DISCONNECT, not a time-out, in each round.
        enet_peer_disconnect_now(cp, 0);
        ASSERT_TRUE(
            net.until([&] { return net.count(server.get(), ENET_EVENT_TYPE_DISCONNECT) == 1; }));
    }
}

}  // namespace
