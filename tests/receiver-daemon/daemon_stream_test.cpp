// The receiver daemon with a streamer of the project: kelvane-stream (the streaming server library
// with the real capture and x264 plug-ins) on a private Xvfb, in this test's network namespace.
// What the splash browser is told as the streamer comes and goes, how signals end the daemon, and
// that a flood of searches leaves it answering and streaming.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>

#include <string>

#include "stream_check.h"
#include "udp_peer.h"
#include "zmq_rpc.h"

using namespace testsupport;

namespace {

constexpr const char *kGroup = "239.255.255.250";
constexpr const char *kShow[] = {"SHOW", "URL http://127.0.0.1/splash/redir.php"};
constexpr const char *kHide[] = {"HIDE", "URL http://127.0.0.1/splash/blank.html"};
constexpr int kStartMs = 30000;

std::string bin(const char *name) {
    return std::string(getenv("KELVANE_BUILD_DIR")) + "/bin/" + name;
}

// Frames the daemon's library has received so far, from "get_state" (-1 without an answer).
long frames_received() {
    RpcClient client("tcp://127.0.0.1:8006", "");
    const auto reply = client.request(
        "{\"jsonrpc\":\"2.0\",\"method\":\"get_state\",\"params\":{},\"id\":1}", 3000);
    if (!reply) return -1;
    json_t *state = json_loads(reply->c_str(), 0, nullptr);
    const json_t *n = json_object_get(json_object_get(state, "video_jb_stats"), "frames_received");
    const long frames = json_is_integer(n) ? static_cast<long>(json_integer_value(n)) : -1;
    json_decref(state);
    return frames;
}

class DaemonWithStreamer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scene_.ok()) << scene_.failure();
        rdir_ = scene_.receiver_dir();
        sdir_ = scene_.streamer_dir();
        setenv("KELVANE_LOG_PATH", rdir_.c_str(), 1);
        setenv("KELVANE_SETTINGS_FILE", (rdir_ + "/kelvane-manager.json").c_str(), 1);
        splash_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{bin("kelvane-splash-listener")});
        ASSERT_TRUE(splash_->wait_for("listening on", nullptr, 5000));
        seen_ = splash_->lines().size();
    }

    std::unique_ptr<ChildProcess> start_daemon(const std::string &mode) {
        return start_in(rdir_, bin("kelvane-client") + " " + mode);
    }
    std::unique_ptr<ChildProcess> start_streamer(const std::string &args) {
        return start_in(sdir_, bin("kelvane-stream") + " -t 120 " + args);
    }

    // Reads every process until the splash listener has printed `pair` after what it printed so
    // far; every message is checked in order, none may come between.
    bool splash_says(const char *const (&pair)[2], const std::vector<ChildProcess *> &others) {
        const size_t from = seen_;
        std::vector<ChildProcess *> all = others;
        all.push_back(splash_.get());
        const bool got = pump(
            all, [&] { return splash_->lines().size() >= from + 2; }, kStartMs);
        const auto &l = splash_->lines();
        if (!got) return false;
        seen_ = from + 2;
        EXPECT_EQ(l[from], pair[0]);
        EXPECT_EQ(l[from + 1], pair[1]);
        return l[from] == pair[0] && l[from + 1] == pair[1];
    }

    // The daemon ends with status 0 on sig, after disconnecting the streamer.
    void signal_ends_it(int sig, ChildProcess &daemon, ChildProcess &streamer) {
        daemon.signal(sig);
        const std::vector<ChildProcess *> both{&daemon, &streamer};
        EXPECT_TRUE(pump(
            both,
            [&] { return daemon.count("[debug/kelvane-client]: [STA] Interrupt caught.") > 0; },
            10000))
            << daemon.transcript();
        EXPECT_TRUE(pump(
            both,
            [&] {
                return has_line(streamer,
                                "kelvane-stream: receiver 127.0.0.1 "
                                "RECEIVER_STATE_DISCONNECTED");
            },
            20000))
            << tool_lines(streamer);
        const int status = daemon.wait_exit(20000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Its last word to the browser: the streamer is gone.
        EXPECT_TRUE(splash_says(kShow, {&streamer}));
    }

    StreamScene scene_{"640x360x24", "kelvane-daemon-stream"};
    std::string rdir_, sdir_;
    std::unique_ptr<ChildProcess> splash_;
    size_t seen_ = 0;  // splash lines checked so far
};

TEST_F(DaemonWithStreamer, ListeningSplashFollowsTheStreamerAndInterruptEndsIt) {
    auto daemon = start_daemon("-L");
    ASSERT_TRUE(splash_says(kShow, {daemon.get()})) << daemon->transcript();

    // A streamer connects: the splash goes; it leaves: the splash comes back.
    auto first = start_streamer("127.0.0.1");
    ASSERT_TRUE(splash_says(kHide, {daemon.get(), first.get()})) << tool_lines(*first);
    first->signal(SIGTERM);
    ASSERT_TRUE(splash_says(kShow, {daemon.get(), first.get()})) << tool_lines(*first);
    const int status = first->wait_exit(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The daemon still listens: another one is let in.
    auto second = start_streamer("127.0.0.1");
    ASSERT_TRUE(splash_says(kHide, {daemon.get(), second.get()})) << tool_lines(*second);
    signal_ends_it(SIGINT, *daemon, *second);
}

TEST_F(DaemonWithStreamer, ConnectingSplashFollowsTheStreamerAndTerminateEndsIt) {
    auto streamer = start_streamer("");
    ASSERT_TRUE(pump(
        {streamer.get()}, [&] { return has_line(*streamer, "kelvane-stream: waiting for"); },
        kStartMs))
        << tool_lines(*streamer);
    auto daemon = start_daemon("127.0.0.1");
    ASSERT_TRUE(splash_says(kShow, {daemon.get(), streamer.get()})) << daemon->transcript();
    ASSERT_TRUE(splash_says(kHide, {daemon.get(), streamer.get()})) << tool_lines(*streamer);
    signal_ends_it(SIGTERM, *daemon, *streamer);
}

TEST_F(DaemonWithStreamer, SearchFloodLeavesItAnsweringAndStreaming) {
    auto daemon = start_daemon("-L");
    auto streamer = start_streamer("127.0.0.1");
    const std::vector<ChildProcess *> both{daemon.get(), streamer.get()};
    ASSERT_TRUE(splash_says(kShow, both));
    ASSERT_TRUE(splash_says(kHide, both)) << tool_lines(*streamer);
    long before = -1;
    ASSERT_TRUE(pump(
        both, [&] { return (before = frames_received()) > 0; }, kStartMs));

    // Far more searches than the daemon's socket can queue; its answers go unread here.
    constexpr int kFlood = 20000;
    {
        UdpPeer flooder("127.0.0.2", 1901);
        const std::string search =
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
            "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n";
        for (int i = 0; i < kFlood; ++i) {
            flooder.send(kGroup, 1900, search);
            if (i % 500 == 0)
                pump(
                    both, [] { return false; }, 0);
        }
    }

    // A searcher of its own still gets its answer, and the frames keep coming.
    UdpPeer searcher("127.0.0.3", 1901);
    bool answered = false;
    Datagram d;
    ASSERT_TRUE(pump(
        both,
        [&] {
            searcher.send(kGroup, 1900, "M-SEARCH * HTTP/1.1\r\nST: kelvane:recv\r\n\r\n");
            answered = searcher.receive_starting("HTTP/1.1 200 OK", &d, 500);
            return answered;
        },
        10000))
        << daemon->transcript();
    EXPECT_EQ(ssdp_header(d.text, "ST"), "kelvane:recv");
    EXPECT_TRUE(pump(
        both, [&] { return frames_received() > before + 10; }, 10000));
    EXPECT_FALSE(has_line(*streamer,
                          "kelvane-stream: receiver 127.0.0.1 "
                          "RECEIVER_STATE_DISCONNECTED"))
        << tool_lines(*streamer);
    signal_ends_it(SIGTERM, *daemon, *streamer);
}

}  // namespace
