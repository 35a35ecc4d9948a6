// The receiver daemon's JSON-RPC port as the network can reach it, on the daemon as a process in
// a private network namespace: a flood of idle connections held open while a legitimate request
// is answered, and a request split over frames answered as one invalid request.
#include <dirent.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "tsan_zmq.h"
#include "wait.h"
#include "zmq_rpc.h"
#include "zmtp_peer.h"

namespace {

constexpr int kRpcPort = 8006;
const char *const kRpcEndpoint = "tcp://127.0.0.1:8006";
const std::string kGetState = R"({"jsonrpc":"2.0","method":"get_state","params":{},"id":7})";
const std::string kExit = R"({"jsonrpc":"2.0","method":"program_exit","params":{},"id":8})";

int open_descriptors(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (readdir(d))
        ++n;
    closedir(d);
    return n - 2;
}

// "Max open files" of pid: soft and hard, as /proc shows them.
std::string descriptor_limits(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream in(line.substr(14));
        std::string soft, hard;
        in >> soft >> hard;
        return soft + " " + hard;
    }
    return "?";
}

// A reply to get_state: the client library's state object with the request's id, not just any
// answer.
void expect_state_reply(const std::string &reply, json_int_t id) {
    json_error_t err;
    json_t *r = json_loads(reply.c_str(), 0, &err);
    ASSERT_TRUE(json_is_object(r)) << reply;
    EXPECT_STREQ(json_string_value(json_object_get(r, "protocol_version")), "2.1") << reply;
    EXPECT_STREQ(json_string_value(json_object_get(r, "jsonrpc")), "2.0") << reply;
    EXPECT_EQ(json_integer_value(json_object_get(r, "id")), id) << reply;
    EXPECT_EQ(json_object_get(r, "error"), nullptr) << reply;
    json_decref(r);
}

class ReceiverRpc : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::tsan_zmq_children();
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        setenv("KELVANE_LOG_PATH", dir_.path().c_str(), 1);
        setenv("KELVANE_SETTINGS_FILE", (dir_.path() + "/kelvane-manager.json").c_str(), 1);
        // Started with the usual soft limit of descriptors, below the hard one.
        const std::string bin = std::string(getenv("KELVANE_BUILD_DIR")) + "/bin/kelvane-client";
        daemon_ = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c", "ulimit -Sn 1024 && exec '" + bin + "' -L"});
        ASSERT_TRUE(daemon_->started());
        ASSERT_TRUE(
            testsupport::wait_until([this] { return ask(kGetState, 1000) != "<none>"; }, 20000))
            << daemon_->transcript();
    }
    void TearDown() override {
        if (chdir("/") != 0) ADD_FAILURE();
    }
    static std::string ask(const testsupport::Frames &frames, int timeout_ms = 10000) {
        testsupport::RpcClient client(kRpcEndpoint, "");
        return client.request(frames, timeout_ms).value_or("<none>");
    }
    static std::string ask(const std::string &text, int timeout_ms = 10000) {
        return ask(testsupport::Frames{text}, timeout_ms);
    }
    void stop() {
        EXPECT_NE(ask(kExit).find(R"("result": "ok")"), std::string::npos);
        const int status = daemon_->wait_exit(20000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << status << daemon_->transcript();
    }

    testsupport::TempDir dir_{"kelvane-daemon"};
    std::unique_ptr<testsupport::ChildProcess> daemon_;
};

TEST_F(ReceiverRpc, AnswersWhileAFloodOfIdleConnectionsIsHeld) {
    // The daemon took what the system allows.
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    const std::string limits = descriptor_limits(daemon_->pid());
    std::istringstream parts(limits);
    std::string soft, hard;
    parts >> soft >> hard;
    EXPECT_EQ(soft, hard) << limits;

    // More connections than the daemon's former limit, every one held open by this process.
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    std::vector<std::unique_ptr<testsupport::ZmtpIdlePeer>> flood;
    for (int i = 0; i < 1500; ++i) {
        flood.push_back(std::make_unique<testsupport::ZmtpIdlePeer>(kRpcPort));
        ASSERT_TRUE(flood.back()->connected()) << i;
    }
    expect_state_reply(ask(kGetState), 7);
    // The daemon keeps a bounded number of them.
    EXPECT_TRUE(
        testsupport::wait_until([this] { return open_descriptors(daemon_->pid()) < 300; }, 20000))
        << open_descriptors(daemon_->pid()) << " descriptors open";
    EXPECT_FALSE(flood.back()->dropped());
    stop();
}

// Frames of one message are never run one by one: the exit in the second frame is not made.
TEST_F(ReceiverRpc, ARequestOfSeveralFramesIsOneInvalidRequest) {
    EXPECT_EQ(ask({kGetState, kExit}),
              R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid request"}, )"
              R"("id": 0})");
    expect_state_reply(ask(kGetState), 7);
    expect_state_reply(
        ask(R"({"jsonrpc":"2.0","method":"get_state","params":{},"id":-9223372036854775807})"),
        -INT64_MAX);
    stop();
}

}  // namespace
