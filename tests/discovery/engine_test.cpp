// The add-on's discovery engine and channels, without Node, in a private network namespace:
// network start and its failures, the adapter check, the dispatch of every ready channel in one
// step, answers to searches, and network changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
#include "discovery-ssdp.h"
#include "self_counts.h"
#include "udp_peer.h"

namespace {

using discovery::SSDP_Options_t;
using discovery::SSDP_t;
using testsupport::Datagram;
using testsupport::UdpPeer;

// The multicast group the tests send searches and notifications to, always on port 1900; answers
// the engine sends are read on a peer bound to port 1901.
constexpr const char *kGroup = "239.255.255.250";

using testsupport::open_descriptors;

// Callbacks record into this through the engine's user pointer, so a test sees which callbacks
// ran, in what order, and with which user value each was handed.
struct Heard {
    std::vector<std::string> order;  // "notify:<name>", "response:<name>", "network"
    // The user field of each callback's argument; tests expect &heard_ here, so the engine must
    // pass its own user value through to every callback.
    std::vector<void *> users;
};

// Valid only after SetUp has pointed the engine's user at the fixture's Heard.
Heard *heard_of(SSDP_t *s) {
    return static_cast<Heard *>(s->user);
}
void on_notify(SSDP_t *s, void *arg) {
    auto *r = static_cast<SSDP_Options_t *>(arg);
    heard_of(s)->order.push_back(std::string("notify:") + r->name);
    heard_of(s)->users.push_back(r->user);
}
void on_response(SSDP_t *s, void *arg) {
    auto *r = static_cast<SSDP_Options_t *>(arg);
    heard_of(s)->order.push_back(std::string("response:") + r->name);
    heard_of(s)->users.push_back(r->user);
}
// Records no name: a network change is identified only by its tag.
void on_network(SSDP_t *s, void *arg) {
    heard_of(s)->order.push_back("network");
    heard_of(s)->users.push_back(static_cast<SSDP_Options_t *>(arg)->user);
}

// Each test gets a fresh engine that is prepared but not started; user is set before start() so
// the first callback can already find heard_.
class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_ = std::make_unique<SSDP_t>();
        discovery::ssdp_prepare(engine_.get());
        engine_->user = &heard_;
    }
    // Only a started engine is cleaned up here. The failed-start test has already run the cleanup
    // itself, so this second cleanup must close nothing.
    void TearDown() override {
        if (started_) discovery::internal_ssdp_net_cleanup(engine_.get());
    }
    // started_ is set before ssdp_init so a start that fails is still cleaned up. The network
    // callback is registered whatever init returned, and init's result (0 or 1) is returned
    // unchanged.
    int start() {
        started_ = true;
        const int r = discovery::ssdp_init(engine_.get(), on_notify, on_response);
        discovery::ssdp_register_net_change_callback(engine_.get(), on_network);
        return r;
    }
    std::unique_ptr<SSDP_t> engine_;
    Heard heard_;
    bool started_ = false;
};

// A socket that holds a port without address reuse, so that the engine cannot bind it.
int hold_port(int port) {
    // The zeroed address binds every local address; -1 means the port was already in use, and the
    // test then cannot proceed.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(Engine, FailedNetworkStartLeavesNothingOpenAndClosesNothingTwice) {
    // Both ports are held in turn, so each of the engine's two bind failures is tried.
    for (int port : {1901, 1900}) {
        SCOPED_TRACE(port);
        const int holder = hold_port(port);
        ASSERT_GE(holder, 0);
        // Counted with the holder already open, so after a failed start the count must be
        // unchanged: nothing opened, nothing left behind.
        const int before = open_descriptors();
        EXPECT_EQ(start(), 1);
        EXPECT_EQ(open_descriptors(), before);
        // A descriptor handed out after the failure survives the engine's stop.
        const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // other may have reused a descriptor number the failed start released; if the cleanup
        // closed that number again, the fcntl below would return -1.
        discovery::internal_ssdp_net_cleanup(engine_.get());
        EXPECT_NE(fcntl(other, F_GETFD), -1);
        close(other);
        close(holder);
    }
}

TEST_F(Engine, FirstStepChecksTheAdaptersAtOnce) {
    ASSERT_EQ(start(), 0);
    // Zero until the first step: the adapters must be checked in that step, not only after a
    // monitoring interval has passed.
    EXPECT_EQ(engine_->last_monitor_handle, 0);
    EXPECT_EQ(discovery::ssdp_handle(engine_.get()), 0);
    EXPECT_NE(engine_->last_monitor_handle, 0);
}

TEST_F(Engine, OneStepHandlesBothChannelsMulticastFirst) {
    ASSERT_EQ(start(), 0);
    uint64_t stats[2] = {0, 0};
    // The engine adds the bytes received on its second channel to stats[1], so it must equal the
    // response's length.
    engine_->sockets[1].stats = stats;
    UdpPeer peer("127.0.0.3", 0);
    ASSERT_TRUE(peer.bound());
    const std::string response = "HTTP/1.1 200 OK\r\nKELVANE-NAME: B\r\n\r\n";
    // The response is sent before the notify, yet the expected order is notify first: one dispatch
    // handles the multicast channel before the unicast one, regardless of arrival order.
    ASSERT_TRUE(peer.send("127.0.0.1", 1901, response));
    ASSERT_TRUE(peer.send(kGroup, 1900, "NOTIFY * HTTP/1.1\r\nKELVANE-NAME: A\r\n\r\n"));
    // Gives both datagrams time to queue, so the single dispatch below finds both channels ready.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(discovery::channel_wait_dispatch(engine_->sockets), 0);
    EXPECT_EQ(heard_.order, (std::vector<std::string>{"notify:A", "response:B"}));
    EXPECT_EQ(heard_.users, (std::vector<void *>{&heard_, &heard_}));
    EXPECT_EQ(stats[1], response.size());
}

TEST_F(Engine, SearchesForTheServiceAreAnsweredBoundedPerSearcher) {
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(discovery::ssdp_advertise(engine_.get(), "kelvane:test", "http://Loc", "uuid:X",
                                        "Name", "none"),
              0);
    UdpPeer answers("127.0.0.2", 1901);
    UdpPeer asker("127.0.0.2", 0);
    ASSERT_TRUE(answers.bound() && asker.bound());
    const std::string search =
        "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: kelvane:test\r\n\r\n";
    // Sent within one second: only the first ten are answered.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(asker.send(kGroup, 1900, search));
        // Stepping right after each send keeps all twenty searches inside one second, the period
        // the per-searcher bound counts over.
        discovery::ssdp_handle(engine_.get());
    }
    // Extra steps let the engine send any answers it still holds.
    for (int i = 0; i < 40; ++i)
        discovery::ssdp_handle(engine_.get());
    int count = 0;
    Datagram d;
    // Stops once no answer arrives within 100 ms.
    while (answers.receive(&d, 100)) {
        ++count;
        EXPECT_EQ(d.port, 1901);
        EXPECT_EQ(testsupport::ssdp_header(d.text, "ST"), "kelvane:test");
        EXPECT_EQ(testsupport::ssdp_header(d.text, "LOCATION"), "http://Loc");
    }
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 10);
}

// Search and advertise come from another thread than the one stepping the engine, while searches
// arrive and are answered with the values being replaced: every answer and announcement carries
// the values of one and the same advertisement, and the searches go out.
TEST_F(Engine, SendsFromAnotherThreadWhileStepping) {
    ASSERT_EQ(start(), 0);
    UdpPeer answers("127.0.0.2", 1901);
    UdpPeer asker("127.0.0.2", 0);
    UdpPeer group(kGroup, 1900);
    ASSERT_TRUE(answers.bound() && asker.bound());
    ASSERT_TRUE(group.join(kGroup, "127.0.0.1"));
    std::atomic<bool> stepping{true};
    std::thread poll([&] {
        while (stepping)
            discovery::ssdp_handle(engine_.get());
    });
    std::vector<std::string> heard_on_group;  // taken as it comes, so that none is dropped
    std::atomic<bool> listening{true};
    std::thread listener([&] {
        Datagram g;
        while (listening)
            if (group.receive(&g, 20)) heard_on_group.push_back(g.text);
    });
    // Each round replaces the advertisement, sends one search of the engine's own, and sends one
    // ssdp:all search for the polling thread to answer.
    constexpr int kRounds = 200;
    const std::string search = "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n";
    for (int i = 0; i < kRounds; ++i) {
        const std::string n = std::to_string(i);
        discovery::ssdp_advertise(engine_.get(), "kelvane:test", ("http://l/" + n).c_str(),
                                  ("uuid:" + n).c_str(), ("Name-" + n).c_str(), "none");
        discovery::ssdp_search(engine_.get(), "kelvane:recv");
        asker.send(kGroup, 1900, search);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Lets the last sends arrive before both threads stop; the listener stops after the poller so
    // it can still hear the final sends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stepping = false;
    poll.join();
    listening = false;
    listener.join();

    // The values of one advertisement: Name-<i>, http://l/<i>, uuid:<i>.
    auto one_advertisement = [&](const std::string &text) {
        const std::string name = testsupport::ssdp_header(text, "KELVANE-NAME");
        // Checks that the name starts with "Name-"; a failing ASSERT here leaves only this lambda.
        // substr(5) then takes the round number that follows.
        ASSERT_EQ(name.rfind("Name-", 0), 0u) << text;
        const std::string n = name.substr(5);
        EXPECT_LT(std::stoi(n), kRounds);
        EXPECT_EQ(testsupport::ssdp_header(text, "LOCATION"), "http://l/" + n);
        EXPECT_EQ(testsupport::ssdp_header(text, "USN"), "uuid:" + n);
    };
    int answered = 0;
    Datagram d;
    // Waits up to 500 ms for the first answer, then only drains what is already queued.
    while (answers.receive(&d, answered ? 0 : 500)) {
        SCOPED_TRACE(d.text);
        one_advertisement(d.text);
        ++answered;
    }
    EXPECT_GE(answered, 1);
    int notifies = 0, searches = 0;
    for (const std::string &text : heard_on_group) {
        if (text.rfind("NOTIFY", 0) == 0) {
            SCOPED_TRACE(text);
            one_advertisement(text);
            ++notifies;
        } else if (text.rfind("M-SEARCH", 0) == 0 &&
                   testsupport::ssdp_header(text, "ST") == "kelvane:recv") {
            ++searches;
        }
    }
    // Exact counts: each advertise must produce exactly one NOTIFY and each ssdp_search exactly
    // one M-SEARCH for kelvane:recv, none lost to the concurrent stepping.
    EXPECT_EQ(notifies, kRounds);
    EXPECT_EQ(searches, kRounds);
}

// Junk queued before a real datagram does not hide it: one step drains each ready channel, up to
// its bound, and the rest waits for the next steps.
TEST_F(Engine, OneStepDrainsEachReadyChannelWithinItsBound) {
    ASSERT_EQ(start(), 0);
    UdpPeer junk("127.0.0.3", 0);
    ASSERT_TRUE(junk.bound());
    // kDrainPerStep - 1 junk datagrams plus the real one fill exactly one step's bound, so the
    // real one is reached in the first dispatch; forged lines raise no callback.
    for (int i = 0; i < discovery::kDrainPerStep - 1; ++i)
        ASSERT_TRUE(junk.send("127.0.0.1", 1901, "HTTP/1.0 forged\r\n\r\n"));
    ASSERT_TRUE(junk.send("127.0.0.1", 1901, "HTTP/1.1 200 OK\r\nKELVANE-NAME: Real\r\n\r\n"));
    EXPECT_GT(discovery::channel_wait_dispatch(engine_->sockets), 0);
    EXPECT_EQ(heard_.order, std::vector<std::string>{"response:Real"});

    // Twice the bound, all valid: with a bound of N, the first dispatch brings the count to 1 + N
    // and the next to 1 + 2N.
    for (int i = 0; i < 2 * discovery::kDrainPerStep; ++i)
        ASSERT_TRUE(junk.send("127.0.0.1", 1901, "HTTP/1.1 200 OK\r\nKELVANE-NAME: J\r\n\r\n"));
    EXPECT_GT(discovery::channel_wait_dispatch(engine_->sockets), 0);
    EXPECT_EQ(heard_.order.size(), 1u + discovery::kDrainPerStep);
    EXPECT_GT(discovery::channel_wait_dispatch(engine_->sockets), 0);
    EXPECT_EQ(heard_.order.size(), 1u + 2 * discovery::kDrainPerStep);
}

TEST_F(Engine, NewAdapterAddressIsOneNetworkChange) {
    ASSERT_EQ(start(), 0);
    // The adapters are taken as a baseline here, so the change below is seen as new.
    discovery::ssdp_handle(engine_.get());  // takes the current adapters
    int st = -1;
    // Adding the pair, the address and bringing the link up are separate changes, yet exactly one
    // "network" callback is expected for all of them.
    testsupport::command_output(
        "ip link add ve0 type veth peer name ve1 && ip addr add 10.9.3.1/24 dev ve0 && "
        "ip link set ve0 up",
        &st);
    ASSERT_EQ(st, 0);
    // Steps for up to 8 s so the adapter check has time to notice the change.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < end)
        discovery::ssdp_handle(engine_.get());
    EXPECT_EQ(heard_.order, std::vector<std::string>{"network"});
    EXPECT_EQ(heard_.users, std::vector<void *>{&heard_});
    // Deleting ve0 also removes its peer ve1.
    testsupport::command_output("ip link del ve0", &st);
}

}  // namespace
