/*
 * Tests the JSON-RPC request parser and the reply and notification builders, judged by their
 * results and by the exact log lines they write. A global environment opens logging into a private
 * directory once for the whole test program, and its logger is shared by every test. parse() wraps
 * each call to parse_jsonrpc_request in a capture of standard output, so a test can compare the
 * full log text against the expected received line, followed by an error line or nothing. A valid
 * request yields 0 with method, id and params filled in, and params belong to the caller. An
 * invalid one yields 1 with params left null.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "kelvane_jsonrpc.h"
#include "temp_dir.h"

namespace {

// Logging into a private directory so the parser's lines can be read from standard output.
class RpcLog : public ::testing::Environment {
  public:
    void SetUp() override {
        // Cleared before init so the run does not depend on the shell's setting of this variable.
        unsetenv("KELVANE_LOG_PATH");
        dir_ = std::make_unique<testsupport::TempDir>("kelvane-rpc");
        ASSERT_TRUE(dir_->ok());
        ASSERT_EQ(klog_init_with_name_and_path("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9",
                                               "rpc-test.log", dir_->path().c_str()),
                  0);
        // The name given here appears as the tag in every expected line, as in "[debug/rpc-test]".
        logger = klog_logger_create("rpc-test");
        ASSERT_NE(logger, nullptr);
    }
    void TearDown() override {
        // Closed in reverse order of creation: the logger, then logging, then the directory that
        // holds the log file.
        klog_logger_close(logger);
        klog_finish();
        dir_.reset();
    }
    // Static so that free helpers such as parse() reach the logger without an environment
    // instance.
    static Logger_t *logger;

  private:
    std::unique_ptr<testsupport::TempDir> dir_;
};
Logger_t *RpcLog::logger = nullptr;
// Registered during static initialisation; gtest takes ownership and runs SetUp before the first
// test.
auto *const rpc_log_env = ::testing::AddGlobalTestEnvironment(new RpcLog);

struct JsonDeleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

std::string dump(const json_t *j) {
    // JSON_ENCODE_ANY lets bare values such as params 5 or null be dumped, and JSON_COMPACT gives
    // the space-free form the expected strings use.
    char *text = json_dumps(j, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string s = text ? text : "<null>";
    std::free(text);
    return s;
}

// One parse's return value, its captured log text and the request it filled.
struct ParseOutcome {
    int result;
    std::string log;
    rpc_request_t req;
};

// The parser's lines are budgeted per second; a test that reads every line stays within it.
void within_line_budget() {
    // The count runs across all tests, so every tenth parse waits out a second; the 29 cases of
    // the two table tests therefore stay under ten lines of a kind per second.
    static int parsed = 0;
    if (++parsed % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

// The debug line of a received request: its first RPC_LOGGED_REQUEST_MAX bytes.
std::string received_line(const std::string &text) {
    // substr returns the whole text when it is shorter than the limit; for the 200000-byte case
    // only the first RPC_LOGGED_REQUEST_MAX bytes are expected.
    return "[debug/rpc-test]: [RPC] Received JSONRPC request: " +
           text.substr(0, RPC_LOGGED_REQUEST_MAX) + "\n";
}

ParseOutcome parse(const std::string &text) {
    within_line_budget();
    ParseOutcome out{};
    // Zeroing req means params reads null unless the parser sets it, which the invalid-request
    // test relies on.
    std::memset(&out.req, 0, sizeof out.req);
    testing::internal::CaptureStdout();
    out.result = parse_jsonrpc_request(text.c_str(), RpcLog::logger, &out.req);
    out.log = testing::internal::GetCapturedStdout();
    return out;
}

const char kNotJsonRpc[] = "[error/rpc-test]: [RPC] JSON object is not valid JSONRPC 2.0\n";
const char kNotJson[] = "[error/rpc-test]: [RPC] Request is not valid JSON\n";
const char kTooLong[] = "[error/rpc-test]: [RPC] Method exceeds max length 30\n";

TEST(JsonRpcParse, ValidRequests) {
    // Exactly 30 bytes is accepted, while 31 gives kTooLong.
    const std::string m30(30, 'm');
    struct Case {
        std::string text, method;
        json_int_t id;
        std::string params;
    } cases[] = {
        {R"({"method":"init","params":{},"id":1})", "init", 1, "{}"},
        {R"({"jsonrpc":"2.0","method":"connect","params":{"ip":"10.0.0.2","port":8002},"id":7})",
         "connect", 7, R"({"ip":"10.0.0.2","port":8002})"},
        {R"({"method":"get_state","params":[1,"two",null],"id":-3})", "get_state", -3,
         R"([1,"two",null])"},
        {R"({"method":"clean","params":5,"id":2})", "clean", 2, "5"},
        {R"({"method":"x","params":null,"id":1})", "x", 1, "null"},
        {R"({"method":")" + m30 + R"(","params":{},"id":9})", m30, 9, "{}"},
        // Ids keep all 64 bits.
        {R"({"method":"init","params":{},"id":4294967301})", "init", 4294967301, "{}"},
        {R"({"method":"init","params":{},"id":9223372036854775807})", "init", INT64_MAX, "{}"},
        {R"({"method":"init","params":{},"id":-9223372036854775808})", "init", INT64_MIN, "{}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ParseOutcome o = parse(c.text);
        // ASSERT stops the case before fields of a failed parse are read.
        ASSERT_EQ(o.result, 0);
        EXPECT_EQ(o.log, received_line(c.text));
        EXPECT_STREQ(o.req.method, c.method.c_str());
        EXPECT_EQ(o.req.id, c.id);
        ASSERT_NE(o.req.params, nullptr);
        EXPECT_EQ(dump(o.req.params), c.params);
        // Null params are skipped because jansson's null is a shared value whose refcount says
        // nothing about ownership.
        if (!json_is_null(o.req.params)) {
            // A count of 1 means the parser kept no reference of its own, so the json_decref below
            // frees params.
            EXPECT_EQ(o.req.params->refcount, 1u);  // the caller's own copy
        }
        json_decref(o.req.params);
    }
}

TEST(JsonRpcParse, InvalidRequestsAnswerOneWithTheirLogLine) {
    struct Case {
        std::string text;
        const char *error_line;  // null: no error line
    } cases[] = {
        {R"({"method":"init","id":1})", kNotJsonRpc},
        {R"({"method":"init","params":{},"id":0})", kNotJsonRpc},
        {R"({"method":"init","params":{}})", kNotJsonRpc},
        {R"({"method":"init","params":{},"id":"1"})", kNotJsonRpc},
        {R"({"method":"init","params":{},"id":1.5})", kNotJsonRpc},
        {R"({"method":"","params":{},"id":1})", kNotJsonRpc},
        {R"({"method":")" + std::string(31, 'm') + R"(","params":{},"id":1})", kTooLong},
        {R"({"method":")" + std::string(100000, 'm') + R"(","params":{},"id":1})", kTooLong},
        {R"({"params":{},"id":1})", nullptr},
        {R"({"method":42,"params":{},"id":1})", nullptr},
        {R"({"method":["init"],"params":{},"id":1})", nullptr},
        {R"([{"method":"init","params":{},"id":1}])", nullptr},
        {R"({"method":)", kNotJson},
        {"", kNotJson},
        {"init", kNotJson},
        {"\"init\"", kNotJson},
        {"{\"method\":\"in\xff\",\"params\":{},\"id\":1}", kNotJson},
        {"{\"method\":\"in\\u0000it\",\"params\":{},\"id\":1}", kNotJson},
        {std::string(200000, '['), kNotJson},
        // Beyond 64 bits an id is not an integer jansson can hold.
        {R"({"method":"init","params":{},"id":9223372036854775808})", kNotJson},
    };
    // Cases whose error line is null still log the received line and still return 1; they just add
    // no error line.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        ParseOutcome o = parse(c.text);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.req.params, nullptr);
        const std::string received = received_line(c.text);
        // rfind at position 0 tests for a prefix: the received line must come first, and the
        // remainder must be the error line exactly.
        ASSERT_EQ(o.log.rfind(received, 0), 0u);
        EXPECT_EQ(o.log.substr(received.size()), c.error_line ? c.error_line : "");
    }
}

// A sender's flood of bad requests costs ten lines of each kind a second, then one line
// telling how many were left out.
TEST(JsonRpcParse, LinesOfAFloodAreBudgeted) {
    // Starts in a new second so the budget begins empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a fresh second
    testing::internal::CaptureStdout();
    for (int i = 0; i < 200; ++i) {
        rpc_request_t req{};
        parse_jsonrpc_request("not json", RpcLog::logger, &req);
    }
    const std::string flood = testing::internal::GetCapturedStdout();
    auto count = [](const std::string &log, const std::string &what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };
    // Up to two seconds' worth when the flood straddles a second.
    EXPECT_GE(count(flood, kNotJson), 10u);
    // The upper bound is 20 because 200 parses straddling one second boundary get two budgets of
    // ten.
    EXPECT_LE(count(flood, kNotJson), 20u);
    EXPECT_LE(count(flood, "Received JSONRPC request: not json"), 20u);

    // After a full second the budget renews, and the first line written reports how many lines
    // were dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    testing::internal::CaptureStdout();
    rpc_request_t req{};
    parse_jsonrpc_request("not json", RpcLog::logger, &req);
    const std::string after = testing::internal::GetCapturedStdout();
    EXPECT_NE(after.find("more lines of \"invalid JSONRPC request\" left out"), std::string::npos)
        << after;
    EXPECT_NE(after.find(kNotJson), std::string::npos) << after;
}

TEST(JsonRpcParse, NullLoggerAndNullText) {
    rpc_request_t req{};
    // A null logger still parses and fills req.
    EXPECT_EQ(parse_jsonrpc_request(R"({"method":"init","params":{},"id":1})", nullptr, &req), 0);
    json_decref(req.params);
    EXPECT_EQ(parse_jsonrpc_request(R"({"method":"init"})", nullptr, &req), 1);
    EXPECT_EQ(parse_jsonrpc_request(nullptr, nullptr, &req), 1);
    // The failing calls leave params null even though the first call had set it.
    EXPECT_EQ(req.params, nullptr);
}

// Dumps are compared as strings, so the order in which each builder adds its members is part of
// the check.
TEST(JsonRpcBuild, MembersInOrder) {
    struct Case {
        const char *name;
        json_t *msg;
        std::string expected;
    } cases[] = {
        {"ok", rpc_ok_message(), R"({"result":"ok","jsonrpc":"2.0"})"},
        {"invalid", rpc_invalid_request_message(),
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"},"id":null})"},
        {"failed", rpc_command_failed_message(KS_ERROR_GENERAL_FAILURE, "x \"quoted\""),
         R"({"jsonrpc":"2.0","error":{"code":4,"message":"x \"quoted\""}})"},
        {"receiver", rpc_receiver_state_notification("10.0.0.2", "CONNECTED", "none"),
         R"({"jsonrpc":"2.0","method":"receiver_state_change","params":)"
         R"({"receiver_ip":"10.0.0.2","new_state":"CONNECTED","reason":"none"}})"},
        {"streaming", rpc_streaming_state_notification("STREAMING", "user"),
         R"({"jsonrpc":"2.0","method":"streaming_state_change","params":)"
         R"({"new_state":"STREAMING","reason":"user"}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Taking ownership before the ASSERT frees the message even when the check fails.
        Json owned(c.msg);
        ASSERT_NE(c.msg, nullptr);
        // The caller holds the only reference, so one decref releases the message.
        EXPECT_EQ(c.msg->refcount, 1u);
        EXPECT_EQ(dump(c.msg), c.expected);
    }
    // These codes reach clients in replies, as the "code":4 above shows, so their values are fixed
    // here.
    EXPECT_EQ(KS_ERROR_INVALID_PARAMETERS, 1);
    EXPECT_EQ(KS_ERROR_NOT_INITIALIZED, 2);
    EXPECT_EQ(KS_ERROR_INIT_FAILED, 3);
}

}  // namespace
