// The receiver daemon as a process, in a private network namespace, when another program holds
// the UDP port its streaming library receives on: it cannot receive, so it must say so and end
// with a failure status, and never announce itself as a receiver meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "temp_dir.h"
#include "tsan_zmq.h"
#include "udp_peer.h"

using testsupport::ChildProcess;
using testsupport::Datagram;
using testsupport::UdpPeer;

namespace {

constexpr const char *kGroup = "239.255.255.250";
constexpr int kReceiverPort = 8002;

std::string bin(const char *name) {
    return std::string(getenv("KELVANE_BUILD_DIR")) + "/bin/" + name;
}

TEST(DaemonPortTaken, EndsWithAFailureAndNeverAnnounces) {
    testsupport::tsan_zmq_children();  // the daemon uses ZeroMQ
    testsupport::TempDir dir("kelvane-daemon-port");
    ASSERT_TRUE(dir.ok());
    testsupport::WorkingDir in(dir.path());  // the device identity file lives there
    ASSERT_TRUE(in.ok());
    setenv("KELVANE_LOG_PATH", dir.path().c_str(), 1);
    setenv("KELVANE_SETTINGS_FILE", dir.file("kelvane-manager.json").c_str(), 1);
    UdpPeer announcements(kGroup, 1900);
    ASSERT_TRUE(announcements.join(kGroup, "127.0.0.1"));
    UdpPeer holder("0.0.0.0", kReceiverPort);
    ASSERT_TRUE(holder.bound());

    for (const char *mode : {"-L", "127.0.0.1"}) {  // listening, or connecting to a streamer
        SCOPED_TRACE(mode);
        ChildProcess daemon({bin("kelvane-client"), mode});
        EXPECT_TRUE(daemon.wait_for(
            "[fatal/kelvane-client]: [STA] The streaming library could not start", nullptr, 20000))
            << daemon.transcript();
        const int status = daemon.wait_exit(20000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status << "\n"
                                                                   << daemon.transcript();
        std::string line;
        while (daemon.read_line(&line, 1000)) {
        }
        EXPECT_EQ(daemon.count("[error/libkelvane-client]: [STA] Fatal error! Cannot initialize "
                               "the network stack [port: 8002]"),
                  1)
            << daemon.transcript();
        // Whatever it sent is queued here by now: it has ended.
        Datagram d;
        EXPECT_FALSE(announcements.receive_starting("NOTIFY", &d, 200)) << d.text;
    }
}

}  // namespace
