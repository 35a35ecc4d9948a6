// The streamer daemon (a process in this test's network namespace) while its desktop, a private
// Xvfb, hangs or goes away under a stream to a receiver in this process: commands answer what
// they did, the display changes of X servers started again are followed, X servers that are
// gone leave nothing open behind, and one that lets connections in and then goes silent holds
// neither the commands nor the daemon's end.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "daemon_process.h"
#include "scripted_receiver.h"
#include "stalled_x_server.h"
#include "temp_dir.h"
#include "utils/log.h"
#include "zmq_rpc.h"

namespace {

using daemontest::DaemonOnDesktop;
using daemontest::DaemonProcess;
using daemontest::machine_state;
using daemontest::ok;
using daemontest::req;
using daemontest::wait_machine_state;
using testsupport::RpcClient;
using testsupport::ScriptedReceiver;
using testsupport::TempDir;

constexpr int kReceiverPort = 8002;
constexpr int kStepWaitMs = 30000;
constexpr const char *kLost = "[MOD] Could not get new resolution";
constexpr const char *kBack = "[MOD] Desktop can be captured again";
constexpr const char *kReported = "[MOD] Received WM_DISPLAYCHANGE.";
constexpr const char *kRebuiltSmaller =
    "[MOD] Initialized video capture with resolution [resolution: 512x384";

const std::string kReceiver = R"({"ip":"127.0.0.1","port":8002})";

// The daemon on the fixture's desktop, with a receiver of the project's transport waiting for it.
class DesktopUnderStream : public DaemonOnDesktop {
  protected:
    void SetUp() override {
        DaemonOnDesktop::SetUp();
        if (HasFatalFailure()) return;
        klog_init_with_name_and_path("DESKTOP-TEST", nullptr, logs_.path().c_str());
        receiver_ = std::make_unique<ScriptedReceiver>(kReceiverPort);
        ASSERT_TRUE(receiver_->ok());
        daemon_ = std::make_unique<DaemonProcess>(dir_.path());
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->output();
    }

    // "init", then "connect" to the receiver, which is READY and gets video: its session number.
    size_t stream(int id) {
        EXPECT_EQ(client_.request(req("init", "{}", id)).value_or(""), ok(id));
        EXPECT_TRUE(wait_machine_state(client_, "STRSM_INIT", kStepWaitMs)) << daemon_->output();
        const size_t n = receiver_->sessions().size();
        EXPECT_EQ(client_.request(req("connect", kReceiver, id + 1), kStepWaitMs).value_or(""),
                  ok(id + 1));
        EXPECT_TRUE(more_video(n, 0)) << daemon_->output();
        return n;
    }

    // Whether session n gets video beyond the `fragments` it had.
    bool more_video(size_t n, size_t fragments) {
        return receiver_->wait(
            [&](const auto &s) { return s.size() > n && s[n].video.size() > fragments; },
            kStepWaitMs);
    }
    size_t fragments(size_t n) { return receiver_->sessions()[n].video.size(); }

    void exit_daemon() {
        EXPECT_EQ(client_.request(req("program_exit", "{}", 99), kStepWaitMs).value_or(""), ok(99));
        EXPECT_EQ(daemon_->exit_code(kStepWaitMs), 0) << daemon_->output();
    }

    TempDir logs_, dir_;
    std::unique_ptr<ScriptedReceiver> receiver_;
    std::unique_ptr<DaemonProcess> daemon_;
    RpcClient client_{"tcp://127.0.0.1:8004", ""};
};

// The X server stops answering mid-stream (SIGSTOP). "clean" ends the library within its bound
// and says so; "init" starts it again, and the start-up completes once the server answers again;
// a receiver can then be connected. Each reply matches the state the library is in.
TEST_F(DesktopUnderStream, CleanAndInitWhileTheDesktopHangs) {
    stream(1);
    xvfb_.suspend(true);
    // Long enough for the capture to be waiting on the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(client_.request(req("clean", "{}", 3), 60000).value_or("<none>"), ok(3))
        << daemon_->output();
    EXPECT_EQ(machine_state(client_), "STRSM_RESET") << daemon_->output();
    EXPECT_EQ(client_.request(req("init", "{}", 4), kStepWaitMs).value_or("<none>"), ok(4));
    xvfb_.suspend(false);
    EXPECT_TRUE(wait_machine_state(client_, "STRSM_INIT", kStepWaitMs)) << daemon_->output();
    const size_t n = receiver_->sessions().size();
    EXPECT_EQ(client_.request(req("connect", kReceiver, 5), kStepWaitMs).value_or("<none>"), ok(5));
    EXPECT_TRUE(more_video(n, 0)) << daemon_->output();
    exit_daemon();
}

// X servers killed and started again on the same display under a stream, each then set to
// another size: the capture comes back each time, the capture plug-in's message window reports
// the change, the capture is rebuilt for it and the stream goes on; the daemon then holds no more
// descriptors (none to the servers gone) and no more threads than before. A "clean" while the
// server is away ends and says so.
TEST_F(DesktopUnderStream, RestartedXServersKeepReportingDisplayChangesAndLeaveNothingBehind) {
    const size_t n = stream(1);
    const int descriptors = daemon_->descriptors(), threads = daemon_->threads();
    auto reached = [&](const char *text, int times) {
        return testsupport::wait_until([&] { return daemon_->count(text) >= times; }, kStepWaitMs);
    };
    constexpr int kRestarts = 4;
    for (int k = 1; k <= kRestarts; ++k) {
        SCOPED_TRACE("restart " + std::to_string(k));
        xvfb_.kill_now();
        ASSERT_TRUE(reached(kLost, k)) << daemon_->output();
        ASSERT_TRUE(xvfb_.restart());
        ASSERT_TRUE(reached(kBack, k)) << daemon_->output();
        ASSERT_TRUE(more_video(n, fragments(n))) << daemon_->output();
        const int reports = daemon_->count(kReported), rebuilt = daemon_->count(kRebuiltSmaller);
        ASSERT_EQ(testsupport::set_display_mode(512, 384), 0);
        EXPECT_TRUE(reached(kReported, reports + 1)) << daemon_->output();
        EXPECT_TRUE(reached(kRebuiltSmaller, rebuilt + 1)) << daemon_->output();
        EXPECT_TRUE(more_video(n, fragments(n))) << daemon_->output();
    }
    EXPECT_LE(daemon_->descriptors(), descriptors);
    EXPECT_LE(daemon_->threads(), threads);

    xvfb_.kill_now();
    ASSERT_TRUE(reached(kLost, kRestarts + 1)) << daemon_->output();
    EXPECT_EQ(client_.request(req("clean", "{}", 3), kStepWaitMs).value_or("<none>"), ok(3));
    EXPECT_EQ(machine_state(client_), "STRSM_RESET") << daemon_->output();
    exit_daemon();
}

// The daemon's desktop is an X server that lets each connection in with one byte of its answer
// and then goes silent, so that the start-up waits in the open of the desktop. "clean" answers
// ok only once that start-up has ended and the library is in RESET, else that it has not ended;
// "init" answers ok only with a start-up under way again (the server is asked again), else that the
// earlier one has not ended; "program_exit" or SIGTERM then ends the daemon, its library ended.
TEST(StalledDesktop, CommandsAnswerWhatHappenedAndTheDaemonEnds) {
    constexpr int kAnswerWaitMs = 60000;
    constexpr int kEndWaitMs = 60000;
    const std::string clean_failed =
        R"({"jsonrpc": "2.0", "error": {"code": 4, "message": "clean failed: the start-up under )"
        R"(way has not ended"}, "id": 2})";
    const std::string init_failed =
        R"({"jsonrpc": "2.0", "error": {"code": 3, "message": "init failed: the start-up under )"
        R"(way has not ended"}, "id": 3})";
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "program_exit");
        TempDir dir;
        testsupport::StalledXServer stalled(70);
        ASSERT_TRUE(stalled.ok());
        DaemonProcess daemon(dir.path(), "DISPLAY='" + stalled.display() + "'");
        ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
        RpcClient client("tcp://127.0.0.1:8004", "");
        ASSERT_EQ(client.request(req("init", "{}", 1)).value_or(""), ok(1));
        // The probe and Xlib's open, which then waits.
        ASSERT_TRUE(stalled.wait_answered(2, kStepWaitMs)) << daemon.output();

        const std::string cleaned =
            client.request(req("clean", "{}", 2), kAnswerWaitMs).value_or("<none>");
        if (cleaned == ok(2)) {
            // The start-up has reported its end.
            EXPECT_TRUE(daemon.wait_streaming_state("STREAMING_STATE_RESET", kStepWaitMs))
                << "clean answered ok with the start-up not undone\n"
                << daemon.output();
            EXPECT_EQ(machine_state(client), "STRSM_RESET");
        } else {
            EXPECT_EQ(cleaned, clean_failed) << daemon.output();
        }

        const int asked = stalled.answered();
        const std::string inited =
            client.request(req("init", "{}", 3), kAnswerWaitMs).value_or("<none>");
        if (inited == ok(3)) {
            EXPECT_TRUE(stalled.wait_answered(asked + 1, kStepWaitMs))
                << "init answered ok with no start-up under way\n"
                << daemon.output();
        } else {
            EXPECT_EQ(inited, init_failed) << daemon.output();
        }

        if (by_signal) {
            daemon.signal(SIGTERM);
        } else {
            EXPECT_EQ(client.request(req("program_exit", "{}", 4)).value_or(""), ok(4));
        }
        EXPECT_EQ(daemon.exit_code(kEndWaitMs), 0) << daemon.output();
    }
}

}  // namespace
