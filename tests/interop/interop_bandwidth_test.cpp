// A bandwidth-limited link between our transport and Debian's stock ENet, with the tighter limit
// on either end: every reliable message still arrives in order, our reliable data in flight stays
// within the window the limit gives, and our packet throttle comes down to the limit.
#include <gtest/gtest.h>

#include <algorithm>

#include "interop_fixture.h"

using namespace interop;

namespace {

struct Case {
    const char *name;
    bool stock_connects;  // else we connect to the stock helper
    uint32_t ours_in, ours_out, stock_in, stock_out;
    uint32_t window;  // of our peer: 4096 bytes per 64 KiB/s of the tighter limit, at least 4096
};

const Case kCases[] = {
    // Our host's own limit, the stock one unlimited: the host-wide share of the throttle.
    {"ours_limited_stock_connects", true, 32768, 32768, 0, 0, 4096},
    // Both limited, the stock host's incoming limit the tighter, announced to us: the per-peer
    // throttle limit.
    {"stock_limited_we_connect", false, 0, 262144, 131072, 0, 8192},
};

// Fragmented reliable messages, one large one, and more unsequenced data than the limit lets
// through in the time it takes to queue.
const char *const kFlows[] = {"40:3000:1:r", "1:65536:2:r", "3000:1000:0:u"};

class Bandwidth : public ::testing::TestWithParam<Case> {};

TEST_P(Bandwidth, ReliableDataWithinTheWindowAndThrottleAtTheLimit) {
    const Case &c = GetParam();
    OurEnd ours(c.stock_connects);
    ASSERT_TRUE(ours.ok());
    enet_host_bandwidth_limit(ours.d.host, c.ours_in, c.ours_out);
    std::vector<std::string> args;
    for (const char *s : kFlows) {
        Flow flow;
        ASSERT_TRUE(Flow::parse(s, &flow));
        ours.d.add_send(flow);
        ours.d.add_expect(flow);
        args.insert(args.end(), {"--send", s, "--expect", s});
    }
    args.insert(args.end(),
                {"--bandwidth", std::to_string(c.stock_in) + ":" + std::to_string(c.stock_out),
                 "--then", "wait"});
    std::unique_ptr<testsupport::ChildProcess> stock;
    if (c.stock_connects) {
        std::vector<std::string> a{"connect", "127.0.0.1", std::to_string(ours.port())};
        a.insert(a.end(), args.begin(), args.end());
        stock = start_stock(a);
    } else {
        std::vector<std::string> a{"listen", "0"};
        a.insert(a.end(), args.begin(), args.end());
        stock = start_stock(a);
        const uint16_t port = stock_port(*stock);
        ASSERT_NE(port, 0) << stock->transcript();
        ASSERT_NE(ours.connect(port), nullptr);
    }

    uint32_t window = 0, most_in_flight = 0,
             lowest_throttle_limit = ENET_PEER_PACKET_THROTTLE_SCALE;
    auto sample = [&] {
        if (ENetPeer *p = ours.d.target) {
            window = p->windowSize;
            most_in_flight = std::max(most_in_flight, p->reliableDataInTransit);
            lowest_throttle_limit = std::min(lowest_throttle_limit, p->packetThrottleLimit);
        }
    };
    const int n = static_cast<int>(std::size(kFlows));
    const bool done = ours.run_until(
        [&] {
            drain(*stock);
            sample();
            return (ours.d.expects_done() && ours.d.sends_queued() &&
                    stock->count("expect-ok") == n) ||
                   !ours.d.expect_error().empty() || stock->count("result fail") > 0;
        },
        60000);
    ASSERT_TRUE(done) << ours.progress() << "stock:\n" << stock->transcript();
    EXPECT_EQ(ours.d.expect_error(), "");
    EXPECT_EQ(stock->count("result fail"), 0) << stock->transcript();

    // The throttle looks at the traffic of each second that has passed.
    ours.run_until(
        [&] {
            sample();
            return lowest_throttle_limit < uint32_t(ENET_PEER_PACKET_THROTTLE_SCALE);
        },
        2500);

    EXPECT_EQ(window, c.window);
    EXPECT_GT(most_in_flight, 0u);
    EXPECT_LE(most_in_flight, c.window) << "reliable data in flight beyond the window";
    EXPECT_LT(lowest_throttle_limit, uint32_t(ENET_PEER_PACKET_THROTTLE_SCALE))
        << "the throttle never came down to the limit";

    ASSERT_NE(ours.d.target, nullptr);
    enet_peer_disconnect(ours.d.target, 0);
    EXPECT_TRUE(ours.run_until([&] { return ours.count(ENET_EVENT_TYPE_DISCONNECT) > 0; }, 10000));
    EXPECT_TRUE(stock->saw("result ok", 10000)) << stock->transcript();
}

INSTANTIATE_TEST_SUITE_P(Interop, Bandwidth, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
