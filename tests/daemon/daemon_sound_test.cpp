// The user's sound around the streamer daemon, as a real process on a private Xvfb and a private
// PulseAudio: a stream with sound mutes and reroutes the speakers and gives back exactly what it
// changed, and a daemon killed while streaming has its leftovers put back by the next start,
// from whatever folder that start runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "daemon_process.h"
#include "pulse_server.h"
#include "temp_dir.h"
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
using testsupport::PulseServer;
using testsupport::RpcClient;
using testsupport::TempDir;
using testsupport::wait_until;

constexpr const char *kTap = "kelvane_tap";
constexpr const char *kSpeakers = "speakers";
constexpr const char *kReceiver = R"({"ip":"127.0.0.1","port":8002})";
constexpr const char *kMuting = "[STA] Muting sound on the streaming machine!";
constexpr const char *kUnmuting = "[STA] Un-muting sound on the streaming machine!";
// Bound of each step of a daemon, its plug-ins and the sound server.
constexpr int kStepMs = 20000;

// Whether the user had muted the speakers before the stream.
class DaemonSound : public DaemonOnDesktop, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        DaemonOnDesktop::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(pulse_.running()) << "pulseaudio did not start";
        ASSERT_GE(pulse_.add_sink(kSpeakers), 0);
        ASSERT_TRUE(pulse_.set_default(kSpeakers));
        ASSERT_TRUE(pulse_.set_mute(kSpeakers, muted_before()));
        receiver_ = start_receiver(subdir(dir_, "receiver"));
        ASSERT_TRUE(receiver_->wait_for("kelvane-dump-receiver: listening", nullptr, 10000));
    }
    void TearDown() override {
        if (receiver_) receiver_->signal(SIGTERM);
    }

    bool muted_before() const { return GetParam(); }

    // A daemon in a folder of its own under the test's, ready for requests.
    void start_daemon(const std::string &folder, std::unique_ptr<DaemonProcess> *daemon) {
        *daemon = std::make_unique<DaemonProcess>(subdir(dir_, folder));
        ASSERT_TRUE((*daemon)->wait_ready()) << (*daemon)->output();
    }

    // A daemon that streams in the "video" mode (sound on) to the receiver, once its capture
    // has muted.
    void stream_with_sound(RpcClient &client, const std::string &folder,
                           std::unique_ptr<DaemonProcess> *started) {
        start_daemon(folder, started);
        ASSERT_FALSE(HasFatalFailure());
        DaemonProcess &daemon = **started;
        ASSERT_EQ(client.request(req("init", "{}", 1)).value_or(""), ok(1));
        ASSERT_TRUE(daemon.wait_streaming_state("STREAMING_STATE_INIT", kStepMs))
            << daemon.output();
        ASSERT_EQ(
            client.request(req("set_settings", R"({"streaming_mode":"video"})", 2)).value_or(""),
            ok(2));
        ASSERT_EQ(client.request(req("connect", kReceiver, 3)).value_or(""), ok(3));
        ASSERT_TRUE(receiver_->wait_for("kelvane-dump-receiver: READY", nullptr, kStepMs))
            << daemon.output();
        // Logged once the capture has started, which mutes and reroutes before it.
        ASSERT_TRUE(daemon.wait_output(kMuting, kStepMs)) << daemon.output();
        EXPECT_EQ(1, pulse_.muted(kSpeakers));
        EXPECT_EQ(kTap, pulse_.default_sink());
        EXPECT_EQ(1, pulse_.count_modules("module-loopback"));
    }

    // "clean" until the library is back in RESET, then "program_exit".
    static void clean_and_exit(RpcClient &client, DaemonProcess &daemon) {
        ASSERT_EQ(client.request(req("clean", "{}", 10), kStepMs).value_or(""), ok(10));
        ASSERT_TRUE(daemon.wait_output("[state: STRSM_RESET]", kStepMs)) << daemon.output();
        ASSERT_EQ(client.request(req("program_exit", "{}", 11)).value_or(""), ok(11));
        EXPECT_EQ(daemon.exit_code(30000), 0) << daemon.output();
    }

    // The user's routing as it was before the stream, and no marker of it left.
    void expect_as_before() {
        EXPECT_EQ(kSpeakers, pulse_.default_sink());
        EXPECT_FALSE(pulse_.has_sink(kTap));
        EXPECT_EQ(0, pulse_.count_modules("module-loopback"));
        EXPECT_EQ(muted_before() ? 1 : 0, pulse_.muted(kSpeakers));
        EXPECT_NE(0, access(pulse_.restore_marker().c_str(), F_OK));
    }

    PulseServer pulse_;  // first: the daemons take its server from the environment
    TempDir dir_;
    std::unique_ptr<ChildProcess> receiver_;
};

// The end of a stream and the cleanup undo the mute only where the stream muted.
TEST_P(DaemonSound, StreamGivesBackOnlyWhatItChanged) {
    RpcClient client;
    std::unique_ptr<DaemonProcess> daemon;
    stream_with_sound(client, "streamer", &daemon);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_EQ(client.request(req("disconnect", kReceiver, 4)).value_or(""), ok(4));
    ASSERT_TRUE(daemon->wait_output(kUnmuting, kStepMs)) << daemon->output();
    // The unmute follows its log line on the capture thread: awaited where it happens, and
    // checked once the cleanup has ended that thread where it must not.
    if (!muted_before()) {
        EXPECT_TRUE(wait_until([&] { return pulse_.muted(kSpeakers) == 0; }));
    }
    clean_and_exit(client, *daemon);
    expect_as_before();
}

// A daemon killed while streaming leaves the speakers muted and the tap as the default; the next
// daemon, started from another folder and streaming no sound, puts them back.
TEST_P(DaemonSound, KilledStreamIsPutBackByTheNextStart) {
    {
        RpcClient client;
        std::unique_ptr<DaemonProcess> first;
        stream_with_sound(client, "first", &first);
        ASSERT_FALSE(HasFatalFailure());
        first->signal(SIGKILL);
        ASSERT_EQ(SIGKILL, first->end_signal(10000));
    }
    ASSERT_EQ(kTap, pulse_.default_sink());
    ASSERT_EQ(1, pulse_.muted(kSpeakers));

    std::unique_ptr<DaemonProcess> second;
    start_daemon("second", &second);
    ASSERT_FALSE(HasFatalFailure());
    RpcClient client;
    ASSERT_EQ(client.request(req("init", "{}", 1)).value_or(""), ok(1));
    ASSERT_TRUE(second->wait_streaming_state("STREAMING_STATE_INIT", kStepMs)) << second->output();
    EXPECT_EQ(client.request(req("set_settings", R"({"streaming_mode":"work"})", 2)).value_or(""),
              ok(2));
    clean_and_exit(client, *second);
    expect_as_before();
    const std::string unmuted = muted_before() ? "no" : kSpeakers;
    EXPECT_NE(second->output().find("Restored the sound routing of an earlier run [sink: " +
                                    std::string(kSpeakers) + "] [unmuted: " + unmuted + "]"),
              std::string::npos)
        << second->output();
}

INSTANTIATE_TEST_SUITE_P(Speakers, DaemonSound, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("MutedBefore")
                                               : std::string("UnmutedBefore");
                         });

}  // namespace
