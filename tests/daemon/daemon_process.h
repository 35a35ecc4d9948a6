// The streamer daemon as a child process of a test, in a working folder of its own (identity,
// log files and its standard output, kept in daemon.out there).
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "child_process.h"
#include "command_output.h"
#include "file_wait.h"
#include "self_counts.h"
#include "temp_dir.h"
#include "tsan_zmq.h"
#include "wait.h"
#include "xvfb.h"
#include "zmq_rpc.h"

namespace daemontest {

constexpr const char *kReadyLine = "[STA] kelvane-server [version: v1.0.7-u2]";

// A request text as the desktop application sends it.
inline std::string req(const std::string &method, const std::string &params, int id) {
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":)" +
           std::to_string(id) + "}";
}

// The daemon's "ok" reply, byte for byte.
inline std::string ok(int id) {
    return R"({"result": "ok", "jsonrpc": "2.0", "id": )" + std::to_string(id) + "}";
}

class DaemonProcess {
  public:
    // env: more NAME='value' settings for the daemon, separated by spaces.
    explicit DaemonProcess(const std::string &dir, const std::string &env = "") : dir_(dir) {
        testsupport::tsan_zmq_children();
        const std::string cmd = "cd '" + dir + "' && KELVANE_LOG_PATH='" + dir + "' " + env +
                                " exec '" + KELVANE_SERVER_BIN + "' > '" + dir +
                                "/daemon.out' 2>&1";
        proc_ = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c", cmd});
    }

    // Everything the daemon printed so far.
    std::string output() const { return testsupport::read_file(dir_ + "/daemon.out"); }

    bool wait_output(const std::string &text, int timeout_ms) const {
        return testsupport::wait_file_contains(dir_ + "/daemon.out", text, timeout_ms);
    }

    bool wait_ready() const { return wait_output(kReadyLine, 10000); }

    // The daemon has taken in the library's streaming state (STREAMING_STATE_INIT): it logs the
    // notification it publishes for it. Commands that check the daemon's own copy of the state
    // see it from then on; the library logs its own entry into the state a moment before.
    bool wait_streaming_state(const std::string &state, int timeout_ms) const {
        return wait_output(R"("new_state": ")" + state + R"(")", timeout_ms);
    }

    // The exit code, or -1 when the daemon did not end within timeout_ms or ended by a signal.
    int exit_code(int timeout_ms) {
        const int st = proc_->wait_exit(timeout_ms);
        if (st == -1 || !WIFEXITED(st)) return -1;
        return WEXITSTATUS(st);
    }

    // The signal that ended the daemon, or -1 when it did not end within timeout_ms or exited.
    int end_signal(int timeout_ms) {
        const int st = proc_->wait_exit(timeout_ms);
        return st != -1 && WIFSIGNALED(st) ? WTERMSIG(st) : -1;
    }

    void signal(int sig) { proc_->signal(sig); }
    const std::string &dir() const { return dir_; }

    // Times text occurs in what the daemon printed so far.
    int count(const std::string &text) const {
        return static_cast<int>(testsupport::occurrences(output(), text));
    }

    // The daemon's open descriptors and threads now (its shell exec'd it, so the child is the
    // daemon).
    int descriptors() const { return entries("fd"); }
    int threads() const { return entries("task"); }

  private:
    // Entries of the daemon's folder of that name under /proc; -1 when it cannot be read.
    int entries(const std::string &what) const {
        return testsupport::proc_entries(
            ("/proc/" + std::to_string(proc_->pid()) + "/" + what).c_str());
    }

    std::string dir_;
    std::unique_ptr<testsupport::ChildProcess> proc_;
};

// A folder of that name in dir, made when missing.
inline std::string subdir(const testsupport::TempDir &dir, const std::string &name) {
    const std::string p = dir.path() + "/" + name;
    mkdir(p.c_str(), 0755);
    return p;
}

// kelvane-dump-receiver waiting for a streamer on UDP 8002, in a folder of its own.
inline std::unique_ptr<testsupport::ChildProcess> start_receiver(const std::string &dir) {
    return std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c",
        "cd '" + dir + "' && exec '" + KELVANE_DUMP_RECEIVER_BIN + "' -L -o stream.h264"});
}

// The library's streaming machine as "get_state" tells it ("STRSM_INIT"); empty when the daemon
// did not answer or the library is not started.
inline std::string machine_state(testsupport::RpcClient &client) {
    const std::string text = client.request(req("get_state", "{}", 1000), 20000).value_or("");
    json_error_t err;
    json_t *root = json_loads(text.c_str(), 0, &err);
    const char *state =
        json_string_value(json_object_get(json_object_get(root, "streaming SM"), "current_state"));
    std::string out = state ? state : "";
    json_decref(root);
    return out;
}

inline bool wait_machine_state(testsupport::RpcClient &client, const std::string &state,
                               int timeout_ms) {
    return testsupport::wait_until([&] { return machine_state(client) == state; }, timeout_ms, 20);
}

// Tests whose daemon starts the library: its capture plug-in needs a desktop, a private one.
class DaemonOnDesktop : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(xvfb_.ok()); }
    testsupport::Xvfb xvfb_{"640x480x24"};
};

}  // namespace daemontest
