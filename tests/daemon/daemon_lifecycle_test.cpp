// The streamer daemon's life as a process: its notifications while a receiver of the project
// (kelvane-dump-receiver, its own process) connects, streams and leaves; start-up failures on
// taken ports; stopping by request and by signal, also while streaming and while a start-up is
// under way; and the final log upload to a log server at exit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "command_output.h"
#include "daemon_process.h"
#include "identity_files.h"
#include "scripted_receiver.h"
#include "temp_dir.h"
#include "utils/log.h"
#include "wait.h"
#include "zmq_rpc.h"

namespace {

using daemontest::DaemonOnDesktop;
using daemontest::DaemonProcess;
using daemontest::ok;
using daemontest::req;
using daemontest::start_receiver;
using daemontest::subdir;
using testsupport::ChildProcess;
using testsupport::RpcClient;
using testsupport::TempDir;

constexpr int kLogServerPort = 12202;

// One notification, read back: "receiver 127.0.0.1 RECEIVER_STATE_READY ok" or
// "streaming STREAMING_STATE_INIT ok"; anything that is not exactly one two-frame notification
// is "malformed".
std::string describe(const testsupport::Frames &m) {
    if (m.size() != 2 || m[0] != "notification") return "malformed";
    json_error_t err;
    json_t *root = json_loads(m[1].c_str(), 0, &err);
    if (!root) return "malformed";
    json_t *p = json_object_get(root, "params");
    auto text = [p](const char *key) {
        const char *v = json_string_value(json_object_get(p, key));
        return std::string(v ? v : "?");
    };
    const std::string method = json_string_value(json_object_get(root, "method"))
                                   ? json_string_value(json_object_get(root, "method"))
                                   : "";
    std::string out;
    if (method == "receiver_state_change")
        out = "receiver " + text("receiver_ip") + " " + text("new_state") + " " + text("reason");
    else if (method == "streaming_state_change")
        out = "streaming " + text("new_state") + " " + text("reason");
    else
        out = "malformed";
    json_decref(root);
    return out;
}

// Collects notifications until `last` has been seen (or timeout_ms passed).
std::vector<std::string> collect_until(RpcClient &client, const std::string &last,
                                       int timeout_ms = 15000) {
    std::vector<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        auto m = client.next_message(100);
        if (!m) continue;
        seen.push_back(describe(*m));
        if (seen.back() == last) break;
    }
    return seen;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v)
        s += "  " + x + "\n";
    return s;
}

// A TCP listener on the log server's port that keeps every byte it is sent.
class LogServer {
  public:
    LogServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kLogServerPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~LogServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    // The records received so far (each was sent followed by a NUL byte).
    std::vector<std::string> records() {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nul; (nul = data_.find('\0', start)) != std::string::npos; start = nul + 1)
            out.push_back(data_.substr(start, nul - start));
        return out;
    }

  private:
    void run() {
        std::vector<int> conns;
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (int c : conns)
                fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) conns.push_back(c);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[65536];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> g(lock_);
                    data_.append(buf, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    conns.erase(std::find(conns.begin(), conns.end(), fds[i].fd));
                }
            }
        }
        for (int c : conns)
            close(c);
    }

    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;  // guards data_
    std::string data_;
};

// A receiver waiting for a streamer, the daemon, and a log server, each receiver and daemon in a
// folder of its own.
class DaemonWithReceiver : public DaemonOnDesktop {
  protected:
    void SetUp() override {
        DaemonOnDesktop::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(log_server_.ok());
        receiver_ = start_receiver(subdir(dir_, "receiver"));
        ASSERT_TRUE(receiver_->wait_for("kelvane-dump-receiver: listening", nullptr, 10000));
        daemon_ = std::make_unique<DaemonProcess>(subdir(dir_, "streamer"));
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->output();
    }
    void TearDown() override {
        if (receiver_) receiver_->signal(SIGTERM);
    }

    LogServer log_server_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> receiver_;
    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(DaemonWithReceiver, NotificationsFollowTheLibrary) {
    DaemonProcess &daemon = *daemon_;
    ChildProcess &receiver = *receiver_;
    RpcClient client;

    ASSERT_EQ(client.request(req("init", "{}", 1)).value_or(""), ok(1));
    EXPECT_EQ(collect_until(client, "streaming STREAMING_STATE_INIT ok"),
              std::vector<std::string>{"streaming STREAMING_STATE_INIT ok"});
    ASSERT_EQ(client.request(req("set_settings", R"({"streaming_mode":"work"})", 2)).value_or(""),
              ok(2));

    const std::string addr = R"({"ip":"127.0.0.1","port":8002})";
    ASSERT_EQ(client.request(req("connect", addr, 3)).value_or(""), ok(3));
    std::vector<std::string> up =
        collect_until(client, "receiver 127.0.0.1 RECEIVER_STATE_READY ok");
    if (up.size() < 4 || up.back() != "streaming STREAMING_STATE_STREAMING ok")
        for (const auto &more :
             collect_until(client, "streaming STREAMING_STATE_STREAMING ok", 3000))
            up.push_back(more);
    // STREAMING and READY come from two threads of the library, in either order.
    ASSERT_EQ(up.size(), 4u) << joined(up);
    EXPECT_EQ(up[0], "receiver 127.0.0.1 RECEIVER_STATE_CONNECTING ok");
    EXPECT_EQ(up[1], "receiver 127.0.0.1 RECEIVER_STATE_CONNECTED ok");
    std::vector<std::string> rest(up.begin() + 2, up.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"receiver 127.0.0.1 RECEIVER_STATE_READY ok",
                                              "streaming STREAMING_STATE_STREAMING ok"}));
    EXPECT_TRUE(receiver.wait_for("kelvane-dump-receiver: READY", nullptr, 10000));

    ASSERT_EQ(client.request(req("disconnect", addr, 4)).value_or(""), ok(4));
    EXPECT_EQ(collect_until(client, "streaming STREAMING_STATE_INIT ok"),
              (std::vector<std::string>{"receiver 127.0.0.1 RECEIVER_STATE_DISCONNECTING ok",
                                        "receiver 127.0.0.1 RECEIVER_STATE_DISCONNECTED ok",
                                        "streaming STREAMING_STATE_INIT ok"}));
    EXPECT_TRUE(receiver.wait_for("kelvane-dump-receiver: DISCONNECTED", nullptr, 10000));

    ASSERT_EQ(client.request(req("clean", "{}", 5)).value_or(""), ok(5));
    EXPECT_EQ(collect_until(client, "streaming STREAMING_STATE_RESET ok"),
              std::vector<std::string>{"streaming STREAMING_STATE_RESET ok"});
    ASSERT_EQ(client.request(req("init", "{}", 6)).value_or(""), ok(6));
    EXPECT_EQ(collect_until(client, "streaming STREAMING_STATE_INIT ok"),
              std::vector<std::string>{"streaming STREAMING_STATE_INIT ok"});

    // The exit's own teardown (the library back to RESET) is not published.
    ASSERT_EQ(client.request(req("program_exit", "{}", 7)).value_or(""), ok(7));
    EXPECT_EQ(daemon.exit_code(20000), 0) << daemon.output();
    EXPECT_FALSE(client.next_message(300));
}

// "clean", "init" and "connect" sent back to back: each answers ok only once it has done what
// it says, so the connect finds the library started again.
TEST_F(DaemonOnDesktop, CleanInitConnectBackToBack) {
    TempDir dir;
    DaemonProcess daemon(dir.path());
    ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
    RpcClient client("tcp://127.0.0.1:8004", "");
    // Nothing answers on that port: the connection stays under way until the clean.
    const std::string silent = R"({"ip":"127.0.0.1","port":9})";
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int id = 10 * round + 1;
        EXPECT_EQ(client.request(req("clean", "{}", id)).value_or(""), ok(id));
        EXPECT_EQ(client.request(req("init", "{}", id + 1)).value_or(""), ok(id + 1));
        EXPECT_EQ(client.request(req("connect", silent, id + 2), 20000).value_or(""), ok(id + 2))
            << daemon.output();
    }
    EXPECT_EQ(daemon.output().find("received unknown message"), std::string::npos);
    EXPECT_EQ(client.request(req("program_exit", "{}", 99)).value_or(""), ok(99));
    EXPECT_EQ(daemon.exit_code(30000), 0) << daemon.output();
}

// Connects to addresses that do not answer are bounded: beyond the bound "connect" answers an
// error instead of ok. They time out, and a real receiver can then be connected.
TEST_F(DaemonWithReceiver, PendingConnectsAreBoundedAndTimeOut) {
    DaemonProcess &daemon = *daemon_;
    RpcClient client;
    ASSERT_EQ(client.request(req("init", "{}", 1)).value_or(""), ok(1));
    collect_until(client, "streaming STREAMING_STATE_INIT ok");
    const std::string failed =
        R"({"jsonrpc": "2.0", "error": {"code": 4, "message": "connect failed"}, "id": )";
    int answered_ok = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string addr = R"({"ip":"127.0.0.1","port":)" + std::to_string(9001 + i) + "}";
        const std::string reply = client.request(req("connect", addr, 100 + i), 20000).value_or("");
        if (reply == ok(100 + i))
            ++answered_ok;
        else
            EXPECT_EQ(reply, failed + std::to_string(100 + i) + "}");
    }
    EXPECT_EQ(answered_ok, 16);
    const std::string receiver = R"({"ip":"127.0.0.1","port":8002})";
    EXPECT_EQ(client.request(req("connect", receiver, 200), 20000).value_or(""), failed + "200}");

    // Each one under way ends with the transport's time-out.
    int ended = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ended < answered_ok && std::chrono::steady_clock::now() < end) {
        auto m = client.next_message(500);
        if (m && describe(*m).find("RECEIVER_STATE_DISCONNECTED") != std::string::npos) ++ended;
    }
    EXPECT_EQ(ended, answered_ok) << daemon.output();
    EXPECT_EQ(client.request(req("connect", receiver, 201), 20000).value_or(""), ok(201));
    EXPECT_TRUE(receiver_->wait_for("kelvane-dump-receiver: READY", nullptr, 15000))
        << daemon.output();
    ASSERT_EQ(client.request(req("program_exit", "{}", 300)).value_or(""), ok(300));
    EXPECT_EQ(daemon.exit_code(30000), 0) << daemon.output();
}

TEST_F(DaemonWithReceiver, SignalWhileStreamingStopsAndUploadsTheLog) {
    DaemonProcess &daemon = *daemon_;
    ChildProcess &receiver = *receiver_;
    RpcClient client;
    ASSERT_EQ(client.request(req("init", "{}", 1)).value_or(""), ok(1));
    collect_until(client, "streaming STREAMING_STATE_INIT ok");
    ASSERT_EQ(client.request(req("connect", R"({"ip":"127.0.0.1","port":8002})", 2)).value_or(""),
              ok(2));
    ASSERT_TRUE(receiver.wait_for("kelvane-dump-receiver: READY", nullptr, 15000))
        << daemon.output();
    // Whatever the connection published, up to the steady stream.
    collect_until(client, "", 1000);

    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.exit_code(30000), 0) << daemon.output();
    EXPECT_NE(daemon.output().find("[STA] Caught Ctrl-C"), std::string::npos);
    EXPECT_TRUE(receiver.wait_for("kelvane-dump-receiver: DISCONNECTED", nullptr, 10000));
    // Nothing is published once the stop has begun.
    std::vector<std::string> after = collect_until(client, "", 500);
    EXPECT_TRUE(after.empty()) << joined(after);

    // The final upload at exit carried the log file, up to the stop, as JSON records.
    bool found = false;
    for (const std::string &r : log_server_.records()) {
        if (r.find("Caught Ctrl-C") == std::string::npos) continue;
        json_error_t err;
        json_t *rec = json_loads(r.c_str(), 0, &err);
        EXPECT_TRUE(rec) << r;
        found = true;
        json_decref(rec);
    }
    EXPECT_TRUE(found) << log_server_.records().size() << " records";
}

// ---- a start-up under way ----------------------------------------------------------------------

constexpr int kLibraryPort = 8001;

// Whether the library's network host holds its UDP port (in this namespace only the daemon's).
bool library_port_bound() {
    char suffix[8];
    snprintf(suffix, sizeof suffix, ":%04X", kLibraryPort);
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            if (local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0) return true;
        }
    }
    return false;
}

// The states of the streaming notifications among `seen`, in order: "INIT RESET".
std::string streaming_states(const std::vector<std::string> &seen) {
    const std::string prefix = "streaming STREAMING_STATE_";
    std::string states;
    for (const std::string &n : seen) {
        if (n.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string state =
            n.substr(prefix.size(), n.find(' ', prefix.size()) - prefix.size());
        states += (states.empty() ? "" : " ") + state;
    }
    return states;
}

// A request whose reply is awaited on a thread of its own, so that the test can watch what
// happens meanwhile. The client is used by that thread alone until reply().
class PendingRequest {
  public:
    PendingRequest(RpcClient &client, const std::string &text)
        : thread_([this, &client, text] {
              reply_ = client.request(text, 60000).value_or("<none>");
              answered_.store(true);
          }) {}
    ~PendingRequest() {
        if (thread_.joinable()) thread_.join();
    }
    bool answered() const { return answered_.load(); }
    std::string reply() {
        if (thread_.joinable()) thread_.join();
        return reply_;
    }

  private:
    std::atomic<bool> answered_{false};
    std::string reply_;
    std::thread thread_;  // last: starts once the fields above exist
};

constexpr const char *kNoStartUpReport = "The library did not report its start-up";
constexpr const char *kEnteredInit = "[state: STRSM_INIT]";
constexpr const char *kEnteredReset = "[state: STRSM_RESET]";
constexpr const char *kCleanupStarted = "[STA] Starting the cleanup";
// Bound of the wait for each step of the daemon and its plug-in.
constexpr int kStepWaitMs = 20000;
// How long a test watches for what must not happen while the start-up is held.
constexpr int kHeldWatchMs = 3000;

// The daemon with a capture plug-in whose init holds the start-up until the test releases it
// (a start-up step that takes long) or, when stoppable, until the library stops the capture's
// wait (a desktop that cannot be captured yet). No desktop is needed.
class HeldStartUp : public ::testing::Test {
  protected:
    // env: more settings for the daemon (NAME='value', separated by spaces).
    void start(bool stoppable, const std::string &more_env = "") {
        daemon_.reset();
        dir_ = std::make_unique<TempDir>();
        const std::string modules = subdir(*dir_, "modules");
        const std::string plugin =
            std::string(getenv("KELVANE_TEST_MODULES")) + "/libdaemon_test_vidcap.so";
        const std::string x264 = std::string(getenv("KELVANE_MODULES")) + "/libvidenc_x264.so";
        ASSERT_EQ(symlink(plugin.c_str(), (modules + "/libvidcap_dxgi.so").c_str()), 0);
        ASSERT_EQ(symlink(x264.c_str(), (modules + "/libvidenc_x264.so").c_str()), 0);
        std::string env = "KELVANE_MODULES='" + modules + "' KELVANE_TEST_VIDCAP_RELEASE='" +
                          release_path() + "' KELVANE_TEST_VIDCAP_HOLD='" + hold_path() + "'";
        if (stoppable) env += " KELVANE_TEST_VIDCAP_STOPPABLE=1";
        env += " " + more_env;
        daemon_ = std::make_unique<DaemonProcess>(subdir(*dir_, "streamer"), env);
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->output();
    }

    // "init", answered ok once the start-up is posted, and the plug-in holding it.
    void init_held(RpcClient &client, int id) {
        ASSERT_EQ(client.request(req("init", "{}", id)).value_or(""), ok(id));
        ASSERT_TRUE(daemon_->wait_output("[MOD] Start-up held", kStepWaitMs)) << daemon_->output();
    }

    void release() { std::ofstream(release_path()) << "go\n"; }

    // The plug-in's capture calls wait, without an end, while held.
    void hold_capture() { std::ofstream(hold_path()) << "hold\n"; }
    void release_capture() { std::remove(hold_path().c_str()); }

    // True when the stop reached the held start-up (the library set `stopping`).
    bool stop_asked() { return daemon_->wait_output("[MOD] Stop asked", kStepWaitMs); }

    // The daemon's lines after the first one holding `after` (the whole output when none).
    std::string output_after(const std::string &after) {
        const std::string out = daemon_->output();
        const size_t at = out.find(after);
        return at == std::string::npos ? out : out.substr(at);
    }

    std::string release_path() const { return dir_->path() + "/release"; }
    std::string hold_path() const { return dir_->path() + "/hold"; }

    std::unique_ptr<TempDir> dir_;  // one for each daemon started
    std::unique_ptr<DaemonProcess> daemon_;
};

// A stop while the start-up waits for the desktop ends that wait at once: the library gives the
// start-up up instead of the daemon waiting out its bound for it.
TEST_F(HeldStartUp, ExitAndCleanStopAStartUpWaitingForTheDesktop) {
    start(true);
    if (HasFatalFailure()) return;
    RpcClient client("tcp://127.0.0.1:8004", "");
    init_held(client, 1);
    EXPECT_EQ(client.request(req("clean", "{}", 2), 60000).value_or(""), ok(2))
        << daemon_->output();
    EXPECT_TRUE(daemon_->wait_output("[MOD] Stopped waiting for the desktop", kStepWaitMs));

    // Again, now ended by the exit.
    const size_t before = daemon_->output().size();
    ASSERT_EQ(client.request(req("init", "{}", 3)).value_or(""), ok(3));
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return daemon_->output().find("[MOD] Start-up held", before) != std::string::npos; },
        kStepWaitMs))
        << daemon_->output();
    ASSERT_EQ(client.request(req("program_exit", "{}", 4)).value_or(""), ok(4));
    EXPECT_EQ(daemon_->exit_code(60000), 0) << daemon_->output();
    const std::string out = daemon_->output();
    EXPECT_NE(out.find("[MOD] Stopped waiting for the desktop", before), std::string::npos) << out;
    EXPECT_EQ(out.find(kNoStartUpReport), std::string::npos) << out;
    EXPECT_EQ(out.find(kEnteredInit), std::string::npos) << out;
}

// An exit while a start-up is under way lets it finish before the library is cleaned up and
// ended: its network and pipelines are not taken down under it.
TEST_F(HeldStartUp, ExitLetsASlowStartUpFinishAndThenCleansItUp) {
    start(false);
    if (HasFatalFailure()) return;
    RpcClient client("tcp://127.0.0.1:8004", "");
    init_held(client, 1);
    ASSERT_TRUE(library_port_bound());
    ASSERT_EQ(client.request(req("program_exit", "{}", 2)).value_or(""), ok(2));
    ASSERT_TRUE(stop_asked()) << daemon_->output();
    EXPECT_FALSE(testsupport::wait_until([] { return !library_port_bound(); }, kHeldWatchMs))
        << "the library's network was ended under its start-up";
    release();
    EXPECT_EQ(daemon_->exit_code(60000), 0) << daemon_->output();
    // Started, then cleaned up, then back in RESET.
    const std::string out = output_after("[MOD] Start-up released");
    const size_t init = out.find(kEnteredInit);
    const size_t cleanup = out.find(kCleanupStarted);
    const size_t reset = out.find(kEnteredReset);
    EXPECT_NE(init, std::string::npos) << out;
    EXPECT_NE(cleanup, std::string::npos) << out;
    EXPECT_NE(reset, std::string::npos) << out;
    EXPECT_LT(init, cleanup) << out;
    EXPECT_LT(cleanup, reset) << out;
    EXPECT_EQ(daemon_->output().find(kNoStartUpReport), std::string::npos);
}

// "clean" and a second "init" sent while a start-up is under way answer once it has ended:
// "clean" finds it started and cleans it up, "init" finds it started and posts no second one.
TEST_F(HeldStartUp, CommandsWaitForTheStartUpUnderWay) {
    struct Case {
        const char *method;
        const char *notifications;  // published once the start-up is released
        const char *last;           // the last of them
    };
    const Case cases[] = {
        {"clean", "INIT RESET", "streaming STREAMING_STATE_RESET ok"},
        {"init", "INIT", "streaming STREAMING_STATE_INIT ok"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        start(false);
        if (HasFatalFailure()) return;
        RpcClient client("tcp://127.0.0.1:8004", "");
        RpcClient notes("", "tcp://127.0.0.1:8005");
        init_held(client, 1);
        {
            PendingRequest second(client, req(c.method, "{}", 2));
            EXPECT_FALSE(testsupport::wait_until([&] { return second.answered(); }, kHeldWatchMs))
                << "answered while the start-up was held: " << second.reply();
            release();
            EXPECT_EQ(second.reply(), ok(2)) << daemon_->output();
        }
        EXPECT_EQ(streaming_states(collect_until(notes, c.last)), c.notifications);
        ASSERT_EQ(client.request(req("program_exit", "{}", 3)).value_or(""), ok(3));
        EXPECT_EQ(daemon_->exit_code(60000), 0) << daemon_->output();
        const std::string out = daemon_->output();
        // No second start-up was posted: the library would have refused it in INIT.
        EXPECT_EQ(out.find("already initialized"), std::string::npos) << out;
        EXPECT_EQ(out.find("[state: STRSM_INIT] received unknown message"), std::string::npos)
            << out;
        EXPECT_EQ(out.find(kNoStartUpReport), std::string::npos) << out;
        daemon_.reset();
    }
}

// A start-up step that does not end (the plug-in holds it beyond every bound here): "clean" and
// "init" answer that the start-up under way has not ended, and nothing is posted behind it; the
// daemon's end does not wait on the library for good: it ends without ending the library, says
// so, and answers 1.
TEST_F(HeldStartUp, AStartUpThatDoesNotEndIsAnsweredAsSuchAndTheEndLeavesIt) {
    constexpr int kEndWaitMs = 90000;  // beyond the daemon's own bound of 30 s for the start-up
    start(false, "KELVANE_TEST_VIDCAP_LONGEST_MS=600000");
    if (HasFatalFailure()) return;
    RpcClient client("tcp://127.0.0.1:8004", "");
    init_held(client, 1);
    EXPECT_EQ(client.request(req("clean", "{}", 2), 60000).value_or(""),
              R"({"jsonrpc": "2.0", "error": {"code": 4, "message": "clean failed: the start-up )"
              R"(under way has not ended"}, "id": 2})")
        << daemon_->output();
    EXPECT_EQ(client.request(req("init", "{}", 3), 60000).value_or(""),
              R"({"jsonrpc": "2.0", "error": {"code": 3, "message": "init failed: the start-up )"
              R"(under way has not ended"}, "id": 3})")
        << daemon_->output();
    EXPECT_EQ(daemon_->output().find("already initialized"), std::string::npos);
    ASSERT_EQ(client.request(req("program_exit", "{}", 4)).value_or(""), ok(4));
    EXPECT_EQ(daemon_->exit_code(kEndWaitMs), 1) << daemon_->output();
    const std::string out = daemon_->output();
    EXPECT_NE(out.find("[STA] Ending without ending the library"), std::string::npos) << out;
    EXPECT_EQ(out.find("[MOD] Start-up released"), std::string::npos) << out;
}

// The identity file cannot be written (a folder holds its place): the daemon and its library
// use one identity, in the log records and in the VERSION a receiver gets.
TEST_F(DaemonOnDesktop, OneIdentityWhenTheFileCannotBeWritten) {
    TempDir dir;
    const std::string streamer_dir = subdir(dir, "streamer");
    ASSERT_EQ(mkdir((streamer_dir + "/.saved_uuid").c_str(), 0755), 0);
    std::unique_ptr<ChildProcess> receiver = start_receiver(subdir(dir, "receiver"));
    ASSERT_TRUE(receiver->wait_for("kelvane-dump-receiver: listening", nullptr, 10000));
    DaemonProcess daemon(streamer_dir);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
    RpcClient client;
    ASSERT_EQ(client.request(req("init", "{}", 1)).value_or(""), ok(1));
    collect_until(client, "streaming STREAMING_STATE_INIT ok");
    ASSERT_EQ(client.request(req("connect", R"({"ip":"127.0.0.1","port":8002})", 2)).value_or(""),
              ok(2));
    const std::string got = "[PRO] Got streamer uuid [uuid: ";
    std::string line, sent;
    while (sent.empty() && receiver->read_line(&line, 15000))
        if (line.find(got) != std::string::npos) sent = line.substr(line.find(got) + got.size());
    ASSERT_FALSE(sent.empty()) << receiver->transcript();
    sent = sent.substr(0, sent.find(']'));
    EXPECT_EQ(sent.size(), 36u) << sent;
    EXPECT_EQ(testsupport::log_identities(streamer_dir), std::set<std::string>{sent});

    ASSERT_EQ(client.request(req("program_exit", "{}", 3)).value_or(""), ok(3));
    EXPECT_EQ(daemon.exit_code(30000), 0) << daemon.output();
    receiver->signal(SIGTERM);
}

// A cleanup that cannot end within the bound of "clean" (a capture call that does not return):
// "clean" answers an error and the library stays where it is; an "init" sent meanwhile waits for
// the cleanup and starts the library again once it has ended.
TEST_F(HeldStartUp, CleanThatCannotEndAnswersAnErrorAndInitWaitsForIt) {
    TempDir logs;
    klog_init_with_name_and_path("LIFECYCLE-TEST", nullptr, logs.path().c_str());
    testsupport::ScriptedReceiver receiver(8002);
    ASSERT_TRUE(receiver.ok());
    start(false);
    if (HasFatalFailure()) return;
    RpcClient client("tcp://127.0.0.1:8004", "");
    init_held(client, 1);
    release();
    ASSERT_TRUE(daemontest::wait_machine_state(client, "STRSM_INIT", kStepWaitMs))
        << daemon_->output();
    const std::string addr = R"({"ip":"127.0.0.1","port":8002})";
    auto video_in = [&](size_t n) {
        return receiver.wait([n](const auto &s) { return s.size() > n && !s[n].video.empty(); },
                             kStepWaitMs);
    };
    ASSERT_EQ(client.request(req("connect", addr, 2), kStepWaitMs).value_or(""), ok(2));
    ASSERT_TRUE(video_in(0)) << daemon_->output();

    hold_capture();
    ASSERT_TRUE(daemon_->wait_output("[MOD] Capture held", kStepWaitMs)) << daemon_->output();
    EXPECT_EQ(client.request(req("clean", "{}", 3), 60000).value_or(""),
              R"({"jsonrpc": "2.0", "error": {"code": 4, "message": "clean failed"}, "id": 3})")
        << daemon_->output();
    EXPECT_NE(daemontest::machine_state(client), "STRSM_RESET");
    {
        PendingRequest init(client, req("init", "{}", 4));
        EXPECT_FALSE(testsupport::wait_until([&] { return init.answered(); }, 1000))
            << "answered while the cleanup was under way: " << init.reply();
        release_capture();
        EXPECT_EQ(init.reply(), ok(4)) << daemon_->output();
    }
    EXPECT_TRUE(daemontest::wait_machine_state(client, "STRSM_INIT", kStepWaitMs))
        << daemon_->output();
    EXPECT_EQ(client.request(req("connect", addr, 5), kStepWaitMs).value_or(""), ok(5));
    EXPECT_TRUE(video_in(1)) << daemon_->output();
    ASSERT_EQ(client.request(req("program_exit", "{}", 6)).value_or(""), ok(6));
    EXPECT_EQ(daemon_->exit_code(60000), 0) << daemon_->output();
}

// No desktop needed below: the library is never started.

// A pipe at the identity file's place, with no writer or with one that sends nothing, neither
// holds the start-up nor becomes the identity: a new one is made and saved in its place.
TEST(DaemonProcessLife, APipeAtTheIdentityFileIsReplacedNotWaitedOn) {
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "a writer that sends nothing" : "no writer");
        TempDir dir;
        const std::string file = dir.path() + "/.saved_uuid";
        ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
        const int held = writer ? open(file.c_str(), O_RDWR | O_CLOEXEC) : -1;
        DaemonProcess daemon(dir.path());
        const bool ready = daemon.wait_ready();
        if (held >= 0) close(held);
        ASSERT_TRUE(ready) << daemon.output();
        struct stat st {};
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        const std::set<std::string> logged = testsupport::log_identities(dir.path());
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(testsupport::read_file(file), *logged.begin() + "\n");
        RpcClient client("tcp://127.0.0.1:8004", "");
        EXPECT_EQ(client.request(req("program_exit", "{}", 1)).value_or(""), ok(1));
        EXPECT_EQ(daemon.exit_code(10000), 0) << daemon.output();
    }
}

TEST(DaemonProcessLife, SignalsStopAnIdleDaemon) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        TempDir dir;
        DaemonProcess daemon(dir.path());
        ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
        daemon.signal(sig);
        EXPECT_EQ(daemon.exit_code(5000), 0) << "signal " << sig << "\n" << daemon.output();
        EXPECT_NE(daemon.output().find("[STA] Caught Ctrl-C"), std::string::npos);
    }
}

TEST(DaemonProcessLife, StartsOnLoopbackWithAnIdentityAndRefusesTakenPorts) {
    TempDir dir;
    DaemonProcess first(dir.path());
    ASSERT_TRUE(first.wait_ready()) << first.output();
    const std::string out = first.output();
    EXPECT_NE(out.find("[STA] Waiting for JSON RPC commands on [port: 8004]"), std::string::npos);
    EXPECT_NE(out.find("[STA] Ready to publish notifications on [port: 8005]"), std::string::npos);
    const std::string listening = testsupport::command_output("ss -ltnH");
    EXPECT_NE(listening.find("127.0.0.1:8004"), std::string::npos) << listening;
    EXPECT_NE(listening.find("127.0.0.1:8005"), std::string::npos) << listening;
    EXPECT_EQ(listening.find("0.0.0.0:800"), std::string::npos) << listening;
    EXPECT_EQ(listening.find("*:800"), std::string::npos) << listening;
    std::ifstream uuid_file(dir.path() + "/.saved_uuid");
    std::string uuid;
    std::getline(uuid_file, uuid);
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << uuid;

    {
        TempDir other;
        DaemonProcess second(other.path());
        EXPECT_EQ(second.exit_code(10000), 1) << second.output();
        EXPECT_NE(
            second.output().find("[-] Couldn't create RPC server. Make sure port 8004 is open"),
            std::string::npos)
            << second.output();
    }
    RpcClient client("tcp://127.0.0.1:8004", "");
    EXPECT_EQ(client.request(req("program_exit", "{}", 1)).value_or(""), ok(1));
    EXPECT_EQ(first.exit_code(5000), 0) << first.output();

    // The publish port taken by someone else.
    void *ctx = zmq_ctx_new();
    void *pub = zmq_socket(ctx, ZMQ_PUB);
    ASSERT_EQ(zmq_bind(pub, "tcp://127.0.0.1:8005"), 0);
    {
        TempDir other;
        DaemonProcess third(other.path());
        EXPECT_EQ(third.exit_code(10000), 1) << third.output();
        EXPECT_NE(third.output().find("[-] Couldn't start notification publisher. Make sure port "
                                      "8005 is open"),
                  std::string::npos)
            << third.output();
    }
    int linger = 0;
    zmq_setsockopt(pub, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(pub);
    zmq_ctx_term(ctx);
}

}  // namespace
