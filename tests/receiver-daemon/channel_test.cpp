// UDP and multicast channels, in a private network namespace: loopback plus veth adapters made
// by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "channel.h"
#include "command_output.h"
#include "udp_peer.h"

using testsupport::command_output;
using testsupport::Datagram;
using testsupport::UdpPeer;

namespace {

// veth pairs vA<i>/vB<i> with 10.9.<i>.1 on the A end and 10.9.<i>.2 on the B end; both ends up.
bool add_veths(int first, int count) {
    std::string cmd = "set -e;";
    for (int i = first; i < first + count; ++i) {
        const std::string n = std::to_string(i);
        cmd += " ip link add vA" + n + " type veth peer name vB" + n + "; ip addr add 10.9." + n +
               ".1/24 dev vA" + n + "; ip addr add 10.9." + n + ".2/24 dev vB" + n +
               "; ip link set vA" + n + " up; ip link set vB" + n + " up;";
    }
    int st = -1;
    command_output("sh -c '" + cmd + "' 2>&1", &st);
    return st == 0;
}

void del_veths(int first, int count) {
    for (int i = first; i < first + count; ++i)
        command_output("ip link del vA" + std::to_string(i) + " 2>/dev/null");
}

TEST(Channel, PlainRoundTrip) {
    Channel_t ch;
    channel_init(&ch);
    ASSERT_EQ(channel_bind(&ch, 0), 1);
    ASSERT_NE(ch.port, 0);
    UdpPeer peer("127.0.0.1", 0);
    ASSERT_TRUE(peer.send("127.0.0.1", ch.port, "hello"));
    Channel_t list[1] = {ch};
    ASSERT_EQ(channel_wait_all(list, 1), 0);
    char buf[64] = {0};
    ASSERT_EQ(channel_recv(&ch, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(ntohs(ch.client.sin_port), peer.port());
    ASSERT_EQ(channel_send(&ch, "back", 4), 4);
    Datagram d;
    ASSERT_TRUE(peer.receive(&d, 1000));
    EXPECT_EQ(d.text, "back");
    EXPECT_EQ(d.port, ch.port);
    // Nothing queued: an empty wait and a receive that does not block.
    EXPECT_EQ(channel_wait_all(list, 1), -1);
    EXPECT_EQ(channel_recv(&ch, buf, sizeof buf), -1);
    channel_close(&ch);
    EXPECT_EQ(ch.fd, CHANNEL_NO_SOCKET);
    channel_close(&ch);  // a second close touches no other descriptor
}

TEST(Channel, WaitAllReportsTheFirstReadyAndSharedSocketsOnce) {
    Channel_t chans[3];
    for (Channel_t &c : chans)
        channel_init(&c);
    ASSERT_EQ(channel_bind(&chans[0], 0), 1);
    ASSERT_EQ(channel_bind(&chans[2], 0), 1);
    channel_clone(&chans[2], &chans[1]);  // [1] and [2] share one socket
    EXPECT_EQ(channel_wait_all(chans, 0), -1);
    EXPECT_EQ(channel_wait_all(chans, 3), -1);
    UdpPeer peer("127.0.0.1", 0);
    peer.send("127.0.0.1", chans[2].port, "x");
    EXPECT_EQ(channel_wait_all(chans, 3), 1);
    peer.send("127.0.0.1", chans[0].port, "y");
    EXPECT_EQ(channel_wait_all(chans, 3), 0);
    channel_close(&chans[0]);
    channel_close(&chans[2]);
}

TEST(Channel, MulticastSocketPerAdapterSendsOneCopyOnEach) {
    // Two links to two other namespaces, and loopback; and two adapters without an IPv4 address,
    // which get no socket (theirs would send through loopback's route once more).
    testsupport::PeerNamespace one("vA1", "10.9.1.1", "vB1", "10.9.1.2");
    testsupport::PeerNamespace two("vA2", "10.9.2.1", "vB2", "10.9.2.2");
    ASSERT_TRUE(one.ok() && two.ok());
    int st = -1;
    command_output(
        "ip link add vN1 type veth peer name vN2 && ip link set vN1 up && "
        "ip link set vN2 up",
        &st);
    ASSERT_EQ(st, 0);
    Channel_t ch;
    channel_init(&ch);
    ASSERT_EQ(channel_multicast_bind(&ch, 1900), 1);
    EXPECT_EQ(ch.used_fds, 3);  // vA1, vA2, then loopback last
    EXPECT_EQ(ch.fd, ch.fds[0]);
    EXPECT_EQ(channel_multicast_join(&ch, "239.255.255.250"), 1);
    EXPECT_EQ(channel_multicast_join(&ch, "239.255.255.250"), 1);  // drop then add again

    auto far1 = one.make_peer("239.255.255.250", 1900);
    auto far2 = two.make_peer("239.255.255.250", 1900);
    ASSERT_TRUE(far1 && far2);
    ASSERT_TRUE(far1->join("239.255.255.250", "10.9.1.2"));
    ASSERT_TRUE(far2->join("239.255.255.250", "10.9.2.2"));
    UdpPeer near("239.255.255.250", 1900);
    ASSERT_TRUE(near.join("239.255.255.250", "127.0.0.1"));

    const std::string msg = "NOTIFY * HTTP/1.1\r\n\r\n";
    EXPECT_EQ(channel_multicast_send(&ch, "239.255.255.250", 1900, msg.data(),
                                     static_cast<int>(msg.size())),
              static_cast<int>(msg.size()));
    EXPECT_EQ(ntohs(ch.client.sin_port), 1900);
    EXPECT_EQ(ch.client.sin_addr.s_addr, inet_addr("239.255.255.250"));
    // One copy on each link, each from its own adapter's address.
    for (auto [peer, from] : {std::pair<UdpPeer *, const char *>{far1.get(), "10.9.1.1"},
                              {far2.get(), "10.9.2.1"},
                              {&near, "127.0.0.1"}}) {
        SCOPED_TRACE(from);
        Datagram d;
        ASSERT_TRUE(peer->receive(&d, 1000));
        EXPECT_EQ(d.text, msg);
        EXPECT_EQ(d.from, from);
        // The first real adapter, not loopback, owns the socket bound to the port.
        if (std::string(from) == "10.9.1.1") {
            EXPECT_EQ(d.port, 1900);
        }
        EXPECT_FALSE(peer->receive(&d, 200));
    }

    // A datagram to the group arriving on a link is readable on the main socket.
    ASSERT_TRUE(far2->send("239.255.255.250", 1900, "M-SEARCH * HTTP/1.1\r\n\r\n"));
    // (Loopback also hands the channel its own copy of the send above.)
    Channel_t list[1] = {ch};
    std::string from;
    for (int i = 0; i < 100 && from != "10.9.2.2"; ++i) {
        if (channel_wait_all(list, 1) != 0) continue;
        char buf[128] = {0};
        ASSERT_GT(channel_recv(&list[0], buf, sizeof buf), 0);
        char ip[INET_ADDRSTRLEN];
        from = inet_ntop(AF_INET, &list[0].client.sin_addr, ip, sizeof ip);
    }
    EXPECT_EQ(from, "10.9.2.2");

    channel_multicast_leave(&ch, "239.255.255.250");
    EXPECT_EQ(ch.pAdapter, nullptr);
    channel_multicast_close(&ch);
    EXPECT_EQ(ch.fd, CHANNEL_NO_SOCKET);
    command_output("ip link del vN1");
}

TEST(Channel, NoSuitableSocketSendsNothing) {
    Channel_t ch;
    channel_init(&ch);
    EXPECT_EQ(channel_multicast_send(&ch, "239.255.255.250", 1900, "x", 1), 0);
    Channel_t list[1] = {ch};
    EXPECT_EQ(channel_wait_all(list, 1), -1);
}

TEST(Channel, AtMostSixteenInterfaceSockets) {
    // Nine pairs in this namespace: eighteen Ethernet adapters and loopback.
    ASSERT_TRUE(add_veths(10, 9));
    Channel_t ch;
    channel_init(&ch);
    EXPECT_EQ(channel_multicast_bind(&ch, 0), 1);
    EXPECT_EQ(ch.used_fds, CHANNEL_MAX_IFS);
    channel_multicast_leave(&ch, "239.255.255.250");
    channel_multicast_close(&ch);
    del_veths(10, 9);
}

TEST(Channel, MonitorReportsNewAddressesNotRemovedOnes) {
    Channel_t ch;
    channel_init(&ch);
    int changed = -1;
    // A channel without a list yet compares with none: it has no socket for any adapter.
    ASSERT_EQ(channel_multicast_monitor_ifs(&ch, &changed), 0);
    EXPECT_EQ(changed, 1);
    ASSERT_EQ(channel_multicast_monitor_ifs(&ch, &changed), 0);
    EXPECT_EQ(changed, 0);
    ASSERT_TRUE(add_veths(3, 1));
    ASSERT_EQ(channel_multicast_monitor_ifs(&ch, &changed), 0);
    EXPECT_EQ(changed, 1);
    ASSERT_EQ(channel_multicast_monitor_ifs(&ch, &changed), 0);
    EXPECT_EQ(changed, 0);
    del_veths(3, 1);
    ASSERT_EQ(channel_multicast_monitor_ifs(&ch, &changed), 0);
    EXPECT_EQ(changed, 0);
    channel_multicast_leave(&ch, "239.255.255.250");
}

// The comparison itself, over lists of addresses with their interface indexes.
TEST(Channel, AdapterListComparison) {
    struct Adapter {
        const char *address;
        unsigned index;
    };
    struct Case {
        std::vector<Adapter> before, now;
        int changed;
    };
    const std::vector<Case> cases = {
        {{{"10.0.0.1", 2}, {"127.0.0.1", 1}}, {{"10.0.0.1", 2}, {"127.0.0.1", 1}}, 0},
        {{{"10.0.0.1", 2}, {"10.0.0.2", 3}, {"127.0.0.1", 1}},
         {{"10.0.0.1", 2}, {"127.0.0.1", 1}},
         0},
        {{{"10.0.0.1", 2}, {"127.0.0.1", 1}},
         {{"10.0.0.1", 2}, {"10.0.0.3", 3}, {"127.0.0.1", 1}},
         1},
        {{{"10.0.0.1", 2}, {"127.0.0.1", 1}}, {{"127.0.0.1", 1}, {"10.0.0.1", 2}}, 1},
        {{}, {{"127.0.0.1", 1}}, 1},
        {{{"127.0.0.1", 1}}, {}, 0},
        // The link made again: the same address on a new index.
        {{{"10.0.0.1", 2}, {"127.0.0.1", 1}}, {{"10.0.0.1", 4}, {"127.0.0.1", 1}}, 1},
        {{{"0.0.0.0", 2}, {"127.0.0.1", 1}}, {{"0.0.0.0", 5}, {"127.0.0.1", 1}}, 1},
    };
    auto make = [](const std::vector<Adapter> &adapters, std::vector<AdapterInfo_t> *store) {
        store->assign(adapters.size(), AdapterInfo_t{});
        for (size_t i = 0; i < adapters.size(); ++i) {
            strcpy((*store)[i].IpAddress, adapters[i].address);
            (*store)[i].Index = adapters[i].index;
            (*store)[i].Next = i + 1 < adapters.size() ? &(*store)[i + 1] : nullptr;
        }
        return store->empty() ? nullptr : &(*store)[0];
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<AdapterInfo_t> a, b;
        EXPECT_EQ(netif_changed(make(cases[i].before, &a), make(cases[i].now, &b)),
                  cases[i].changed);
    }
}

}  // namespace
