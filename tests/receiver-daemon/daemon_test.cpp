// The receiver daemon as a process, in a private network namespace with a private /tmp: its
// command line, announcements, splash messages, JSON-RPC and the ways it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "fake_streamer.h"
#include "file_wait.h"
#include "identity_files.h"
#include "temp_dir.h"
#include "timed_file.h"
#include "udp_peer.h"
#include "zmq_rpc.h"

using testsupport::ChildProcess;
using testsupport::Datagram;
using testsupport::UdpPeer;

namespace {

constexpr const char *kGroup = "239.255.255.250";
// A daemon's first announcement says it has started: a bound far beyond any start-up, as a
// sanitizer build on a loaded machine takes seconds to start.
constexpr int kStartedMs = 20000;

std::string bin(const char *name) {
    return std::string(getenv("KELVANE_BUILD_DIR")) + "/bin/" + name;
}

std::string header(const std::string &text, const std::string &name) {
    return testsupport::ssdp_header(text, name);
}

class Daemon : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::tsan_zmq_children();  // the daemon uses ZeroMQ too
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);  // the device identity file lives here
        settings_ = dir_.path() + "/kelvane-manager.json";
        setenv("KELVANE_LOG_PATH", dir_.path().c_str(), 1);
        setenv("KELVANE_SETTINGS_FILE", settings_.c_str(), 1);
        announcements_ = std::make_unique<UdpPeer>(kGroup, 1900);
        ASSERT_TRUE(announcements_->join(kGroup, "127.0.0.1"));
    }
    void TearDown() override {
        if (chdir("/") != 0) ADD_FAILURE();
    }
    void write_settings(const std::string &name, time_t mtime) {
        ASSERT_TRUE(
            testsupport::write_file_at(settings_, "{\"hostname\":\"" + name + "\"}", mtime));
    }
    // A searcher on the far side of a link repeats its search (every half second, as many times
    // as given) until it is answered; true when the answer came from the daemon's end of the link.
    static bool answered_across(const testsupport::PeerNamespace &far,
                                const std::string &daemon_address, int tries) {
        auto searcher = far.make_peer(far.there_address(), 1901);
        if (!searcher || !searcher->join(kGroup, far.there_address())) return false;
        Datagram d;
        for (int i = 0; i < tries; ++i) {
            searcher->send(kGroup, 1900, "M-SEARCH * HTTP/1.1\r\nST: kelvane:recv\r\n\r\n");
            if (searcher->receive_starting("HTTP/1.1 200 OK", &d, 500))
                return d.from == daemon_address;
        }
        return false;
    }
    // One JSON-RPC exchange on port 8006 ("<none>" when no reply came).
    static std::string rpc(const std::string &request) {
        testsupport::RpcClient client("tcp://127.0.0.1:8006", "");
        return client.request(request, 3000).value_or("<none>");
    }

    testsupport::TempDir dir_{"kelvane-daemon"};
    std::string settings_;
    std::unique_ptr<UdpPeer> announcements_;
};

TEST_F(Daemon, WithoutArgumentsPrintsUsage) {
    ChildProcess daemon({bin("kelvane-client")});
    EXPECT_TRUE(daemon.wait_for("[error/kelvane-client]: [-] Usage: ", nullptr, 5000))
        << daemon.transcript();
    const int status = daemon.wait_exit(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Datagram d;
    EXPECT_FALSE(announcements_->receive_starting("NOTIFY", &d, 300));
}

TEST_F(Daemon, ListensAnnouncesAndStopsOnRequest) {
    ChildProcess splash({bin("kelvane-splash-listener")});
    ASSERT_TRUE(splash.wait_for("listening on", nullptr, 5000));
    write_settings("Living-Room", 1000000);
    ChildProcess daemon({bin("kelvane-client"), "-L"});

    Datagram d;
    ASSERT_TRUE(announcements_->receive_starting("NOTIFY", &d, kStartedMs)) << daemon.transcript();
    EXPECT_EQ(header(d.text, "KELVANE-NAME"), "Living-Room");
    EXPECT_EQ(header(d.text, "NT"), "kelvane:recv");
    std::string line;
    ASSERT_TRUE(splash.read_line(&line, 3000));
    EXPECT_EQ(line, "SHOW");
    ASSERT_TRUE(splash.read_line(&line, 3000));
    EXPECT_EQ(line, "URL http://127.0.0.1/splash/redir.php");

    // The watcher's first look at the file may still announce the old name once.
    write_settings("Kitchen", 1000010);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    std::string name;
    while (name != "Kitchen" && std::chrono::steady_clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (announcements_->receive_starting("NOTIFY", &d, static_cast<int>(left.count()) + 1))
            name = header(d.text, "KELVANE-NAME");
    }
    EXPECT_EQ(name, "Kitchen");
    UdpPeer searcher("127.0.0.2", 1901);
    searcher.join(kGroup, "127.0.0.1");
    searcher.send(kGroup, 1900, "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n");
    ASSERT_TRUE(searcher.receive_starting("HTTP/1.1 200 OK", &d, 2000));
    EXPECT_EQ(header(d.text, "ST"), "kelvane:recv");
    EXPECT_EQ(d.port, 1901);

    const std::string state =
        rpc("{\"jsonrpc\":\"2.0\",\"method\":\"get_state\",\"params\":{},\"id\":7}");
    EXPECT_NE(state.find("\"id\": 7"), std::string::npos) << state;
    const std::string bye =
        rpc("{\"jsonrpc\":\"2.0\",\"method\":\"program_exit\",\"params\":{},\"id\":5}");
    EXPECT_NE(bye.find("\"result\": \"ok\""), std::string::npos) << bye;
    const int status = daemon.wait_exit(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon.transcript();
    // No byebye at the end.
    while (announcements_->receive_starting("NOTIFY", &d, 200))
        EXPECT_EQ(header(d.text, "NTS"), "ssdp:alive");
    splash.signal(SIGTERM);
}

// A link deleted and made again at once with the same addresses (a cable plugged back in): the
// daemon answers searches on it again and announces on it.
TEST_F(Daemon, AnswersAndAnnouncesAgainAfterALinkIsMadeAgain) {
    testsupport::PeerNamespace far("vD1", "10.7.1.1", "vD2", "10.7.1.2");
    ASSERT_TRUE(far.ok());
    write_settings("Before", 1000000);
    ChildProcess daemon({bin("kelvane-client"), "-L"});
    Datagram d;
    ASSERT_TRUE(announcements_->receive_starting("NOTIFY", &d, kStartedMs)) << daemon.transcript();
    ASSERT_TRUE(answered_across(far, "10.7.1.1", 20)) << daemon.transcript();

    ASSERT_TRUE(far.relink());
    EXPECT_TRUE(answered_across(far, "10.7.1.1", 20)) << daemon.transcript();
    // A new name is announced at once, on the new link too.
    auto listener = far.make_peer(kGroup, 1900);
    ASSERT_TRUE(listener && listener->join(kGroup, "10.7.1.2"));
    write_settings("After", 1000010);
    std::string name;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (name != "After" && std::chrono::steady_clock::now() < until)
        if (listener->receive_starting("NOTIFY", &d, 500)) name = header(d.text, "KELVANE-NAME");
    EXPECT_EQ(name, "After") << daemon.transcript();
    EXPECT_EQ(d.from, "10.7.1.1");
    daemon.signal(SIGTERM);
    const int status = daemon.wait_exit(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon.transcript();
}

// A settings file far larger than any real one (200 MB, sparse) is refused with one line, and
// the receiver keeps the name it had; a good file afterwards is taken.
TEST_F(Daemon, ASettingsFileBeyondTheBoundIsRefusedAndTheNameStays) {
    write_settings("Good", 1000000);
    ChildProcess daemon({bin("kelvane-client"), "-L"});
    Datagram d;
    ASSERT_TRUE(announcements_->receive_starting("NOTIFY", &d, 10000)) << daemon.transcript();
    EXPECT_EQ(header(d.text, "KELVANE-NAME"), "Good");

    const std::string made = settings_ + ".new";
    ASSERT_TRUE(
        testsupport::write_sized_file_at(made, "{\"hostname\":\"Huge\"}", 200 << 20, 1000010));
    ASSERT_EQ(rename(made.c_str(), settings_.c_str()), 0);
    EXPECT_TRUE(daemon.wait_for(
        "[error/configuration-manager]: [-] Settings file too large, the last settings stay",
        nullptr, 10000))
        << daemon.transcript();
    UdpPeer searcher("127.0.0.2", 1901);
    ASSERT_TRUE(searcher.join(kGroup, "127.0.0.1"));
    searcher.send(kGroup, 1900, "M-SEARCH * HTTP/1.1\r\nST: kelvane:recv\r\n\r\n");
    ASSERT_TRUE(searcher.receive_starting("HTTP/1.1 200 OK", &d, 10000));
    EXPECT_EQ(header(d.text, "KELVANE-NAME"), "Good");

    write_settings("Back", 1000020);
    std::string name;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (name != "Back" && std::chrono::steady_clock::now() < until)
        if (announcements_->receive_starting("NOTIFY", &d, 500))
            name = header(d.text, "KELVANE-NAME");
    EXPECT_EQ(name, "Back");
    daemon.signal(SIGTERM);
    const int status = daemon.wait_exit(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon.transcript();
}

// A process's session and controlling terminal (0: none), from /proc; false when it is gone.
bool session_and_terminal(pid_t pid, long *session, long *terminal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return false;
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string state;
    long parent = 0, group = 0;
    return static_cast<bool>(fields >> state >> parent >> group >> *session >> *terminal);
}

// A daemon that leads its own session and finds a terminal at the settings file's place does
// not take it as its controlling terminal: the terminal's hang-up leaves it running.
TEST_F(Daemon, ATerminalAtTheSettingsFileIsNotTakenAsItsControllingTerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    setenv("KELVANE_SETTINGS_FILE", terminal.c_str(), 1);
    // setsid(1) runs the daemon in the same process, as the leader of a new session.
    ChildProcess daemon({"/usr/bin/setsid", bin("kelvane-client"), "-L"});
    const bool opened = daemon.wait_for(
        "[error/configuration-manager]: [-] Failed to open file [File: " + terminal + "]", nullptr,
        10000);
    long session = -1, controlling = -1;
    const bool read = session_and_terminal(daemon.pid(), &session, &controlling);
    close(master);  // the terminal hangs up
    ASSERT_TRUE(opened) << daemon.transcript();
    ASSERT_TRUE(read);
    ASSERT_EQ(session, daemon.pid()) << "the daemon leads its session";
    EXPECT_EQ(controlling, 0) << "the daemon took " << terminal << " as its terminal";

    const std::string state =
        rpc("{\"jsonrpc\":\"2.0\",\"method\":\"get_state\",\"params\":{},\"id\":7}");
    EXPECT_NE(state.find("\"id\": 7"), std::string::npos) << state << daemon.transcript();
    daemon.signal(SIGTERM);
    const int status = daemon.wait_exit(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon.transcript();
}

// The USN's identity of an announcement ("" when it has none).
std::string announced_identity(const Datagram &d) {
    const std::string usn = header(d.text, "USN");
    return usn.rfind("uuid:", 0) == 0 ? usn.substr(5) : "";
}

// A pipe at the identity file's place, with no writer or with one that sends nothing, neither
// holds the start-up nor becomes the identity: a new one is made and saved in its place, and a
// signal ends the daemon as always.
TEST_F(Daemon, APipeAtTheIdentityFileIsReplacedNotWaitedOn) {
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "a writer that sends nothing" : "no writer");
        unlink(".saved_uuid");
        ASSERT_EQ(mkfifo(".saved_uuid", 0644), 0);
        const int held = writer ? open(".saved_uuid", O_RDWR | O_CLOEXEC) : -1;
        ChildProcess daemon({bin("kelvane-client"), "-L"});
        Datagram d;
        announcements_->drain();
        const bool announced = announcements_->receive_starting("NOTIFY", &d, 10000);
        if (held >= 0) close(held);
        ASSERT_TRUE(announced) << daemon.transcript();
        const std::string id = announced_identity(d);
        EXPECT_EQ(id.size(), 36u) << id;
        struct stat st {};
        ASSERT_EQ(lstat(".saved_uuid", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(testsupport::read_file(".saved_uuid"), id + "\n");
        daemon.signal(SIGTERM);
        const int status = daemon.wait_exit(20000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon.transcript();
    }
}

// The identity file cannot be written (a folder holds its place): the daemon makes one identity
// and uses it everywhere, in its log records, its announcements and its streaming library's
// VERSION to a streamer.
TEST_F(Daemon, OneIdentityEverywhereWhenTheFileCannotBeWritten) {
    ASSERT_EQ(mkdir(".saved_uuid", 0755), 0);
    ChildProcess daemon({bin("kelvane-client"), "-L"});
    Datagram d;
    ASSERT_TRUE(announcements_->receive_starting("NOTIFY", &d, 10000)) << daemon.transcript();
    const std::string id = announced_identity(d);
    ASSERT_EQ(id.size(), 36u) << id;
    ASSERT_TRUE(
        daemon.wait_for("[debug/kelvane-client]: [STA] Listening for incoming", nullptr, 10000))
        << daemon.transcript();

    testsupport::FakeStreamer streamer;
    ASSERT_TRUE(streamer.connect("127.0.0.1", 8002, 10000));
    ASSERT_TRUE(streamer.wait_message(NM_TYPE_INIT, nullptr, 10000));
    streamer.send_init();
    testsupport::FakeStreamer::Received version;
    ASSERT_TRUE(streamer.wait_message(NM_TYPE_VERSION, &version, 10000));
    // Type, size, major, minor and the text's length come first; the text is the identity,
    // a line feed and the software version.
    ASSERT_GT(version.bytes.size(), 9u + 36u);
    EXPECT_EQ(std::string(version.bytes.begin() + 9, version.bytes.begin() + 9 + 36), id);
    EXPECT_EQ(testsupport::log_identities(dir_.path()), std::set<std::string>{id});
    streamer.disconnect();
    EXPECT_TRUE(streamer.wait_disconnected(10000));

    daemon.signal(SIGTERM);
    const int status = daemon.wait_exit(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon.transcript();
    EXPECT_EQ(daemon.count("[error/kelvane-client]: [DSC] Failed to save the UUID to a file."), 1)
        << daemon.transcript();
}

// A writer killed between its write and its rename leaves a scratch file beside the identity
// file; the next start, which finds no identity, saves one and removes the scratch files of
// writers that have ended (those of running processes stay).
TEST_F(Daemon, ScratchFilesOfEndedWritersDoNotPileUp) {
    const std::string ended = std::to_string(testsupport::ended_process_id());
    const std::string running = std::to_string(getpid());
    for (const std::string &name : {".saved_uuid." + ended + "." + ended + ".tmp",
                                    ".saved_uuid." + running + "." + running + ".tmp"})
        std::ofstream(name) << "0A1B2C3D-4E5F-4061";
    ChildProcess daemon({bin("kelvane-client"), "-L"});
    Datagram d;
    ASSERT_TRUE(announcements_->receive_starting("NOTIFY", &d, 10000)) << daemon.transcript();
    EXPECT_EQ(testsupport::read_file(".saved_uuid"), announced_identity(d) + "\n");
    struct stat st {};
    EXPECT_NE(stat((".saved_uuid." + ended + "." + ended + ".tmp").c_str(), &st), 0);
    EXPECT_EQ(stat((".saved_uuid." + running + "." + running + ".tmp").c_str(), &st), 0);
    daemon.signal(SIGTERM);
    const int status = daemon.wait_exit(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon.transcript();
}

// A sender on another computer, whose link paces what it sends to about a datagram a
// millisecond: the kernel sends them in turn however busy this machine is, and half a second of
// them waits in the sender's socket, so a sender held up a while leaves no gap either.
class PacedSender {
  public:
    PacedSender(const std::string &here, const std::string &here_address, const std::string &there,
                const std::string &there_address)
        : side_(here, here_address, there, there_address) {
        if (!side_.ok() || !side_.pace("1mbit")) return;
        peer_ = side_.make_peer(there_address, 0);
        const int queued = 256 << 10;  // the kernel takes twice this
        ok_ = peer_ && peer_->join(kGroup, there_address) &&
              setsockopt(peer_->fd(), SOL_SOCKET, SO_SNDBUFFORCE, &queued, sizeof(queued)) == 0;
    }
    ~PacedSender() { stop(); }
    bool ok() const { return ok_; }
    void start(const std::string &to, int port, const std::string &text) {
        thread_ = std::thread([this, to, port, text] {
            while (sending_)
                peer_->send(to, port, text);
        });
    }
    void stop() {
        sending_ = false;
        if (thread_.joinable()) thread_.join();
    }

  private:
    testsupport::PeerNamespace side_;
    std::unique_ptr<UdpPeer> peer_;
    std::atomic<bool> sending_{true};
    std::thread thread_;
    bool ok_ = false;
};

// Senders that never let the discovery wait time out (datagrams to the group and to the unicast
// port, each about every millisecond) do not hide a network change: a link that appears
// meanwhile is taken up, and a searcher on it is answered while the datagrams go on.
TEST_F(Daemon, TakesUpANewLinkWhileDatagramsKeepComing) {
    // Two of them, on links of their own, so that a busy machine's pause on one is covered by
    // the other.
    PacedSender to_group("vD5", "10.7.5.1", "vD6", "10.7.5.2");
    PacedSender to_unicast("vD7", "10.7.7.1", "vD8", "10.7.7.2");
    ASSERT_TRUE(to_group.ok());
    ASSERT_TRUE(to_unicast.ok());
    write_settings("Busy", 1000000);
    ChildProcess daemon({bin("kelvane-client"), "-L"});
    Datagram d;
    ASSERT_TRUE(announcements_->receive_starting("NOTIFY", &d, kStartedMs)) << daemon.transcript();
    to_group.start(kGroup, 1900,
                   "NOTIFY * HTTP/1.1\r\nNT: other:device\r\nNTS: ssdp:alive\r\n\r\n");
    to_unicast.start("10.7.7.1", 1901, "HTTP/1.1 200 OK\r\nST: other:device\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    testsupport::PeerNamespace far("vD3", "10.7.3.1", "vD4", "10.7.3.2");
    ASSERT_TRUE(far.ok());
    // Checks come about every three seconds; a loaded machine gets three times that.
    EXPECT_TRUE(answered_across(far, "10.7.3.1", 20)) << daemon.transcript();
    to_group.stop();
    to_unicast.stop();
    daemon.signal(SIGTERM);
    const int status = daemon.wait_exit(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon.transcript();
}

TEST_F(Daemon, SignalsEndItInOrder) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        for (const char *mode : {"-L", "127.0.0.1"}) {  // listening, or connecting to nobody
            SCOPED_TRACE(mode);
            ChildProcess daemon({bin("kelvane-client"), mode});
            Datagram d;
            announcements_->drain();
            ASSERT_TRUE(announcements_->receive_starting("NOTIFY", &d, kStartedMs))
                << daemon.transcript();
            daemon.signal(sig);
            EXPECT_TRUE(daemon.saw("[debug/kelvane-client]: [STA] Interrupt caught.", 10000))
                << daemon.transcript();
            const int status = daemon.wait_exit(20000);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << status << daemon.transcript();
        }
    }
}

}  // namespace
