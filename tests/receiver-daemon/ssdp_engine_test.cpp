// The discovery engine on loopback and veth links, in a private network namespace. Searchers bind
// a specific loopback address at port 1901, so that the engine's answers to that port reach them
// rather than the engine's own socket on the any-address.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
#include "self_counts.h"
#include "ssdp.h"
#include "udp_peer.h"

using testsupport::Datagram;
using testsupport::UdpPeer;

namespace {

constexpr const char *kGroup = "239.255.255.250";

std::string search(const std::string &st) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
           "2\r\n"
           "ST: " +
           st + "\r\n\r\n";
}

const std::string kAnswer =
    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nST: kelvane:recv\r\n"
    "LOCATION: http://loc/r\r\nUSN: uuid:1234\r\nKELVANE-NAME: Living-Room\r\n"
    "KELVANE-SECURITY: none\r\n\r\n";

struct Seen {
    int notify = 0;
    int response = 0;
    int network = 0;
    std::string ip;
    int port = 0;
    std::string name;
};

class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        ssdp_ = std::make_unique<SSDP_t>();
        ssdp_init(ssdp_.get(), on_notify, on_response);
        ssdp_->user = &seen_;
        ssdp_register_net_change_callback(ssdp_.get(), on_network);
    }
    void TearDown() override { ssdp_cleanup(ssdp_.get()); }

    void advertise() {
        ssdp_advertise(ssdp_.get(), 0, "kelvane:recv", "http://loc/r", "uuid:1234", "Living-Room",
                       "none");
    }
    // Steps the engine for ms milliseconds.
    void pump(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            ssdp_handle(ssdp_.get());
    }
    // Steps the engine until cond holds (true) or timeout_ms passed.
    bool step_until(const std::function<bool()> &cond, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!cond() && std::chrono::steady_clock::now() < end)
            ssdp_handle(ssdp_.get());
        return cond();
    }
    // Steps the engine until the peer has a datagram (true) or timeout_ms passed.
    bool pump_for(UdpPeer &peer, Datagram *d, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            ssdp_handle(ssdp_.get());
            if (peer.receive(d, 0)) return true;
        }
        return false;
    }

    static void on_notify(SSDP_t *s, void *arg) { record(s, arg, &Seen::notify); }
    static void on_response(SSDP_t *s, void *arg) { record(s, arg, &Seen::response); }
    static void on_network(SSDP_t *s, void *arg) {
        auto *seen = static_cast<Seen *>(s->user);
        if (arg == nullptr) ++seen->network;
    }
    static void record(SSDP_t *s, void *arg, int Seen::*count) {
        auto *seen = static_cast<Seen *>(s->user);
        auto *o = static_cast<SSDP_Options_t *>(arg);
        // The engine hears its own announcements on loopback; count the test's peers only.
        if (std::string(o->ip) == "127.0.0.1") return;
        ++(seen->*count);
        seen->ip = o->ip;
        seen->port = o->port;
        seen->name = o->name;
    }

    std::unique_ptr<SSDP_t> ssdp_;
    Seen seen_;
};

TEST_F(Engine, AnnouncesToTheGroup) {
    UdpPeer listener(kGroup, 1900);
    ASSERT_TRUE(listener.join(kGroup, "127.0.0.1"));
    advertise();
    Datagram d;
    ASSERT_TRUE(listener.receive_starting("NOTIFY", &d, 1000));
    EXPECT_EQ(d.text,
              "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=100\r\n"
              "LOCATION: http://loc/r\r\nNT: kelvane:recv\r\nNTS: ssdp:alive\r\n"
              "SERVER: Dummy/1.0 UPnP/1.1 KelVane-SSDP/1.0\r\nUSN: uuid:1234\r\n"
              "KELVANE-NAME: Living-Room\r\nKELVANE-SECURITY: none\r\n\r\n");
    EXPECT_EQ(d.from, "127.0.0.1");
}

TEST_F(Engine, AnswersSearchesForItsServiceFromPort1901ToPort1901) {
    UdpPeer searcher("127.0.0.2", 1901);
    ASSERT_TRUE(searcher.bound());
    ASSERT_TRUE(searcher.join(kGroup, "127.0.0.1"));
    UdpPeer other_port("127.0.0.2", 0);  // searches from another port are answered at 1901 too
    other_port.join(kGroup, "127.0.0.1");
    advertise();
    pump(20);
    searcher.drain();

    struct Case {
        std::string st;
        UdpPeer *from;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"kelvane:recv", &searcher, true},     {"ssdp:all", &searcher, true},
        {"KELVANE:RECV", &searcher, true},     {"kelvane:recv", &other_port, true},
        {"upnp:rootdevice", &searcher, false}, {"ssdp:alive", &searcher, false},
        {"kelvane:recv2", &searcher, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.st);
        ASSERT_TRUE(c.from->send(kGroup, 1900, search(c.st)));
        Datagram d;
        const bool got = pump_for(searcher, &d, c.answered ? 1000 : 200);
        ASSERT_EQ(got, c.answered) << d.text;
        if (!got) continue;
        EXPECT_EQ(d.text, kAnswer);  // ST is the advertised service, also for ssdp:all
        EXPECT_EQ(d.port, 1901);
        EXPECT_FALSE(pump_for(searcher, &d, 50)) << "one answer per search";
    }
}

TEST_F(Engine, BeforeAnyAnnouncementOnlySearchesForAllAreAnswered) {
    UdpPeer searcher("127.0.0.2", 1901);
    searcher.join(kGroup, "127.0.0.1");
    Datagram d;
    searcher.send(kGroup, 1900, search("kelvane:recv"));
    EXPECT_FALSE(pump_for(searcher, &d, 200));
    searcher.send(kGroup, 1900, search("ssdp:all"));
    ASSERT_TRUE(pump_for(searcher, &d, 1000));
    EXPECT_EQ(d.text,
              "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nST:  \r\nLOCATION:  \r\nUSN:  \r\n"
              "KELVANE-NAME: \r\nKELVANE-SECURITY: \r\n\r\n");
}

TEST_F(Engine, SearchOnTheUnicastPortIsAnsweredToItsOwnSender) {
    UdpPeer earlier("127.0.0.2", 1901);
    earlier.join(kGroup, "127.0.0.1");
    UdpPeer direct("127.0.0.3", 1901);
    advertise();
    earlier.send(kGroup, 1900, search("ssdp:all"));
    Datagram d;
    ASSERT_TRUE(pump_for(earlier, &d, 1000));
    direct.send("127.0.0.1", 1901, search("ssdp:all"));
    ASSERT_TRUE(pump_for(direct, &d, 1000));
    EXPECT_EQ(d.text, kAnswer);
    EXPECT_FALSE(pump_for(earlier, &d, 100)) << "not to an earlier multicast sender";
}

TEST_F(Engine, AnnouncementsAndResponsesReachTheCallbacks) {
    UdpPeer peer("127.0.0.2", 0);
    peer.join(kGroup, "127.0.0.1");
    peer.send(
        kGroup, 1900,
        "NOTIFY * HTTP/1.1\r\nNT: kelvane:recv\r\nNTS: ssdp:alive\r\nKELVANE-NAME: Den\r\n\r\n");
    pump(100);
    EXPECT_EQ(seen_.notify, 1);
    EXPECT_EQ(seen_.ip, "127.0.0.2");
    EXPECT_EQ(seen_.port, peer.port());
    EXPECT_EQ(seen_.name, "Den");
    peer.send("127.0.0.1", 1901, "HTTP/1.1 200 OK\r\nST: kelvane:recv\r\n\r\n");
    pump(100);
    EXPECT_EQ(seen_.response, 1);
    EXPECT_EQ(seen_.notify, 1);
}

TEST_F(Engine, NewAdapterRebuildsTheChannelsOnce) {
    EXPECT_EQ(ssdp_handle(ssdp_.get()), 2);  // idle
    testsupport::PeerNamespace far("vE1", "10.8.1.1", "vF1", "10.8.1.2");
    ASSERT_TRUE(far.ok());
    // Checks come about every three seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (seen_.network == 0 && std::chrono::steady_clock::now() < end)
        ssdp_handle(ssdp_.get());
    ASSERT_EQ(seen_.network, 1);
    pump(500);
    EXPECT_EQ(seen_.network, 1);

    // The rebuilt engine answers on the new link.
    advertise();
    auto searcher = far.make_peer("10.8.1.2", 1901);
    ASSERT_TRUE(searcher && searcher->join(kGroup, "10.8.1.2"));
    searcher->send(kGroup, 1900, search("kelvane:recv"));
    Datagram d;
    ASSERT_TRUE(pump_for(*searcher, &d, 1000));
    EXPECT_EQ(d.text, kAnswer);
    EXPECT_EQ(d.from, "10.8.1.1");
}

// A step that finds a datagram waiting still makes the adapter check that is due.
TEST_F(Engine, DueAdapterCheckIsMadeWhenADatagramIsWaiting) {
    UdpPeer peer("127.0.0.3", 0);
    ASSERT_TRUE(peer.join(kGroup, "127.0.0.1"));
    ASSERT_TRUE(peer.send(kGroup, 1900, "NOTIFY * HTTP/1.1\r\nKELVANE-NAME: Other\r\n\r\n"));
    pollfd waiting{ssdp_->sockets[0].fd, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 2000), 1);
    const int32_t due = ssdp_->last_monitor_handle - 10;
    ssdp_->last_monitor_handle = due;
    EXPECT_EQ(ssdp_handle(ssdp_.get()), 0);
    EXPECT_EQ(seen_.notify, 1);
    EXPECT_NE(ssdp_->last_monitor_handle, due);
}

// What anyone on the network may send: every datagram is dropped or parsed within bounds, and
// the engine goes on answering.
TEST_F(Engine, HostileDatagramsLeaveItAnswering) {
    UdpPeer hostile("127.0.0.3", 0);
    hostile.join(kGroup, "127.0.0.1");
    std::string binary;
    for (int i = 0; i < 1400; ++i)
        binary.push_back(static_cast<char>((i * 37 + 11) & 0xff));
    std::string lines = "M-SEARCH * HTTP/1.1\r\n";
    while (lines.size() < 1400)
        lines += "ST:x\r\n";
    const std::vector<std::string> datagrams = {
        "M-SEARCH * HT",
        std::string(65000, 'M'),
        binary,
        std::string(1400, '\0'),
        "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nX: y\r\nHTTP/1.1 200 OK\r\n\r\n",
        "M-SEARCH * HTTP/1.1\nST kelvane:recv\n\n",
        lines,
        "",
    };
    advertise();
    for (const std::string &d : datagrams) {
        hostile.send(kGroup, 1900, d);
        hostile.send("127.0.0.1", 1901, d);
    }
    pump(200);
    UdpPeer searcher("127.0.0.2", 1901);
    searcher.join(kGroup, "127.0.0.1");
    searcher.send(kGroup, 1900, search("kelvane:recv"));
    Datagram d;
    ASSERT_TRUE(pump_for(searcher, &d, 1000));
    EXPECT_EQ(d.text, kAnswer);
}

// A flood of searches from one address gets a bounded number of answers, and another searcher
// (which repeats its search, as searchers do) is still answered while it lasts and after it.
TEST_F(Engine, SearchFloodIsAnsweredBoundedly) {
#if defined(__SANITIZE_THREAD__)
    // Instrumented, the engine drains far slower than a flood fills its socket, so the kernel
    // drops the other searcher's datagrams too; the uninstrumented stages run this.
    GTEST_SKIP() << "flood rates are not meaningful under ThreadSanitizer";
#endif
    advertise();
    UdpPeer flood_target("127.0.0.3", 1901);  // where answers to the flood go
    std::atomic<bool> flooding{true};
    std::atomic<bool> answered_during{false};
    std::atomic<int> sent{0};
    std::thread flooder([&] {
        UdpPeer flooder("127.0.0.3", 0);
        flooder.join(kGroup, "127.0.0.1");
        const std::string m = search("ssdp:all");
        // At least two seconds, and on a slow machine until the other searcher got through.
        const auto start = std::chrono::steady_clock::now();
        int n = 0;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now > start + std::chrono::seconds(60)) break;
            if (now > start + std::chrono::seconds(2) && answered_during) break;
            flooder.send(kGroup, 1900, m);
            sent = ++n;
        }
        flooding = false;
    });
    UdpPeer searcher("127.0.0.2", 1901);
    searcher.join(kGroup, "127.0.0.1");
    const auto start = std::chrono::steady_clock::now();
    int answered = 0;
    Datagram d;
    // One search every 300 ms keeps the searcher well within its own answers per second.
    auto search_paced = [&] {
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        searcher.send(kGroup, 1900, search("kelvane:recv"));
        const bool got = pump_for(searcher, &d, 300);
        while (std::chrono::steady_clock::now() < next)
            ssdp_handle(ssdp_.get());
        return got;
    };
    while (flooding) {
        if (search_paced()) {
            ++answered;
            answered_during = true;
        }
    }
    flooder.join();
    pump(300);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int flood_answers = 0;
    while (flood_target.receive(&d, 0))
        ++flood_answers;
    EXPECT_GT(sent.load(), 1000);
    EXPECT_GT(answered, 0) << "the other searcher is answered during the flood";
    EXPECT_GT(flood_answers, 0);
    EXPECT_LE(flood_answers, SSDP_ANSWERS_PER_SECOND * (static_cast<int>(seconds) + 2));
    searcher.drain();
    bool after = false;
    for (int i = 0; i < 10 && !after; ++i)
        after = search_paced();
    EXPECT_TRUE(after) << "and after it";
}

// Searches from more addresses than the per-searcher table holds, each within its own limit, are
// answered within one budget for all searchers together.
TEST_F(Engine, SearchesFromManyAddressesShareOneBudget) {
    advertise();
    std::vector<std::unique_ptr<UdpPeer>> searchers;
    for (int i = 1; i <= 2 * SSDP_ANSWER_SLOTS; ++i) {
        searchers.push_back(std::make_unique<UdpPeer>("127.0.1." + std::to_string(i), 1901));
        ASSERT_TRUE(searchers.back()->bound());
    }
    pump(20);
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < SSDP_ANSWERS_PER_SECOND; ++round) {
        for (auto &s : searchers)
            s->send(kGroup, 1900, search("ssdp:all"));
        pump(30);
    }
    pump(300);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int answers = 0;
    Datagram d;
    for (auto &s : searchers)
        while (s->receive(&d, 0))
            ++answers;
    EXPECT_GT(answers, 0);
    EXPECT_LE(answers, SSDP_ANSWERS_PER_SECOND_ALL * (static_cast<int>(seconds) + 2))
        << "in " << seconds << " s";
}

// A link deleted and made again at once, with the same addresses, gets new interface indexes: the
// engine rebuilds its channels, and announces and answers on the new link.
TEST_F(Engine, LinkMadeAgainAtOnceIsRebuilt) {
    testsupport::PeerNamespace far("vE3", "10.8.3.1", "vF3", "10.8.3.2");
    ASSERT_TRUE(far.ok());
    ASSERT_TRUE(step_until([&] { return seen_.network == 1; }, 8000));
    advertise();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto peer = far.make_peer(kGroup, 1900);
        auto searcher = far.make_peer("10.8.3.2", 1901);
        ASSERT_TRUE(peer && peer->join(kGroup, "10.8.3.2"));
        ASSERT_TRUE(searcher);
        advertise();
        Datagram d;
        ASSERT_TRUE(peer->receive_starting("NOTIFY", &d, 1000));
        EXPECT_EQ(d.from, "10.8.3.1");
        searcher->send(kGroup, 1900, search("kelvane:recv"));
        ASSERT_TRUE(pump_for(*searcher, &d, 1000));
        EXPECT_EQ(d.text, kAnswer);
        if (round == 1) break;
        ASSERT_TRUE(far.relink());
        ASSERT_TRUE(step_until([&] { return seen_.network == 2; }, 8000))
            << "the link made again is a network change";
    }
}

// A link that appears while the adapter query fails (no descriptor left for it) is picked up by
// the first check that succeeds again.
TEST_F(Engine, LinkThatAppearsWhileTheAdapterQueryFailsIsPickedUp) {
    advertise();
    ssdp_->last_monitor_handle -= 10;  // the next step checks
    pump(100);
    ASSERT_EQ(seen_.network, 0);
    testsupport::PeerNamespace far("vE4", "10.8.4.1", "vF4", "10.8.4.2");
    ASSERT_TRUE(far.ok());
    {
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit none = saved;
        none.rlim_cur = 0;  // sockets already open go on working
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        ssdp_->last_monitor_handle -= 10;
        pump(100);
        const int failing = ssdp_->monitor_failing;
        setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_EQ(failing, 1);
    }
    ASSERT_TRUE(step_until([&] { return seen_.network == 1; }, 8000));
    auto searcher = far.make_peer("10.8.4.2", 1901);
    ASSERT_TRUE(searcher && searcher->join(kGroup, "10.8.4.2"));
    searcher->send(kGroup, 1900, search("kelvane:recv"));
    Datagram d;
    ASSERT_TRUE(pump_for(*searcher, &d, 1000));
    EXPECT_EQ(d.from, "10.8.4.1");
}

}  // namespace

namespace {

using testsupport::open_descriptors;

// With port 1901 held by a socket that allows no sharing, the engine runs without its unicast
// channel, and its end closes every socket it opened, each once.
TEST(EngineStart, PortTakenLeavesNoSocketBehind) {
    const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1901);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    const int before = open_descriptors();
    for (int round = 0; round < 3; ++round) {
        auto ssdp = std::make_unique<SSDP_t>();
        ssdp_init(ssdp.get(), nullptr, nullptr);
        EXPECT_NE(ssdp->sockets[0].fd, CHANNEL_NO_SOCKET);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(ssdp_handle(ssdp.get()), 2);
        ssdp_cleanup(ssdp.get());
        EXPECT_EQ(ssdp->sockets[0].fd, CHANNEL_NO_SOCKET);
        EXPECT_EQ(ssdp->sockets[1].fd, CHANNEL_NO_SOCKET);
        EXPECT_EQ(open_descriptors(), before);
    }
    // The holder is still the one it was: nobody closed it by mistake.
    EXPECT_EQ(fcntl(holder, F_GETFD), FD_CLOEXEC);
    close(holder);
}

}  // namespace
