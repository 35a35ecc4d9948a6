// The receiver's JSON-RPC server on its real port, with a real ZeroMQ request socket, in a
// private network namespace. The state object comes from a stand-in provider here (the client
// library is not part of this test).
#include <gtest/gtest.h>
#include <jansson.h>
#include <zmq.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_log.h"
#include "rpc-server.h"
#include "zmq_rpc.h"

namespace {

// Builds a new state object for each get_state; the expected replies show the server answers with
// these two members plus the request's id.
json_t *stand_in_state() {
    return json_loads("{\"streaming_state\":\"INIT\",\"jsonrpc\":\"2.0\"}", 0, nullptr);
}

// Runs the real request loop on a thread of its own against a ZeroMQ context made here, and talks
// to it on port 8006 through client_.
class RpcServer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(TestLog::get().started());
        logger_ = klog_logger_create("kelvane-client");
        context_ = zmq_ctx_new();
        // args_ is filled before the thread starts, because the thread reads it through its
        // address; running_ is shared with the server, and only program_exit brings it to 0.
        args_ = {context_, &running_, logger_, stand_in_state};
        thread_ = std::thread(kelvane::handle_rpc_requests, &args_);
    }
    void TearDown() override {
        // Shutting the context down first is what returns the server's blocked receive; only after
        // the join is the context ended and the logger closed, so the thread never uses either
        // after they are gone.
        zmq_ctx_shutdown(context_);  // ends the server's receive
        thread_.join();
        zmq_ctx_term(context_);
        klog_logger_close(logger_);
    }
    // The reply to one request, as text ("<none>" when none came).
    std::string ask(const std::string &request) {
        return client_.request(request, 3000).value_or("<none>");
    }
    static bool same_json(const std::string &a, const std::string &b) {
        json_t *x = json_loads(a.c_str(), 0, nullptr);
        json_t *y = json_loads(b.c_str(), 0, nullptr);
        const bool same = x && y && json_equal(x, y);
        json_decref(x);
        json_decref(y);
        return same;
    }

    Logger_t *logger_ = nullptr;
    void *context_ = nullptr;
    testsupport::RpcClient client_{"tcp://127.0.0.1:8006", ""};
    std::atomic<int> running_{1};
    kelvane::RpcServerArgs args_{};
    std::thread thread_;
};

// Each case appends its id and the closing brace; 0 stands where the request's id was missing or
// could not be read.
const std::string kInvalid =
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid request\"},\"id\":";

TEST_F(RpcServer, AnswersItsMethodsAndRejectsTheRest) {
    struct Case {
        std::string request;
        std::string reply;
    };
    // Names are case-sensitive, params and id are required, and malformed, oversized or
    // NUL-holding input is refused; a long or non-string method gives id 0, a missing params keeps
    // the id.
    const std::vector<Case> cases = {
        {"{\"jsonrpc\":\"2.0\",\"method\":\"get_state\",\"params\":{},\"id\":7}",
         "{\"streaming_state\":\"INIT\",\"jsonrpc\":\"2.0\",\"id\":7}"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"GET_STATE\",\"params\":{},\"id\":3}", kInvalid + "3}"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"get_state\",\"id\":4}", kInvalid + "4}"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"get_state\",\"params\":{}}", kInvalid + "0}"},
        {"not json at all", kInvalid + "0}"},
        {"[1,2,3]", kInvalid + "0}"},
        {std::string(3000, '{'), kInvalid + "0}"},
        {std::string("{\"method\":\"get_state\",\0\"id\":9}", 30), kInvalid + "0}"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"" + std::string(200, 'm') +
             "\",\"params\":{},\"id\":2}",
         kInvalid + "0}"},
        {"{\"jsonrpc\":\"2.0\",\"method\":42,\"params\":{},\"id\":6}", kInvalid + "0}"},
        // Ids come back as they were sent, all 64 bits of them.
        {"{\"jsonrpc\":\"2.0\",\"method\":\"get_state\",\"params\":{},"
         "\"id\":9223372036854775807}",
         "{\"streaming_state\":\"INIT\",\"jsonrpc\":\"2.0\",\"id\":9223372036854775807}"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"get_state\",\"id\":4294967296}",
         kInvalid + "4294967296}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request.substr(0, 80));
        const std::string reply = ask(c.request);
        EXPECT_TRUE(same_json(reply, c.reply)) << reply;
    }
    // A failed request must never stop the receiver.
    EXPECT_EQ(running_.load(), 1) << "no request but program_exit stops the receiver";
}

// The frames of one message are one invalid request: the exit in its second frame is not made.
TEST_F(RpcServer, FramesOfOneMessageAreOneInvalidRequest) {
    const std::string get_state =
        "{\"jsonrpc\":\"2.0\",\"method\":\"get_state\",\"params\":{},\"id\":7}";
    const std::string exit =
        "{\"jsonrpc\":\"2.0\",\"method\":\"program_exit\",\"params\":{},\"id\":8}";
    // Both texts go as two frames of a single message.
    const std::string reply = client_.request({get_state, exit}, 3000).value_or("<none>");
    EXPECT_TRUE(same_json(reply, kInvalid + "0}")) << reply;
    EXPECT_EQ(running_.load(), 1);
    // The server still answers a well-formed request after the rejected one.
    EXPECT_TRUE(
        same_json(ask(get_state), "{\"streaming_state\":\"INIT\",\"jsonrpc\":\"2.0\",\"id\":7}"));
}

TEST_F(RpcServer, ProgramExitAnswersThenStops) {
    const std::string reply =
        ask("{\"jsonrpc\":\"2.0\",\"method\":\"program_exit\",\"params\":{},\"id\":5}");
    EXPECT_TRUE(same_json(reply, "{\"result\":\"ok\",\"jsonrpc\":\"2.0\",\"id\":5}")) << reply;
    // By the time the reply has been read, the flag is already cleared.
    EXPECT_EQ(running_.load(), 0);
}

}  // namespace
