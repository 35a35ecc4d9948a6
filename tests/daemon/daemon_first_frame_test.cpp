// The first frame of a stream as the receiver sees it: the streamer daemon (a process in this
// test's network namespace, on a private Xvfb) streams to a receiver of the project's transport
// in this process, many times over, each stream ended a moment after the streamer counted the
// receiver READY. Each must carry video within that moment, starting with a key frame.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "daemon_process.h"
#include "scripted_receiver.h"
#include "temp_dir.h"
#include "utils/log.h"
#include "zmq_rpc.h"

namespace {

using daemontest::DaemonOnDesktop;
using daemontest::DaemonProcess;
using daemontest::ok;
using daemontest::req;
using daemontest::wait_machine_state;
using testsupport::RpcClient;
using testsupport::ScriptedReceiver;
using testsupport::TempDir;

constexpr int kReceiverPort = 8002;
constexpr int kStreams = 20;
// Each stream ends this long after READY. Far more than a frame's capture and encoding take, even
// on a loaded machine; less than half of a second, within which an idle thread that looks again
// only once a second would miss most streams.
constexpr int kHoldMs = 400;
// Streams that must have had a whole frame within kHoldMs; the rest allows for a loaded machine.
constexpr int kAtLeastWithVideo = 16;
constexpr int kStepWaitMs = 20000;

TEST_F(DaemonOnDesktop, ShortStreamsGetAKeyFrameSoonAfterReady) {
    TempDir dir, logs;
    klog_init_with_name_and_path("FIRST-FRAME-TEST", nullptr, logs.path().c_str());
    ScriptedReceiver receiver(kReceiverPort);
    ASSERT_TRUE(receiver.ok());
    DaemonProcess daemon(dir.path());
    ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
    RpcClient client("tcp://127.0.0.1:8004", "");
    ASSERT_EQ(client.request(req("init", "{}", 1)).value_or(""), ok(1));
    ASSERT_TRUE(wait_machine_state(client, "STRSM_INIT", kStepWaitMs)) << daemon.output();

    const std::string addr = R"({"ip":"127.0.0.1","port":)" + std::to_string(kReceiverPort) + "}";
    int with_video = 0;
    std::string report;
    for (int i = 0; i < kStreams; ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const size_t n = static_cast<size_t>(i);
        ASSERT_EQ(client.request(req("connect", addr, 10 + 2 * i)).value_or(""), ok(10 + 2 * i));
        ASSERT_TRUE(receiver.wait([n](const auto &s) { return s.size() > n && s[n].ready_at != 0; },
                                  kStepWaitMs))
            << daemon.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
        const ScriptedReceiver::Session s = receiver.sessions()[n];
        ASSERT_EQ(client.request(req("disconnect", addr, 11 + 2 * i)).value_or(""), ok(11 + 2 * i));
        ASSERT_TRUE(
            receiver.wait([n](const auto &all) { return all[n].disconnected; }, kStepWaitMs));
        ASSERT_TRUE(wait_machine_state(client, "STRSM_INIT", kStepWaitMs)) << daemon.output();

        ScriptedReceiver::Frame first;
        if (!ScriptedReceiver::first_whole_frame(s.video, &first)) {
            report += " none";
            continue;
        }
        const uint32_t after_ready = first.done_at - s.ready_at;
        report += " " + std::to_string(after_ready);
        if (after_ready <= static_cast<uint32_t>(kHoldMs)) ++with_video;
        // A receiver's decoder can start at its first frame: nothing comes before the key frame.
        EXPECT_TRUE(ScriptedReceiver::is_key_frame(first.bytes));
        EXPECT_EQ(s.video.front().tstamp, first.tstamp)
            << "fragments of an earlier frame came first";
    }
    EXPECT_GE(with_video, kAtLeastWithVideo)
        << "ms from READY to the first whole frame, per stream:" << report;

    ASSERT_EQ(client.request(req("program_exit", "{}", 99)).value_or(""), ok(99));
    EXPECT_EQ(daemon.exit_code(30000), 0) << daemon.output();
}

}  // namespace
