// The streaming server library with the real capture and encode plug-ins, streaming to a stock
// receiver when its X server goes away: the capture's rebuild then waits for the desktop with the
// pipeline locks held. The network thread must keep serving (a second receiver gets in), the
// wait and the recovery are logged once each, and a cleanup ends. An X server started again on
// the same display has its display changes followed as the first one had. Runs in a private
// network namespace (the streamer's port is fixed); not under ThreadSanitizer, as Xlib's locking
// after a lost connection is not clean enough for it.
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "capture_host.h"
#include "child_process.h"
#include "libkelvane-server.h"
#include "streamer_sizes.h"
#include "xvfb_fixture.h"

using namespace capture_test;
using testsupport::ChildProcess;

namespace {

std::atomic<int> g_state{-1};
std::atomic<int> g_disconnected{0};

int on_receiver(char *, ClientConnectionState_t state, const char *) {
    if (state == CLIENT_STATE_DISCONNECTED) g_disconnected++;
    return 0;
}
int on_streaming(StreamingState_t state) {
    g_state = state;
    return 0;
}

// Times text occurs in the log files so far.
int log_count(const std::string &text) {
    int n = 0;
    for (const char *f : {"/kelvane.log.0", "/kelvane.log.1"}) {
        std::ifstream in(log_dir() + f);
        std::stringstream all;
        all << in.rdbuf();
        const std::string s = all.str();
        for (size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + 1))
            ++n;
    }
    return n;
}

// A streamer's working directory and logging for each test.
class StreamerDesktopLoss : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        start_logging();
    }
    StreamerDir dir_;
};

// Each test cleans the library up and the next one starts it again; it is destroyed once, last.
class DestroyLast : public ::testing::Environment {
  public:
    void TearDown() override { kelvane_server_destroy(); }
};
[[maybe_unused]] const auto *const destroy_last =
    ::testing::AddGlobalTestEnvironment(new DestroyLast);

// The library started on the desktop that DISPLAY names, in INIT.
::testing::AssertionResult streamer_started() {
    static Streamer_Callback_t cb{on_receiver, on_streaming};
    if (kelvane_server_init(1, &cb) != 0) return ::testing::AssertionFailure() << "init refused";
    if (!wait_until([] { return g_state.load() == STREAMING_STATE_INIT; }, 30000))
        return ::testing::AssertionFailure() << "no INIT";
    return ::testing::AssertionSuccess();
}

ChildProcess *stock_receiver() {
    return new ChildProcess(
        {KS_STOCK_RECEIVER, "connect", "127.0.0.1", "8001", "--handshake", "--run-ms", "120000"});
}

// Reads the receiver's lines until it has had INIT, AV_SETTINGS and the SET_VIDEO_PARAMS reply
// on sub-channel 0; the reply's hex goes to *params.
bool handshake_seen(ChildProcess &r, std::string *params, int timeout_ms) {
    bool init = false, settings = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    while (!(init && settings && !params->empty())) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !r.read_line(&line, static_cast<int>(left))) return false;
        std::istringstream words(line);
        std::string what, hex;
        int channel = -1, flags = 0, length = 0;
        words >> what >> channel >> flags >> length >> hex;
        if (what != "recv" || channel != 0) continue;
        if (hex.compare(0, 2, "01") == 0) init = true;
        if (hex.compare(0, 2, "0f") == 0) settings = true;
        if (hex.compare(0, 2, "04") == 0) *params = hex;
    }
    return true;
}

TEST_F(StreamerDesktopLoss, NetworkServesAndCleanupEndsWhileTheDesktopIsGone) {
    Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    ASSERT_TRUE(streamer_started());

    std::unique_ptr<ChildProcess> first(stock_receiver());
    std::string params;
    ASSERT_TRUE(handshake_seen(*first, &params, 20000)) << first->transcript();
    ASSERT_TRUE(first->wait_for("recv 1 ", nullptr, 20000)) << "no video";

    xvfb.kill_now();
    const std::string waiting = "Could not get new resolution";
    ASSERT_TRUE(wait_until([&] { return log_count(waiting) > 0; }, 20000))
        << "the capture did not start waiting for the desktop";

    // The network thread serves a new receiver while the rebuild holds the pipeline locks; the
    // reply carries the sizes of the last build.
    std::unique_ptr<ChildProcess> second(stock_receiver());
    params.clear();
    EXPECT_TRUE(handshake_seen(*second, &params, 20000)) << second->transcript();
    EXPECT_EQ(params.substr(0, 6 + 32),
              "040011"
              "00000280000001e0"
              "00000280000001e0");
    std::string line;
    while (first->read_line(&line, 100)) {
    }
    EXPECT_EQ(first->count("disconnect"), 0) << first->transcript();
    EXPECT_EQ(g_disconnected.load(), 0);

    // Two more seconds of waiting: about twenty retries, logged once.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(log_count(waiting), 1);
    EXPECT_LE(log_count("Failed to CreateDXGIFactory1"), 1);

    // The desktop comes back on the same display: the recovery is logged once, and both
    // receivers get video.
    const std::string again = "Desktop can be captured again";
    ASSERT_TRUE(xvfb.restart());
    ASSERT_TRUE(wait_until([&] { return log_count(again) > 0; }, 30000)) << "no recovery";
    EXPECT_TRUE(first->wait_for("recv 1 ", nullptr, 20000)) << "no video after the recovery";
    EXPECT_TRUE(second->wait_for("recv 1 ", nullptr, 20000)) << "no video for the newcomer";
    EXPECT_EQ(log_count(again), 1);
    EXPECT_EQ(log_count(waiting), 1);

    // Gone again, for the cleanup below.
    xvfb.kill_now();
    ASSERT_TRUE(wait_until([&] { return log_count(waiting) == 2; }, 20000));

    // A cleanup ends, and host queries answer while it joins the capture thread.
    ASSERT_EQ(kelvane_server_cleanup(), 0);
    auto dump = std::async(std::launch::async, [] {
        json_t *state = kelvane_server_json_dump_state();
        const bool ok = state != nullptr;
        json_decref(state);
        kelvane_server_get_mode_settings(IM_MODE_WORK);
        return ok;
    });
    ASSERT_EQ(dump.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a host query waited for the cleanup";
    EXPECT_TRUE(dump.get());
    EXPECT_TRUE(wait_until([] { return g_state.load() == STREAMING_STATE_RESET; }, 30000))
        << "the cleanup did not end";
    EXPECT_EQ(log_count("Stopped waiting for the desktop"), 1);
}

// The X server started again on the same display while the streamer waits for a receiver (so
// nothing reads its capture), then set to another size: the capture plug-in's message window
// reports the change, the capture and the encoder are rebuilt for the new size at once, and a
// receiver that comes then is told that size and gets video.
TEST_F(StreamerDesktopLoss, ADisplayChangeAfterARestartIsFollowedBeforeAReceiverComes) {
    Xvfb xvfb("1366x768x24");
    ASSERT_TRUE(xvfb.ok());
    ASSERT_TRUE(streamer_started());
    EXPECT_EQ(capture_width(), 1366);

    ASSERT_TRUE(xvfb.restart());
    ASSERT_EQ(testsupport::set_display_mode(1024, 768), 0);
    EXPECT_TRUE(wait_until(
        [] { return capture_width() == 1024 && encode_size() == std::make_pair(1024, 768); },
        30000))
        << "capture " << capture_width() << ", encoder " << encode_size().first << "x"
        << encode_size().second;

    std::unique_ptr<ChildProcess> receiver(stock_receiver());
    std::string params;
    ASSERT_TRUE(handshake_seen(*receiver, &params, 20000)) << receiver->transcript();
    // Capture and encode sizes, 1024 x 768 each.
    EXPECT_EQ(params.substr(0, 6 + 32),
              "040011"
              "0000040000000300"
              "0000040000000300");
    EXPECT_TRUE(receiver->wait_for("recv 1 ", nullptr, 20000)) << "no video";

    ASSERT_EQ(kelvane_server_cleanup(), 0);
    EXPECT_TRUE(wait_until([] { return g_state.load() == STREAMING_STATE_RESET; }, 30000))
        << "the cleanup did not end";
}

}  // namespace
