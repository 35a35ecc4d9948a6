// The daemon's notification side on a real PUB socket with a real subscriber: the two library
// callbacks called from many threads at once, as the library's state-machine and network
// threads do. Each notification must arrive as exactly one two-frame message.
#include <gtest/gtest.h>
#include <jansson.h>
#include <zmq.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon-state.h"
#include "zmq_rpc.h"

namespace {

using testsupport::Frames;

// Lets unique_ptr own one jansson reference. Destruction drops that reference with json_decref
// instead of deleting, so the params that params_of hands back are released at the end of each
// loop iteration.
struct JsonDeleter {
    void operator()(json_t *v) const { json_decref(v); }
};

// Binds a PUB socket on a free loopback port and hands it to the daemon's publisher.
class PublisherFixture : public ::testing::Test {
  protected:
    // The publisher gets the socket only after it is bound and its endpoint read. server_running
    // is set to 1 so the callbacks publish; the stopping test shows that 0 stops them.
    void SetUp() override {
        ctx_ = zmq_ctx_new();
        void *pub = zmq_socket(ctx_, ZMQ_PUB);
        // In ZeroMQ a send high-water mark of 0 means no limit. The 3200 messages of the
        // concurrent test then wait in the queue for the subscriber instead of being dropped.
        int unlimited = 0;
        zmq_setsockopt(pub, ZMQ_SNDHWM, &unlimited, sizeof unlimited);
        // The port "*" lets the system choose a free port. ZMQ_LAST_ENDPOINT then returns the full
        // address with that port, which the clients connect to.
        ASSERT_EQ(zmq_bind(pub, "tcp://127.0.0.1:*"), 0);
        char endpoint[128];
        size_t len = sizeof endpoint;
        zmq_getsockopt(pub, ZMQ_LAST_ENDPOINT, endpoint, &len);
        endpoint_ = endpoint;
        daemon_state.server_running.store(1);
        daemon_state.notification_publisher.attach(pub);
    }
    void TearDown() override {
        // The publisher's socket is closed first because zmq_ctx_term blocks until every socket of
        // the context is closed.
        daemon_state.notification_publisher.close();
        zmq_ctx_term(ctx_);
    }

    void *ctx_ = nullptr;
    std::string endpoint_;
};

// The params of a notification message, or null when the message is not one.
json_t *params_of(const Frames &m, std::string *method) {
    // A notification is exactly two frames with "notification" first. A message split or merged by
    // frames from other threads fails this check and yields null, which the concurrent test turns
    // into a failure.
    if (m.size() != 2 || m[0] != "notification") return nullptr;
    json_error_t err;
    json_t *root = json_loads(m[1].c_str(), 0, &err);
    if (!root) return nullptr;
    const char *meth = json_string_value(json_object_get(root, "method"));
    *method = meth ? meth : "";
    // The extra reference keeps params alive after root is released. The caller owns that
    // reference.
    json_t *params = json_incref(json_object_get(root, "params"));
    json_decref(root);
    return params;
}

TEST_F(PublisherFixture, ConcurrentStateChangesNeverInterleaveFrames) {
    testsupport::RpcClient client("", endpoint_);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 400;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &go] {
            // Every thread spins here until go is set, so all eight start calling at the same
            // moment and their publishes overlap as much as possible.
            while (!go.load()) {
            }
            char ip[32];
            snprintf(ip, sizeof ip, "10.0.0.%d", t);
            for (int i = 0; i < kPerThread; ++i) {
                // Even threads send receiver changes with their own address, and odd threads send
                // streaming changes. i % 6 and i % 3 cycle the state values through 0..5 and 0..2.
                if (t % 2 == 0)
                    receiver_state_changed(ip, static_cast<ClientConnectionState_t>(i % 6), "ok");
                else
                    streaming_state_changed(static_cast<StreamingState_t>(i % 3));
            }
        });
    }
    go.store(true);
    for (auto &th : threads)
        th.join();

    int receiver = 0, streaming = 0;
    // The loop ends when 2 s pass with no message or when all 8 * 400 = 3200 messages have
    // arrived. The break below avoids waiting out the timeout after the last one.
    while (auto m = client.next_message(2000)) {
        std::string method;
        std::unique_ptr<json_t, JsonDeleter> params(params_of(*m, &method));
        ASSERT_TRUE(params) << "a message that is not one notification, " << m->size()
                            << " frames, first: " << (*m)[0];
        if (method == "receiver_state_change") {
            ++receiver;
            EXPECT_STREQ(json_string_value(json_object_get(params.get(), "reason")), "ok");
        } else {
            ASSERT_EQ(method, "streaming_state_change");
            ++streaming;
        }
        if (receiver + streaming == kThreads * kPerThread) break;
    }
    // Four of the eight threads are even, so 4 * 400 = 1600 messages of each kind are expected.
    EXPECT_EQ(receiver, kThreads / 2 * kPerThread);
    EXPECT_EQ(streaming, kThreads / 2 * kPerThread);
}

TEST_F(PublisherFixture, TextsAndNamesAsPublished) {
    testsupport::RpcClient client("", endpoint_);
    char ip[] = "127.0.0.1";
    receiver_state_changed(ip, CLIENT_STATE_CONNECTING, "ok");
    // The out-of-range values 9 and 7 must be published with the state name "unknown".
    receiver_state_changed(ip, static_cast<ClientConnectionState_t>(9), "timeout");
    streaming_state_changed(STREAMING_STATE_INIT);
    streaming_state_changed(static_cast<StreamingState_t>(7));
    const char *expected[] = {
        R"({"jsonrpc": "2.0", "method": "receiver_state_change", "params": {"receiver_ip": )"
        R"("127.0.0.1", "new_state": "RECEIVER_STATE_CONNECTING", "reason": "ok"}})",
        R"({"jsonrpc": "2.0", "method": "receiver_state_change", "params": {"receiver_ip": )"
        R"("127.0.0.1", "new_state": "unknown", "reason": "timeout"}})",
        R"({"jsonrpc": "2.0", "method": "streaming_state_change", "params": {"new_state": )"
        R"("STREAMING_STATE_INIT", "reason": "ok"}})",
        R"({"jsonrpc": "2.0", "method": "streaming_state_change", "params": {"new_state": )"
        R"("unknown", "reason": "ok"}})",
    };
    for (const char *text : expected) {
        auto m = client.next_message(2000);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->size(), 2u);
        EXPECT_EQ((*m)[0], "notification");
        EXPECT_EQ((*m)[1], text);
    }
    // The daemon's copy keeps the raw value 7 even though the published text says "unknown".
    EXPECT_EQ(daemon_state.streaming_state.load(), 7);
}

TEST_F(PublisherFixture, NothingIsPublishedOnceStopping) {
    testsupport::RpcClient client("", endpoint_);
    // With server_running at 0, send_jsonrpc_notification returns 1, and the streaming callback
    // still updates the mirrored state.
    daemon_state.server_running.store(0);
    streaming_state_changed(STREAMING_STATE_RESET);
    EXPECT_EQ(send_jsonrpc_notification(json_object()), 1);
    // The state is still mirrored while stopping: the shutdown waits on it.
    EXPECT_EQ(daemon_state.streaming_state.load(), STREAMING_STATE_RESET);
    daemon_state.server_running.store(1);
    // Once the publisher is closed, nothing reaches the client within 500 ms, even with
    // server_running back at 1.
    daemon_state.notification_publisher.close();
    streaming_state_changed(STREAMING_STATE_INIT);
    EXPECT_FALSE(client.next_message(500));
}

}  // namespace
