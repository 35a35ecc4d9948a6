// Our transport and Debian's stock ENet exchange messages in both directions, with either side
// connecting and either side closing the connection in order.
#include <gtest/gtest.h>

#include "interop_fixture.h"

using namespace interop;

namespace {

struct Case {
    const char *name;
    bool stock_connects;  // else we connect to the stock helper
    std::vector<const char *> specs;
};

// Both ends send every flow and expect every flow from the other.
const Case kCases[] = {
    // All three sub-channels, reliable and unsequenced side by side; the unsequenced ones are
    // queued first, before reliable traffic can lower the sender's throttle.
    {"channels_stock_connects",
     true,
     {"150:700:0:u", "150:700:1:u", "150:700:2:u", "300:200:0:r", "300:200:1:r", "300:200:2:r"}},
    {"channels_we_connect",
     false,
     {"150:700:0:u", "150:700:1:u", "150:700:2:u", "300:200:0:r", "300:200:1:r", "300:200:2:r"}},
    // More than 65536 reliable messages on one sub-channel (the sequence numbers wrap) and a
    // 1 MiB message (about 765 fragments), beside a little control traffic.
    {"wrap_and_fragments_stock_connects", true, {"70000:16:1:r", "1:1048576:2:r", "200:100:0:r"}},
    {"wrap_and_fragments_we_connect", false, {"70000:16:1:r", "1:1048576:2:r", "200:100:0:r"}},
};

class Exchange : public ::testing::TestWithParam<Case> {};

TEST_P(Exchange, EveryMessageOnceAndInOrderThenOrderlyDisconnect) {
    const Case &c = GetParam();
    OurEnd ours(c.stock_connects);
    ASSERT_TRUE(ours.ok());
    std::vector<std::string> args;
    uint16_t stock_listen = 0;
    std::unique_ptr<testsupport::ChildProcess> stock;
    for (const char *s : c.specs) {
        Flow flow;
        ASSERT_TRUE(Flow::parse(s, &flow));
        ours.d.add_send(flow);
        ours.d.add_expect(flow);
        args.insert(args.end(), {"--send", s, "--expect", s});
    }
    // The side that did not connect closes the connection, so both directions of an orderly
    // disconnect are covered across the cases.
    args.insert(args.end(), {"--then", "wait"});
    if (c.stock_connects) {
        std::vector<std::string> a{"connect", "127.0.0.1", std::to_string(ours.port())};
        a.insert(a.end(), args.begin(), args.end());
        a.back() = "disconnect";
        stock = start_stock(a);
    } else {
        std::vector<std::string> a{"listen", "0"};
        a.insert(a.end(), args.begin(), args.end());
        stock = start_stock(a);
        stock_listen = stock_port(*stock);
        ASSERT_NE(stock_listen, 0) << stock->transcript();
        ASSERT_NE(ours.connect(stock_listen), nullptr);
    }

    const int n = static_cast<int>(c.specs.size());
    bool done = ours.run_until(
        [&] {
            drain(*stock);
            return (ours.d.expects_done() && ours.d.sends_queued() &&
                    stock->count("expect-ok") == n) ||
                   !ours.d.expect_error().empty() || stock->count("result fail") > 0;
        },
        60000);
    ASSERT_TRUE(done) << ours.progress() << "stock:\n" << stock->transcript();
    ASSERT_EQ(ours.d.expect_error(), "");
    ASSERT_TRUE(ours.d.expects_done());
    ASSERT_EQ(stock->count("result fail"), 0) << stock->transcript();

    if (!c.stock_connects) {
        ASSERT_NE(ours.d.target, nullptr);
        enet_peer_disconnect(ours.d.target, 0);
    }
    EXPECT_TRUE(ours.run_until([&] { return ours.count(ENET_EVENT_TYPE_DISCONNECT) > 0; }, 10000));
    EXPECT_TRUE(stock->saw("result ok", 10000)) << stock->transcript();
    EXPECT_EQ(stock->wait_exit(10000), 0);
    EXPECT_EQ(stock->count("disconnected"), 1);
    ours.run_for(200);
    EXPECT_EQ(ours.count(ENET_EVENT_TYPE_DISCONNECT), 1);
    EXPECT_EQ(ours.count(ENET_EVENT_TYPE_DISCONNECT_TIMEOUT), 0);
    EXPECT_EQ(ours.d.error, "");
}

INSTANTIATE_TEST_SUITE_P(Interop, Exchange, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
