// With a seeded twentieth of the datagrams dropped in both directions by the relay, every
// reliable message still arrives once and in order, and an orderly disconnect stays orderly.
#include <gtest/gtest.h>

#include "interop_fixture.h"

using namespace interop;

namespace {

const char *const kSpecs[] = {"2000:300:0:r", "2000:300:1:r", "1:200000:2:r"};

// Messages sent before the round trip is known start at a 500 ms retransmission time-out that
// doubles on every loss, and a sender checks its time-outs only when its oldest message's falls
// due. With a tenth dropped each way, one run in two waited out three straight losses of some
// early datagram (3.5 s) and one in a hundred six (31.5 s), which the default give-up rule
// ends; with a twentieth, three at most in 300 runs. Both ends also wait out any run of
// losses: giving up is the black-hole tests' subject, delivery is this one's.
constexpr uint32_t kPatientMs = 100000;
const std::string kPatient = "0:" + std::to_string(kPatientMs) + ":" + std::to_string(kPatientMs);

class Loss : public ::testing::TestWithParam<bool> {};  // param: the stock helper connects

TEST_P(Loss, ReliableMessagesSurviveFivePercentDrop) {
    const bool stock_connects = GetParam();
    OurEnd ours(stock_connects);
    ASSERT_TRUE(ours.ok());
    ours.d.timeout_min = ours.d.timeout_max = kPatientMs;
    std::vector<std::string> a;
    std::unique_ptr<testsupport::UdpRelay> relay;
    std::unique_ptr<testsupport::ChildProcess> stock;
    std::vector<std::string> work;
    for (const char *s : kSpecs) {
        Flow flow;
        ASSERT_TRUE(Flow::parse(s, &flow));
        ours.d.add_send(flow);
        ours.d.add_expect(flow);
        work.insert(work.end(), {"--send", s, "--expect", s});
    }
    work.insert(work.end(), {"--timeout", kPatient});
    if (stock_connects) {
        relay = std::make_unique<testsupport::UdpRelay>(ours.port());
        relay->set_drop(5, 1234);
        a = {"connect", "127.0.0.1", std::to_string(relay->port())};
        a.insert(a.end(), work.begin(), work.end());
        // Not "disconnect": a disconnect right after the last acknowledgement discards what our
        // end has received but not yet handed out, as the protocol does on every disconnect.
        a.insert(a.end(), {"--then", "wait"});
        stock = start_stock(a);
    } else {
        a = {"listen", "0"};
        a.insert(a.end(), work.begin(), work.end());
        a.insert(a.end(), {"--then", "wait"});
        stock = start_stock(a);
        uint16_t p = stock_port(*stock);
        ASSERT_NE(p, 0) << stock->transcript();
        relay = std::make_unique<testsupport::UdpRelay>(p);
        relay->set_drop(5, 4321);
        ASSERT_NE(ours.connect(relay->port()), nullptr);
    }

    const int n = static_cast<int>(std::size(kSpecs));
    bool done = ours.run_until(
        [&] {
            drain(*stock);
            return (ours.d.expects_done() && stock->count("expect-ok") == n) ||
                   !ours.d.expect_error().empty() || stock->count("result fail") > 0;
        },
        120000);
    ASSERT_TRUE(done) << ours.progress() << "stock:\n" << stock->transcript();
    ASSERT_EQ(ours.d.expect_error(), "");
    ASSERT_EQ(stock->count("result fail"), 0) << stock->transcript();

    // The relay really dropped datagrams both ways.
    for (auto dir : {testsupport::UdpRelay::kToTarget, testsupport::UdpRelay::kFromTarget}) {
        auto cnt = relay->count(dir);
        EXPECT_GT(cnt.datagrams - cnt.fwd_datagrams, cnt.datagrams / 40);
    }

    // A lost acknowledgement of the final DISCONNECT turns it into a time-out on the side that
    // sent it; that is the protocol, not the fault looked for here, so the close runs clean.
    relay->set_drop(0, 0);
    ASSERT_NE(ours.d.target, nullptr);
    enet_peer_disconnect(ours.d.target, 0);
    EXPECT_TRUE(ours.run_until([&] { return ours.count(ENET_EVENT_TYPE_DISCONNECT) > 0; }, 20000));
    EXPECT_TRUE(stock->saw("result ok", 20000)) << stock->transcript();
    EXPECT_EQ(ours.count(ENET_EVENT_TYPE_DISCONNECT_TIMEOUT), 0);
}

INSTANTIATE_TEST_SUITE_P(Interop, Loss, ::testing::Values(true, false), [](const auto &info) {
    return std::string(info.param ? "stock_connects" : "we_connect");
});

}  // namespace
