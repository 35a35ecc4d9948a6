// Malformed datagrams sent from a connected peer's own address: each is dropped (or the bad
// command ends the datagram) without a crash or a leak, and the connection keeps working.
#include <gtest/gtest.h>

#include "enet_support.h"

using namespace enettest;

namespace {

// Builds datagrams by chained appends, writing multi-byte fields high byte first: u16(0x1234)
// appends 0x12 then 0x34, and u8 keeps only the low byte of its argument.
struct Bytes {
    std::vector<uint8_t> v;
    Bytes &u8(uint32_t x) {
        v.push_back(uint8_t(x));
        return *this;
    }
    // u16 splits into high and low bytes and u32 into high and low halves, so u32(0x01020304)
    // appends 01 02 03 04.
    Bytes &u16(uint32_t x) { return u8(x >> 8).u8(x); }
    Bytes &u32(uint32_t x) { return u16(x >> 16).u16(x); }
    // Appends n filler bytes so that a command's payload is actually present in the datagram; the
    // byte value is not checked by any test.
    Bytes &fill(size_t n, uint8_t b = 0xAB) {
        v.insert(v.end(), n, b);
        return *this;
    }
    Bytes &cat(const Bytes &o) {
        v.insert(v.end(), o.v.begin(), o.v.end());
        return *this;
    }
};

// High bit of the command byte, asking the receiver to acknowledge the command; ORed into the
// command numbers below.
constexpr uint8_t kAck = 0x80;
// Command 4 with acknowledge, channel 0xFF, reliable sequence number 900 and a 32-bit data word of
// 0: eight bytes in all.
Bytes disconnect_cmd() {
    return Bytes().u8(4 | kAck).u8(0xFF).u16(900).u32(0);
}
// The declared length len and the bytes actually appended are separate, so a case can claim more
// than it sends, e.g. len 2000 followed by 10 bytes.
Bytes reliable(uint8_t ch, uint16_t seq, uint16_t len, size_t actual) {
    return Bytes().u8(6 | kAck).u8(ch).u16(seq).u16(len).fill(actual);
}
// Fields follow the header in order: sequence, start sequence number, data length, fragment count,
// fragment number, total length, offset; each parameter can thus be set to contradict the others.
Bytes fragment(uint8_t ch, uint16_t seq, uint16_t start, uint16_t len, uint32_t count,
               uint32_t number, uint32_t total, uint32_t offset, size_t actual,
               bool unreliable = false) {
    // Command 12 goes without the acknowledge flag, while reliable fragments are command 8 with
    // it.
    return Bytes()
        .u8(unreliable ? 12 : (8 | kAck))
        .u8(ch)
        .u16(seq)
        .u16(start)
        .u16(len)
        .u32(count)
        .u32(number)
        .u32(total)
        .u32(offset)
        .fill(actual);
}

// Each test starts with client and server already connected: cp is the client's peer for the
// server, sp the server's peer for the client.
class Malformed : public ::testing::Test {
  protected:
    HostPtr server = make_host(4), client = make_host(4);
    Net net{{server.get(), client.get()}};
    ENetPeer *cp = nullptr, *sp = nullptr;

    void SetUp() override {
        // A fatal failure here skips the test body, so the tests may use sp and cp freely.
        std::tie(cp, sp) = connect_pair(net, client.get(), server.get());
        ASSERT_NE(sp, nullptr);
    }

    // Header as the client's transport writes it to the server.
    Bytes header(int peerIdDelta = 0, int sessionDelta = 0, uint16_t flags = 0x8000) {
        // The session field has two bits, so the delta wraps: session 3 plus delta 1 gives 0,
        // which is still a different session.
        const uint32_t session = (cp->outgoingSessionID + sessionDelta) & 3;
        // Bits 0-11 carry the peer ID, bits 12-13 the session, and the top bits the flags; peer ID
        // 0 with session 1 and the default 0x8000 gives 0x9000.
        const uint32_t word =
            ((cp->outgoingPeerID + peerIdDelta) & 0x0FFF) | (session << 12) | flags;
        Bytes b;
        b.u16(word);
        // The 16-bit sent time follows only when the sent-time flag is set.
        if (flags & 0x8000) b.u16(enet_time_get() & 0xFFFF);
        return b;
    }

    // Sent from the client's own socket, so the server sees the datagram coming from the connected
    // peer's address; the five rounds let the server handle it and answer.
    void inject(const std::vector<uint8_t> &d) {
        ENetAddress to = loopback(port_of(server.get()));
        ENetBuffer buf{const_cast<uint8_t *>(d.data()), d.size()};
        ASSERT_GE(enet_socket_send(client->socket, &to, &buf, 1), 0);
        for (int i = 0; i < 5; ++i)
            net.round(1);
    }
};

TEST_F(Malformed, DroppedDatagramsLeaveTheConnectionWorking) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    // The sent-time case keeps only the two header bytes, flag set but no time. The truncated
    // connect uses peer ID 0x0FFF, the value a CONNECT carries, reached as 0x0FFF minus the real
    // ID plus the real ID. Each case from peer ID onward is complete except for the one fault its
    // name gives.
    std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x80}},
        {"sent-time flag without the time", header().v.size()
                                                ? std::vector<uint8_t>{header().v[0], header().v[1]}
                                                : std::vector<uint8_t>{}},
        {"peer ID beyond the host", header(100).cat(disconnect_cmd()).v},
        {"peer ID of a free slot", header(1).cat(disconnect_cmd()).v},
        {"wrong session", header(0, 1).cat(disconnect_cmd()).v},
        {"compressed", header(0, 0, 0x8000 | 0x4000).cat(disconnect_cmd()).v},
        {"unknown command", header().u8(13 | kAck).u8(0).u16(1).fill(40).v},
        {"command 0", header().u8(0).u8(0).u16(0).v},
        {"truncated command header", header().u8(6 | kAck).u8(0).v},
        {"truncated reliable header", header().u8(6 | kAck).u8(0).u16(1).u8(0).v},
        {"truncated connect",
         header(0x0FFF - int(cp->outgoingPeerID)).u8(2 | kAck).u8(0xFF).u16(1).fill(20).v},
        {"payload longer than the datagram", header().cat(reliable(1, 1, 2000, 10)).v},
        {"payload length 65535", header().cat(reliable(1, 1, 65535, 0)).v},
        {"reliable on a channel the peer lacks", header().cat(reliable(7, 1, 4, 4)).v},
        {"reliable far outside the window", header().cat(reliable(0, 40000, 4, 4)).v},
        {"unsequenced far ahead", header().u8(9 | 0x40).u8(0).u16(0).u16(60000).u16(4).fill(4).v},
        {"unsequenced length overrun",
         header().u8(9 | 0x40).u8(0).u16(0).u16(5).u16(500).fill(4).v},
        {"fragment count 0", header().cat(fragment(1, 1, 1, 10, 0, 0, 100, 0, 10)).v},
        {"fragment number >= count", header().cat(fragment(1, 1, 1, 10, 2, 2, 100, 0, 10)).v},
        {"fragment count too large",
         header().cat(fragment(1, 1, 1, 10, 0x200000, 0, 100, 0, 10)).v},
        {"total over the packet limit",
         header().cat(fragment(1, 1, 1, 10, 2, 0, 0x3000000, 0, 10)).v},
        {"offset past total", header().cat(fragment(1, 1, 1, 10, 2, 1, 100, 100, 10)).v},
        {"offset + length past total", header().cat(fragment(1, 1, 1, 10, 2, 1, 100, 95, 10)).v},
        {"fragment length overrun", header().cat(fragment(1, 1, 1, 900, 2, 1, 2000, 0, 10)).v},
        {"unreliable fragment offset past total",
         header().cat(fragment(1, 0, 1, 10, 2, 1, 100, 100, 10, true)).v},
        {"fragment on a missing channel", header().cat(fragment(9, 1, 1, 10, 2, 0, 100, 0, 10)).v},
        {"ack of nothing", header().u8(1).u8(0).u16(999).u16(999).u16(1).v},
        {"ack on channel 200", header().u8(1).u8(200).u16(1).u16(1).u16(1).v},
        {"ack from the future",
         header().u8(1).u8(0xFF).u16(1).u16(1).u16(uint16_t(enet_time_get() + 30000)).v},
        {"verify connect when connected", header().u8(3 | kAck).u8(0xFF).u16(2).fill(40, 0).v},
        {"throttle configure truncated", header().u8(11 | kAck).u8(0xFF).u16(3).u32(1).v},
        {"over the largest MTU", header().cat(reliable(1, 1, 5000, 5000)).v},
    };
    // A valid fragment start on channel 2 followed by fragments that contradict it.
    cases.push_back({"contradicting fragments", header()
                                                    .cat(fragment(2, 1, 1, 10, 3, 0, 30, 0, 10))
                                                    .cat(fragment(2, 2, 1, 10, 4, 1, 30, 10, 10))
                                                    .cat(fragment(2, 3, 1, 10, 3, 1, 31, 10, 10))
                                                    .cat(fragment(2, 2, 1, 10, 3, 0, 30, 0, 10))
                                                    .v});
    // Commands after a bad one in the same datagram are not applied.
    cases.push_back({"disconnect behind a bad command",
                     header().cat(reliable(1, 1, 2000, 4)).cat(disconnect_cmd()).v});

    // Cases run in order on one connection, so a case that broke it stops the loop there, and the
    // trace names that case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        inject(c.bytes);
        ASSERT_EQ(sp->state, ENET_PEER_STATE_CONNECTED);
        ASSERT_EQ(cp->state, ENET_PEER_STATE_CONNECTED);
    }
    // No case, not even the disconnect behind a bad command, may surface as a packet or an orderly
    // disconnect.
    EXPECT_EQ(net.count(server.get(), ENET_EVENT_TYPE_RECEIVE), 0u);
    EXPECT_EQ(net.count(server.get(), ENET_EVENT_TYPE_DISCONNECT), 0u);

    // The connection still carries data both ways, in order.
    for (int i = 0; i < 50; ++i) {
        // Each packet's content depends on its index, which lets the order of arrival be checked
        // below.
        ASSERT_TRUE(send_bytes(cp, 0, pattern(300, uint32_t(i)), ENET_PACKET_FLAG_RELIABLE));
        ASSERT_TRUE(send_bytes(sp, 0, pattern(3000, uint32_t(i)), ENET_PACKET_FLAG_RELIABLE));
    }
    ASSERT_TRUE(net.until([&] {
        return net.count(server.get(), ENET_EVENT_TYPE_RECEIVE) == 50 &&
               net.count(client.get(), ENET_EVENT_TYPE_RECEIVE) == 50;
    }));
    // Only the client-to-server direction is checked for content and order; the server's packets
    // are only counted.
    int i = 0;
    for (auto &e : net.of(server.get())) {
        if (e.type == ENET_EVENT_TYPE_RECEIVE) {
            EXPECT_EQ(e.bytes, pattern(300, uint32_t(i++)));
        }
    }
    // After all the injections, an orderly close still gives the server exactly one DISCONNECT.
    enet_peer_disconnect(cp, 0);
    ASSERT_TRUE(
        net.until([&] { return net.count(server.get(), ENET_EVENT_TYPE_DISCONNECT) == 1; }));
}

// A disconnect with the right peer ID and session from the peer's address is honoured: the
// checks above reject for the reasons named, not for every crafted datagram.
TEST_F(Malformed, WellFormedDisconnectFromThePeerIsAccepted) {
    // The same header and disconnect command the cases use, now with the peer's real peer ID and
    // session.
    inject(header().cat(disconnect_cmd()).v);
    ASSERT_TRUE(
        net.until([&] { return net.count(server.get(), ENET_EVENT_TYPE_DISCONNECT) == 1; }));
    // The peer went by the injected command, not by a time-out.
    EXPECT_EQ(net.count(server.get(), ENET_EVENT_TYPE_DISCONNECT_TIMEOUT), 0u);
}

// A fragmented packet with duplicated and reordered fragments is reassembled once.
TEST_F(Malformed, DuplicateAndReorderedFragmentsReassembleOnce) {
    // 25 bytes in three fragments: frag(n) has offset n*10 and length min(10, 25-offset), so
    // fragment 2 covers offset 20 with length 5; sequence numbers are 1+n, all under start
    // sequence number 1.
    std::vector<uint8_t> data(25);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = uint8_t(k * 3 + 1);
    auto frag = [&](uint32_t n) {
        const uint32_t off = n * 10, len = std::min<uint32_t>(10, 25 - off);
        Bytes f =
            Bytes().u8(8 | kAck).u8(1).u16(1 + n).u16(1).u16(len).u32(3).u32(n).u32(25).u32(off);
        f.v.insert(f.v.end(), data.begin() + off, data.begin() + off + len);
        return f;
    };
    // Fragments 2 and 0, then the same two again in reverse order; with fragment 1 missing, no
    // packet may be delivered yet.
    inject(header().cat(frag(2)).cat(frag(0)).v);
    inject(header().cat(frag(0)).cat(frag(2)).v);
    EXPECT_EQ(net.count(server.get(), ENET_EVENT_TYPE_RECEIVE), 0u);
    // Fragment 1 twice in one datagram completes the packet; the second copy must not yield a
    // second delivery.
    inject(header().cat(frag(1)).cat(frag(1)).v);
    ASSERT_TRUE(net.until([&] { return net.count(server.get(), ENET_EVENT_TYPE_RECEIVE) == 1; }));
    EXPECT_EQ(net.of(server.get()).back().bytes, data);
    EXPECT_EQ(net.of(server.get()).back().channel, 1);
    // Extra rounds give a late duplicate delivery a chance to show before the count is checked
    // again.
    for (int k = 0; k < 20; ++k)
        net.round(1);
    EXPECT_EQ(net.count(server.get(), ENET_EVENT_TYPE_RECEIVE), 1u);
}

}  // namespace

// The fuzz target's seed corpus through the same harness, in every build.
#include "enet_datagram_harness.h"

#include <dirent.h>
#include <fstream>
#include <iterator>

namespace {

// One harness runs every seed; run resets all peers and connects afresh for each seed, while
// received() adds up across all of them.
TEST(DatagramHarness, SeedCorpusRunsCleanly) {
    const char *src = getenv("KELVANE_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::string dir = std::string(src) + "/tests/fuzz/corpus/enet_datagram_fuzzer";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    enetharness::DatagramHarness harness;
    ASSERT_TRUE(harness.ok());
    int seeds = 0;
    while (dirent *e = readdir(d)) {
        // Skips the directory entries "." and ".." and any hidden file.
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
        // Reads the whole file as bytes; an empty seed only connects and services the host.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
        harness.run(bytes.data(), bytes.size());
        ++seeds;
    }
    closedir(d);
    EXPECT_GT(seeds, 0);
    // Counts RECEIVE events over all seeds, so at least ten must have delivered packets.
    EXPECT_GE(harness.received(), 10u) << "the seeds reach the delivery path";
}

}  // namespace

namespace {

// Fragmented packets that are never finished: all peers of a host together may announce only
// so much, and what a peer held comes back when it goes.
TEST(ReassemblyBudget, SharedByAllPeersAndReturnedWhenAPeerGoes) {
    // Two clients on separate hosts, so that the server holds two peers that each announce their
    // own fragmented packets.
    ASSERT_EQ(enet_initialize(), 0);
    HostPtr server = make_host(4), a = make_host(4), b = make_host(4);
    Net net{{server.get(), a.get(), b.get()}};
    auto [ap, sa] = connect_pair(net, a.get(), server.get());
    ASSERT_NE(sa, nullptr);
    const ENetAddress to = loopback(port_of(server.get()));
    ENetPeer *bp = enet_host_connect(b.get(), &to, 3, 0);
    ASSERT_NE(bp, nullptr);
    ASSERT_TRUE(net.until([&] {
        return net.count(b.get(), ENET_EVENT_TYPE_CONNECT) == 1 &&
               net.count(server.get(), ENET_EVENT_TYPE_CONNECT) == 2;
    }));
    // The server's latest event is the second CONNECT, whose peer is b's.
    ENetPeer *sb = net.of(server.get()).back().peer;
    ASSERT_NE(sb, sa);

    // The first fragment of a packet of total bytes, from client peer p on channel ch.
    auto open = [&](ENetHost *from, ENetPeer *p, uint8_t ch, uint32_t total) {
        // The header is built by hand from the client peer's IDs, as Malformed::header does, but
        // for either client.
        const uint32_t word =
            (p->outgoingPeerID & 0x0FFF) | ((p->outgoingSessionID & 3u) << 12) | 0x8000;
        Bytes d;
        d.u16(word).u16(enet_time_get() & 0xFFFF);
        // One 1000-byte fragment, number 0 at offset 0, of ceil(total/1000) fragments: 32 MiB
        // gives 33555.
        d.cat(fragment(ch, 1, 1, 1000, (total + 999) / 1000, 0, total, 0, 1000));
        ENetBuffer buf{d.v.data(), d.v.size()};
        ASSERT_GE(enet_socket_send(from->socket, &to, &buf, 1), 0);
        for (int i = 0; i < 5; ++i)
            net.round(1);
    };
    // A non-empty queue of incoming reliable commands on the server peer's channel means the first
    // fragment was accepted and is held.
    auto started = [](ENetPeer *p, uint8_t ch) {
        return !kvenet::Q(p).channels[ch].incomingReliableCommands.empty();
    };
    // 33554432 bytes.
    const uint32_t big = 32u << 20;
    open(a.get(), ap, 0, big);
    EXPECT_TRUE(started(sa, 0));
    // a's announced packet is still held, so b's equal one is refused: the budget is shared by the
    // host's peers, not given to each.
    open(b.get(), bp, 0, big);
    EXPECT_FALSE(started(sb, 0)) << "two unfinished 32 MiB packets fit the host's budget";
    // While a's packet is held, even 10000 bytes are refused.
    open(b.get(), bp, 1, 10000);
    EXPECT_TRUE(started(sb, 1)) << "a small packet no longer fits";
    // Resetting the server's peer for a must release its share, so b's 32 MiB packet on channel 2
    // is then accepted.
    enet_peer_reset(sa);
    open(b.get(), bp, 2, big);
    EXPECT_TRUE(started(sb, 2)) << "the reset peer's share did not come back";
}

}  // namespace
