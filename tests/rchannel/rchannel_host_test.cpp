// Two or more hosts of the reliable network in one process, on the fixed ports 8001 and 8002:
// stale channel records, the synchronous disconnect among other peers' traffic, 64-bit byte
// metrics, the host lock during the wait, and the edge cases of sends and receives.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "enet/kv_enet.h"
#include "host_pump.h"
#include "net_thread.h"
#include "wait.h"

using rctest::Host;
using rctest::pump;

namespace {

// Logging on, so the layer's messages show in the test output rather than a complaint per logger.
class Logging : public ::testing::Environment {
  public:
    void SetUp() override {
        klog_init_with_name_and_path("00000000-0000-4000-8000-000000000003", "rchannel-host.log",
                                     "/tmp");
    }
    void TearDown() override { klog_finish(); }
};
const auto *const kLogging =
    ::testing::AddGlobalTestEnvironment(std::make_unique<Logging>().release());

uint64_t dump_u64(RChannel_t *ch, const char *key) {
    json_t *o = rchannel_json_dump(ch);
    uint64_t v = uint64_t(json_integer_value(json_object_get(o, key)));
    json_decref(o);
    return v;
}

double dump_real(RChannel_t *ch, const char *key) {
    json_t *o = rchannel_json_dump(ch);
    double v = json_real_value(json_object_get(o, key));
    json_decref(o);
    return v;
}

// Connects a (8001) to b (8002) and returns both channels.
void connect_pair(Host &a, Host &b, RChannel_t **ca, RChannel_t **cb) {
    int before_a = a.count(RELNET_EVENT_CONNECT), before_b = b.count(RELNET_EVENT_CONNECT);
    *ca = relnet_connect(a.rn, "127.0.0.1", 8002);
    ASSERT_NE(*ca, nullptr);
    ASSERT_TRUE(pump(
        {&a, &b},
        [&] {
            return a.count(RELNET_EVENT_CONNECT) > before_a &&
                   b.count(RELNET_EVENT_CONNECT) > before_b;
        },
        10000));
    EXPECT_EQ(a.last(RELNET_EVENT_CONNECT), *ca);
    *cb = b.last(RELNET_EVENT_CONNECT);
}

TEST(RChannelHost, StaleRecordNeverSharesThePeerOfANewConnection) {
    Host a(8001), b(8002);
    ASSERT_TRUE(a.rn && b.rn);
    RChannel_t *ca, *cb1;
    connect_pair(a, b, &ca, &cb1);
    ENetPeer *old_peer = cb1->enet_peer;

    rchannel_disconnect(ca);
    ASSERT_TRUE(pump(
        {&a, &b},
        [&] { return a.count(RELNET_EVENT_DISCONNECT) && b.count(RELNET_EVENT_DISCONNECT, cb1); },
        10000));
    EXPECT_EQ(cb1->state, RCHANNEL_STATE_DISCONNECTED);
    rchannel_close(ca);
    // Not closed: after the transport reset its peer, the record shows zero counters and half
    // the default round trip.
    update_channel_metrics(cb1);
    EXPECT_EQ(dump_u64(cb1, "bytes_sent"), 0u);
    EXPECT_EQ(dump_u64(cb1, "bytes_received"), 0u);
    EXPECT_EQ(dump_real(cb1, "avg_latency"), 250.0);

    // b now connects out; the transport hands out the same free peer.
    RChannel_t *cb2 = relnet_connect(b.rn, "127.0.0.1", 8001);
    ASSERT_NE(cb2, nullptr);
    EXPECT_EQ(cb2->enet_peer, old_peer);
    EXPECT_EQ(cb1->enet_peer, nullptr);
    ASSERT_TRUE(pump(
        {&a, &b},
        [&] { return a.count(RELNET_EVENT_CONNECT) == 2 && b.count(RELNET_EVENT_CONNECT) == 2; },
        10000));
    EXPECT_EQ(b.last(RELNET_EVENT_CONNECT), cb2);
    EXPECT_EQ(cb1->state, RCHANNEL_STATE_DISCONNECTED);
    RChannel_t *ca2 = a.last(RELNET_EVENT_CONNECT);

    // Closing the stale record leaves the new connection alone.
    rchannel_close(cb1);
    ASSERT_EQ(rchannel_send_reliable(ca2, "ping", 4, 0), 0);
    ASSERT_EQ(rchannel_send_reliable(cb2, "pong", 4, 2), 0);
    ASSERT_TRUE(pump(
        {&a, &b},
        [&] {
            return a.count(RELNET_EVENT_RECEIVE, ca2) == 1 &&
                   b.count(RELNET_EVENT_RECEIVE, cb2) == 1;
        },
        10000));
    EXPECT_EQ(b.got.back().data, "ping");
    a.step();
    b.step();
    EXPECT_EQ(a.count(RELNET_EVENT_DISCONNECT), 1);
    EXPECT_EQ(b.count(RELNET_EVENT_DISCONNECT), 1);
    EXPECT_EQ(cb2->state, RCHANNEL_STATE_CONNECTED);
    rchannel_close(ca2);
    rchannel_close(cb2);
}

TEST(RChannelHost, IncomingConnectionOnAStalePeerRevivesItsRecord) {
    Host a(8001), b(8002);
    ASSERT_TRUE(a.rn && b.rn);
    RChannel_t *ca, *cb;
    connect_pair(a, b, &ca, &cb);
    rchannel_disconnect(ca);
    ASSERT_TRUE(pump(
        {&a, &b}, [&] { return b.count(RELNET_EVENT_DISCONNECT, cb) == 1; }, 10000));
    rchannel_close(ca);
    RChannel_t *ca2, *cb2;
    connect_pair(a, b, &ca2, &cb2);
    EXPECT_EQ(cb2, cb);  // reported on the record that was not closed
    EXPECT_EQ(cb->state, RCHANNEL_STATE_CONNECTED);
    EXPECT_STREQ(cb->address.ip, "127.0.0.1");
    EXPECT_EQ(cb->address.port, 8001);
    rchannel_close(ca2);
    rchannel_close(cb);
}

TEST(RChannelHost, DisconnectSyncWaitsForItsOwnPeerAndKeepsOthersEvents) {
    Host b(8002);
    RelNet_t *a = relnet_create(8001);
    ASSERT_TRUE(a && b.rn);
    testsupport::NetThread an(a, 10);
    RChannel_t *ca[3], *cb[3];
    for (int i = 0; i < 3; ++i) {
        ca[i] = relnet_connect(a, "127.0.0.1", 8002);
        ASSERT_NE(ca[i], nullptr);
        ASSERT_TRUE(pump(
            {&b}, [&] { return b.count(RELNET_EVENT_CONNECT) == i + 1; }, 10000));
        cb[i] = b.last(RELNET_EVENT_CONNECT);
    }
    ASSERT_TRUE(an.wait([](auto &g) { return g.size() == 3; }, 10000));

    auto peer_field = [&](RChannel_t *c, auto get) {
        threading_lock(a->lock);
        auto v = get(c->enet_peer);
        threading_unlock(a->lock);
        return v;
    };
    // Data for channel 2 and the close of channel 1 are on their way to b, which is not
    // serviced until the synchronous disconnect of channel 0 runs.
    ASSERT_EQ(rchannel_send_reliable(ca[2], "late data", 9, 1), 0);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return peer_field(ca[2], [](ENetPeer *p) { return p->reliableDataInTransit; }); }));
    rchannel_disconnect(ca[1]);
    uint32_t sent = peer_field(ca[1], [](ENetPeer *p) { return p->totalPacketsSent; });
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return peer_field(ca[1], [](ENetPeer *p) { return p->totalPacketsSent; }) > sent; }));

    EXPECT_EQ(rchannel_disconnect_sync(cb[0]), 0);
    threading_lock(b.rn->lock);
    EXPECT_EQ(cb[0]->enet_peer->state, ENET_PEER_STATE_DISCONNECTED);
    threading_unlock(b.rn->lock);
    EXPECT_EQ(cb[1]->state, RCHANNEL_STATE_DISCONNECTED);

    // What the call took from the transport for the other channels comes out of the service.
    ASSERT_TRUE(pump(
        {&b},
        [&] {
            return b.count(RELNET_EVENT_RECEIVE, cb[2]) == 1 &&
                   b.count(RELNET_EVENT_DISCONNECT, cb[1]) == 1;
        },
        5000));
    for (const auto &e : b.got) {
        if (e.type == RELNET_EVENT_RECEIVE) {
            EXPECT_EQ(e.data, "late data");
        }
    }
    EXPECT_TRUE(an.wait(
        [&](auto &g) {
            int n = 0;
            for (auto &e : g)
                if (e.type == RELNET_EVENT_DISCONNECT) ++n;
            return n == 2;
        },
        10000));
    EXPECT_EQ(an.count(RELNET_EVENT_DISCONNECT_TIMEOUT), 0);
    // An already closing peer needs nothing more.
    EXPECT_EQ(rchannel_disconnect_sync(cb[0]), 0);

    an.stop();
    for (int i = 0; i < 3; ++i) {
        rchannel_close(ca[i]);
        rchannel_close(cb[i]);
    }
    relnet_destroy(a);
}

// The host's own network thread services it all along and may take the acknowledgement of the
// disconnect; the synchronous call still ends as soon as the peer is gone.
TEST(RChannelHost, DisconnectSyncEndsWhenAnotherThreadTakesTheEvent) {
    // A wait condition: n events of the type so far.
    auto events_of = [](RelNetEventType_t type, int n) {
        return [=](const std::vector<testsupport::NetEvent> &g) {
            return std::count_if(g.begin(), g.end(), [&](auto &e) { return e.type == type; }) == n;
        };
    };
    RelNet_t *a = relnet_create(8001);
    RelNet_t *b = relnet_create(8002);
    ASSERT_TRUE(a && b);
    {
        testsupport::NetThread an(a, 5), bn(b, 5);
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            RChannel_t *ca = relnet_connect(a, "127.0.0.1", 8002);
            ASSERT_NE(ca, nullptr);
            ASSERT_TRUE(bn.wait(events_of(RELNET_EVENT_CONNECT, round + 1), 10000));
            ASSERT_TRUE(an.wait(
                [&](auto &g) {
                    for (const auto &e : g)
                        if (e.type == RELNET_EVENT_CONNECT && e.channel == ca) return true;
                    return false;
                },
                10000));
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(rchannel_disconnect_sync(ca), 0);
            EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count(),
                      5000);
            ASSERT_TRUE(bn.wait(events_of(RELNET_EVENT_DISCONNECT, round + 1), 10000));
        }
        an.stop();
        bn.stop();
        for (int i = 0; i < RELNET_MAX_CHANNELS; ++i) {
            if (a->channels[i]) rchannel_close(a->channels[i]);
            if (b->channels[i]) rchannel_close(b->channels[i]);
        }
    }
    relnet_destroy(a);
    relnet_destroy(b);
}

// At most every 500 ms, after an event, each peer's maximum time-out is raised to five times
// its half round trip when that is above 15 s; it is never lowered again.
TEST(RChannelHost, TimeoutMaximumFollowsTheRoundTrip) {
    Host a(8001), b(8002), c(8003);
    ASSERT_TRUE(a.rn && b.rn && c.rn);
    RChannel_t *ab, *ba;
    connect_pair(a, b, &ab, &ba);
    // The events come from c; b is not serviced again, so no acknowledgement moves the round
    // trip set below.
    RChannel_t *ac = relnet_connect(a.rn, "127.0.0.1", 8003);
    ASSERT_NE(ac, nullptr);
    ASSERT_TRUE(pump(
        {&a, &c}, [&] { return c.count(RELNET_EVENT_CONNECT) == 1; }, 10000));
    RChannel_t *ca = c.last(RELNET_EVENT_CONNECT);
    auto with_peer = [&](auto f) {
        threading_lock(a.rn->lock);
        auto v = f(ab->enet_peer);
        threading_unlock(a.rn->lock);
        return v;
    };
    struct Case {
        uint32_t rtt;
        int idle_ms;  // since the last event: below 500 the refresh does not run yet
        uint32_t maximum;
    };
    const Case cases[] = {
        {6000, 600, 15000},  // 3000 x 5 is not above 15000
        {7000, 0, 15000},    // too soon after the last refresh
        {7000, 600, 17500},
        {6400, 600, 17500},  // 16000 would be a lowering: never done
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.rtt);
        std::this_thread::sleep_for(std::chrono::milliseconds(k.idle_ms));
        with_peer([&](ENetPeer *p) { return p->roundTripTime = k.rtt; });
        const int before = a.count(RELNET_EVENT_RECEIVE);
        ASSERT_EQ(rchannel_send_reliable(ca, "x", 1, 0), 0);
        ASSERT_TRUE(pump(
            {&c, &a}, [&] { return a.count(RELNET_EVENT_RECEIVE) > before; }, 3000));
        EXPECT_EQ(with_peer([](ENetPeer *p) { return p->timeoutMaximum; }), k.maximum);
    }
    for (RChannel_t *ch : {ab, ba, ac, ca})
        rchannel_close(ch);
}

TEST(RChannelHost, ByteMetricsKeepCountingPastFourGiB) {
    Host a(8001), b(8002);
    ASSERT_TRUE(a.rn && b.rn);
    RChannel_t *ca, *cb;
    connect_pair(a, b, &ca, &cb);
    update_channel_metrics(cb);
    // Move the transport's 32-bit total close to its wrap, as after ~4 GiB of traffic.
    threading_lock(b.rn->lock);
    ENetPeer *peer = cb->enet_peer;
    const uint64_t before = cb->metrics->bytes_sent;
    const uint32_t raw = peer->totalDataSent;
    peer->totalDataSent = 0xFFFFF000u;
    threading_unlock(b.rn->lock);
    update_channel_metrics(cb);
    EXPECT_EQ(cb->metrics->bytes_sent, before + (0xFFFFF000u - raw));

    char msg[1000] = {0};
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(rchannel_send_reliable(cb, msg, sizeof msg, 1), 0);
    ASSERT_TRUE(pump(
        {&a, &b}, [&] { return a.count(RELNET_EVENT_RECEIVE) == 20; }, 10000));
    threading_lock(b.rn->lock);
    update_channel_metrics(cb);
    EXPECT_LT(peer->totalDataSent, 0xFFFFF000u);  // wrapped
    EXPECT_EQ(cb->metrics->bytes_sent,
              (uint64_t(1) << 32) + peer->totalDataSent - (uint64_t(raw) - before));
    threading_unlock(b.rn->lock);
    EXPECT_GT(dump_u64(cb, "bytes_sent"), 0xFFFFFFFFull);
    rchannel_close(ca);
    rchannel_close(cb);
}

TEST(RChannelHost, HostLockIsFreeWhileTheServiceWaits) {
    RelNet_t *rn = relnet_create(8002);
    ASSERT_NE(rn, nullptr);
    int free_count = 0;
    {
        testsupport::NetThread net(rn, 5);  // the receiver's period: no sleep outside the wait
        for (int i = 0; i < 200; ++i) {
            if (pthread_mutex_trylock(&rn->lock->crit_section) == 0) {
                ++free_count;
                pthread_mutex_unlock(&rn->lock->crit_section);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Holding it through each 5 ms wait would leave it free almost never.
    EXPECT_GE(free_count, 100);
    relnet_destroy(rn);
}

TEST(RChannelHost, SendAndReceiveEdges) {
    Host a(8001), b(8002);
    ASSERT_TRUE(a.rn && b.rn);
    EXPECT_EQ(relnet_create(8001), nullptr);  // port taken

    RChannel_t *ca, *cb;
    connect_pair(a, b, &ca, &cb);
    // A message longer than the buffer: truncated copy, still a RECEIVE.
    std::string big(2000, 'x');
    big[0] = 'a';
    ASSERT_EQ(rchannel_send_reliable(cb, big.data(), int(big.size()), 0), 0);
    ASSERT_EQ(rchannel_send_reliable(cb, big.data(), 10, 0), 0);
    std::vector<int> sizes;
    ASSERT_TRUE(pump(
        {&b},
        [&] {
            char buf[1500];
            int size = sizeof buf;
            relnet_service(a.rn, 5, sizes.empty() ? buf : nullptr, &size);
            if (a.rn->event->type == RELNET_EVENT_RECEIVE) {
                EXPECT_EQ(a.rn->event->channel, ca);
                sizes.push_back(size);
            }
            return sizes.size() == 2;
        },
        10000));
    EXPECT_EQ(sizes[0], 1500);
    EXPECT_EQ(sizes[1], 1500);  // no buffer: nothing copied, size left as it was

    EXPECT_EQ(rchannel_send_reliable(ca, "x", 1, 3), 1);   // no such sub-channel
    EXPECT_EQ(rchannel_send_reliable(ca, "x", -1, 0), 1);  // no such size
    EXPECT_EQ(rchannel_compare(nullptr, nullptr), 1);
    EXPECT_EQ(rchannel_compare(nullptr, ca), 0);
    EXPECT_EQ(rchannel_compare(ca, ca), 1);
    rchannel_close(ca);
    rchannel_close(cb);

    // 32 slots: the 33rd connect is refused; a connect still on its way refuses sends.
    std::vector<RChannel_t *> chans;
    for (int i = 0; i < 32; ++i) {
        RChannel_t *c = relnet_connect(a.rn, "127.0.0.1", 9);
        ASSERT_NE(c, nullptr) << i;
        EXPECT_EQ(c->state, RCHANNEL_STATE_CONNECTING);
        chans.push_back(c);
    }
    EXPECT_EQ(relnet_connect(a.rn, "127.0.0.1", 9), nullptr);
    EXPECT_EQ(rchannel_send(chans[0], "x", 1, 0), 1);
    EXPECT_EQ(rchannel_send_reliable(chans[0], "x", 1, 0), 1);
    for (RChannel_t *c : chans)
        rchannel_close(c);
    RChannel_t *again = relnet_connect(a.rn, "127.0.0.1", 9);
    EXPECT_NE(again, nullptr);
    rchannel_close(again);
}

// A send goes onto the wire when it is made: the sending host is never serviced here, yet every
// message arrives, the reliable ones in the order they were sent.
TEST(RChannelHost, SendGoesOutWithoutAServiceStep) {
    Host a(8001), b(8002);
    ASSERT_TRUE(a.rn && b.rn);
    RChannel_t *ca, *cb;
    connect_pair(a, b, &ca, &cb);
    // Whatever the handshake left to acknowledge goes first, so nothing but the sends below can
    // carry the messages.
    for (int i = 0; i < 3; ++i)
        b.step();
    constexpr int kMessages = 20;
    for (int i = 0; i < kMessages; ++i) {
        const char text[2] = {char('a' + i), 0};
        ASSERT_EQ(i % 2 ? rchannel_send_reliable(cb, text, 1, 1) : rchannel_send(cb, text, 1, 2),
                  0);
    }
    std::string reliable;
    int received = 0;
    ASSERT_TRUE(pump(
        {},
        [&] {
            char buf[16];
            int size = sizeof buf;
            relnet_service(a.rn, 5, buf, &size);
            if (a.rn->event->type == RELNET_EVENT_RECEIVE) {
                ++received;
                if (buf[0] % 2 == 0) reliable += buf[0];  // 'b', 'd', ...: the odd sends
            }
            return received == kMessages;
        },
        10000));
    EXPECT_EQ(reliable, "bdfhjlnprt");
    rchannel_close(ca);
    rchannel_close(cb);
}

TEST(RChannelHost, AddressText) {
    const uint8_t addr[4] = {10, 0, 0, 7};
    char out[32];
    errno = 0;
    EXPECT_EQ(kelvane_inet_ntop(2, addr, out, 15), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(kelvane_inet_ntop(2, addr, out, 16), out);
    EXPECT_STREQ(out, "10.0.0.7");
    EXPECT_EQ(kelvane_inet_ntop(23, addr, out, 32), nullptr);
    EXPECT_EQ(errno, 10047);
}

}  // namespace
