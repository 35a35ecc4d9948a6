// The serving loop both daemons share, on a real ZeroMQ reply socket in a private network
// namespace, with a small method table of its own: whole messages only, the size cap, the
// connections it keeps (bounded, idle ones dropped, also once the process is out of descriptors)
// while a legitimate client is served, and the replies still under way when the socket is closed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jsonrpc-server.h"
#include "wait.h"
#include "zmq_rpc.h"
#include "zmtp_peer.h"

namespace {

constexpr int kPort = 18004;
const char *const kEndpoint = "tcp://127.0.0.1:18004";

const std::string kInvalidNull =
    R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid request"}, "id": null})";

std::string ok(const std::string &id) {
    return R"({"result": "ok", "jsonrpc": "2.0", "id": )" + id + "}";
}

struct Table {
    std::atomic<int> running{1};
    std::atomic<int> handled{0};

    // "hold" keeps the serving thread in its dispatch until release().
    std::mutex hold_lock;  // guards held and released
    std::condition_variable hold_changed;
    bool held = false;
    bool released = false;

    void hold() {
        std::unique_lock<std::mutex> g(hold_lock);
        held = true;
        hold_changed.notify_all();
        while (!released)
            hold_changed.wait(g);
    }
    bool wait_held(int timeout_ms) {
        std::unique_lock<std::mutex> g(hold_lock);
        return hold_changed.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                     [this] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> g(hold_lock);
        released = true;
        hold_changed.notify_all();
    }
};

// Size of the text a "large" request is answered with.
constexpr size_t kLargeResult = 32 * 1024;

// "echo" answers ok; "large" answers kLargeResult bytes; "stop" answers ok and ends the loop;
// "hold" answers ok once the test releases it.
json_t *dispatch(void *user, const rpc_request_t *request, int *stop) {
    auto *t = static_cast<Table *>(user);
    t->handled.fetch_add(1);
    if (strcmp(request->method, "stop") == 0) {
        *stop = 1;
        return rpc_ok_message();
    }
    if (strcmp(request->method, "hold") == 0) {
        t->hold();
        return rpc_ok_message();
    }
    if (strcmp(request->method, "echo") == 0) return rpc_ok_message();
    if (strcmp(request->method, "large") == 0) {
        json_t *reply = json_object();
        json_object_set_new(reply, "result", json_string(std::string(kLargeResult, 'x').c_str()));
        return reply;
    }
    return rpc_method_not_found(nullptr);
}

int serving(void *user) {
    return static_cast<Table *>(user)->running.load();
}

std::string req(const std::string &method, const std::string &id) {
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{},"id":)" + id + "}";
}

class ServingLoop : public ::testing::Test {
  protected:
    void start(RpcLimits limits) {
        ctx_ = zmq_ctx_new();
        server_ = rpc_server_open(ctx_, kEndpoint, limits);
        ASSERT_NE(server_, nullptr);
        methods_ = RpcMethods{dispatch, &table_, serving, RPC_INVALID_ID_NULL, nullptr};
        thread_ = std::thread([this] { result_ = rpc_server_serve(server_, methods_); });
    }
    void TearDown() override {
        if (!ctx_) return;
        table_.release();
        zmq_ctx_shutdown(ctx_);
        if (thread_.joinable()) thread_.join();
        close_server();
        zmq_ctx_term(ctx_);
    }
    void close_server() {
        rpc_server_close(server_);
        server_ = nullptr;
    }

    Table table_;
    void *ctx_ = nullptr;
    RpcServer *server_ = nullptr;
    RpcMethods methods_{};
    std::thread thread_;
    int result_ = -1;
};

TEST_F(ServingLoop, AMessageOfSeveralFramesIsOneInvalidRequest) {
    start(kRpcDefaultLimits);
    testsupport::RpcClient client(kEndpoint, "");
    EXPECT_EQ(client.request({req("echo", "7"), req("stop", "8")}).value_or("<none>"),
              kInvalidNull);
    EXPECT_EQ(client.request({req("stop", "9"), req("stop", "10"), ""}).value_or("<none>"),
              kInvalidNull);
    EXPECT_EQ(table_.handled.load(), 0) << "no frame of them was run as a request";
    // Still serving: the next request is answered, also with an id beyond 32 bits.
    EXPECT_EQ(client.request(req("echo", "9223372036854775807")).value_or("<none>"),
              ok("9223372036854775807"));
    EXPECT_EQ(client.request(req("stop", "-1")).value_or("<none>"), ok("-1"));
    thread_.join();
    EXPECT_EQ(result_, 0);
}

TEST_F(ServingLoop, AMessageBeyondTheCapIsRefusedAndServingGoesOn) {
    start(RpcLimits{1024, 64, 60000});
    testsupport::RpcClient client(kEndpoint, "");
    const std::string pad(1000, ' ');
    EXPECT_EQ(client.request(req("echo", "1") + pad.substr(0, 1024 - req("echo", "1").size()))
                  .value_or("<none>"),
              ok("1"));
    EXPECT_FALSE(client.request(req("echo", "2") + pad, 2000));
    EXPECT_FALSE(client.request(std::string(4 << 20, '{'), 2000));
    EXPECT_EQ(table_.handled.load(), 1);
    EXPECT_EQ(client.request(req("echo", "3")).value_or("<none>"), ok("3"));
}

// Established connections beyond the bound push out the one idle longest, and a legitimate
// client is served while the flood is held.
TEST_F(ServingLoop, ConnectionsBeyondTheBoundPushOutTheLongestIdle) {
    constexpr int kLimit = 8;
    start(RpcLimits{64 * 1024, kLimit, 600000});
    std::vector<std::unique_ptr<testsupport::ZmtpIdlePeer>> flood;
    for (int i = 0; i < 5 * kLimit; ++i) {
        flood.push_back(std::make_unique<testsupport::ZmtpIdlePeer>(kPort));
        ASSERT_TRUE(flood.back()->connected()) << i;
    }
    auto open_ones = [&flood] {
        int n = 0;
        for (auto &p : flood)
            n += p->dropped() ? 0 : 1;
        return n;
    };
    EXPECT_TRUE(testsupport::wait_until([&] { return open_ones() <= kLimit; }, 20000))
        << open_ones() << " still open";
    // The oldest went first.
    EXPECT_TRUE(flood.front()->dropped());
    EXPECT_FALSE(flood.back()->dropped());

    testsupport::RpcClient client(kEndpoint, "");
    EXPECT_EQ(client.request(req("echo", "1")).value_or("<none>"), ok("1"));
}

// A connection that stays silent is dropped after the idle time; one that sends requests is
// answered (its client reconnects by itself when it was dropped between them).
TEST_F(ServingLoop, SilentConnectionsAreDropped) {
    start(RpcLimits{64 * 1024, 64, 1000});
    testsupport::ZmtpIdlePeer silent(kPort);
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(testsupport::wait_until([&] { return silent.dropped(); }, 20000));
    testsupport::RpcClient client(kEndpoint, "");
    EXPECT_EQ(client.request(req("echo", "1")).value_or("<none>"), ok("1"));
}

// The local port of a TCP socket, or of its peer.
int port_of(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len)
                        : getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return rc == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : -1;
}

// The server's descriptors of the connection whose client side is client_fd (both ends live
// in this process).
std::vector<int> server_sides(int client_fd) {
    const int client_port = port_of(client_fd, false);
    std::vector<int> found;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = d ? readdir(d) : nullptr) {
        const int fd = atoi(e->d_name);
        if (fd <= 2 || fd == client_fd || fd == dirfd(d)) continue;
        if (port_of(fd, false) == kPort && port_of(fd, true) == client_port) found.push_back(fd);
    }
    if (d) closedir(d);
    return found;
}

// The socket object behind fd (0 when fd is closed).
ino_t inode_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The server takes its connection events between requests. When the connection idle longest
// ends while a request is being answered and the next accepted one (a client's reconnect) gets
// its descriptor number, the push-out beyond the bound must not end the newer connection.
TEST_F(ServingLoop, ThePushOutEndsTheConnectionItNamedNotANewerOneOnItsNumber) {
    start(RpcLimits{64 * 1024, 2, 600000});
    testsupport::ZmtpReqPeer oldest(kPort);
    ASSERT_TRUE(oldest.connected());
    testsupport::ZmtpReqPeer busy(kPort);
    ASSERT_TRUE(busy.connected());
    ASSERT_TRUE(busy.send_requests({req("hold", "1")}));
    ASSERT_TRUE(table_.wait_held(10000));
    // From here until the release the serving thread takes no event.
    const std::vector<int> oldest_sides = server_sides(oldest.fd());
    ASSERT_FALSE(oldest_sides.empty());
    const ino_t oldest_socket = inode_of(oldest_sides.front());

    // One more connection puts the count over the bound; then the oldest ends, and ZeroMQ
    // closes its descriptor.
    testsupport::ZmtpReqPeer third(kPort);
    ASSERT_TRUE(third.connected());
    oldest.hang_up();
    int oldest_fd = -1;
    ASSERT_TRUE(testsupport::wait_until([&] {
        for (int fd : oldest_sides)
            if (inode_of(fd) != oldest_socket) oldest_fd = fd;
        return oldest_fd >= 0;
    })) << "the server did not close the ended connection";

    // The reconnect: every lower number is taken, so the server's accept gets the freed one.
    std::vector<int> fillers;
    for (;;) {
        const int f = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(f, 0);
        fillers.push_back(f);
        if (f >= oldest_fd) break;
    }
    ASSERT_EQ(fillers.back(), oldest_fd);
    const int own_side = testsupport::zmtp_socket();
    close(fillers.back());
    fillers.pop_back();
    testsupport::ZmtpReqPeer reconnect(testsupport::ZmtpReqPeer::ClientSocket{own_side}, kPort);
    ASSERT_TRUE(reconnect.connected());
    ASSERT_EQ(server_sides(reconnect.fd()), std::vector<int>{oldest_fd});
    for (int f : fillers)
        close(f);

    table_.release();
    ASSERT_TRUE(reconnect.send_requests({req("echo", "2")}));
    EXPECT_EQ(reconnect.read_replies(1, 10000), std::vector<std::string>{ok("2")})
        << "the reconnect on the reused number was ended";
}

// This process's soft limit of open descriptors, lowered for one test and put back after it.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t soft) {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0 || soft > saved_.rlim_cur) return;
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        set_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() {
        if (set_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;
    bool set() const { return set_; }

  private:
    rlimit saved_{};
    bool set_ = false;
};

// The soft limit under which this process has `room` descriptor numbers free now (whatever it
// holds above the limit stays open).
rlim_t limit_leaving(int room) {
    std::vector<int> open;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) open.push_back(atoi(e->d_name));
    if (d) closedir(d);
    std::sort(open.begin(), open.end());
    int limit = room;
    for (int fd : open)
        if (fd < limit) ++limit;
    return static_cast<rlim_t>(limit);
}

// The server's ends of established connections on kPort in this process; -1 when the
// descriptors cannot be listed.
int server_side_connections() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = atoi(e->d_name);
        if (fd != dirfd(d) && port_of(fd, false) == kPort && port_of(fd, true) > 0) ++n;
    }
    closedir(d);
    return n;
}

// Idle ZeroMQ connections held by a child process, so that in this process the descriptors of
// the connections are the server's alone. The child is made before the server's threads are.
class IdleFlood {
  public:
    IdleFlood() {
        int ask[2], tell[2];
        if (pipe2(ask, O_CLOEXEC) != 0) return;
        if (pipe2(tell, O_CLOEXEC) != 0) {
            close(ask[0]);
            close(ask[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ask[1]);
            close(tell[0]);
            serve(ask[0], tell[1]);
        }
        close(ask[0]);
        close(tell[1]);
        ask_ = ask[1];
        tell_ = tell[0];
        if (pid_ < 0) {
            close(ask_);
            close(tell_);
            ask_ = tell_ = -1;
        }
    }
    ~IdleFlood() {
        if (ask_ >= 0) close(ask_);  // the child ends at the end of its input
        if (tell_ >= 0) close(tell_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    IdleFlood(const IdleFlood &) = delete;
    IdleFlood &operator=(const IdleFlood &) = delete;

    // Opens count more connections to kPort: how many were made, -1 when the child is gone.
    int open(int count) { return ask(count); }
    // The connections the server has not ended.
    int still_open() { return ask(0); }

  private:
    int ask(int what) {
        int answer = -1;
        if (ask_ < 0 || write(ask_, &what, sizeof what) != sizeof what ||
            read(tell_, &answer, sizeof answer) != sizeof answer)
            return -1;
        return answer;
    }

    // The child: opens or counts as asked until its input ends.
    [[noreturn]] static void serve(int in, int out) {
        std::vector<std::unique_ptr<testsupport::ZmtpIdlePeer>> peers;
        int what = 0;
        while (read(in, &what, sizeof what) == sizeof what) {
            int answer = 0;
            for (int i = 0; i < what; ++i) {
                peers.push_back(std::make_unique<testsupport::ZmtpIdlePeer>(kPort));
                answer += peers.back()->connected() ? 1 : 0;
            }
            if (what == 0)
                for (auto &p : peers)
                    answer += p->dropped() ? 0 : 1;
            if (write(out, &answer, sizeof answer) != sizeof answer) break;
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int ask_ = -1;
    int tell_ = -1;
};

// Room for the server's connections under the lowered limit; the flood brings this many and
// more, which the listening socket's queue holds until the server can take them.
constexpr int kDescriptorRoom = 96;
constexpr int kFloodBeyondRoom = 40;

// A server whose process runs out of descriptors while its loop is held: the connections a
// flood brings meanwhile fill the descriptor table. hold() holds the loop through `busy`, and
// fill() floods until no descriptor is left.
class ServingLoopUnderALimit : public ServingLoop {
  protected:
    void SetUp() override {
        ASSERT_TRUE(flood_.still_open() == 0) << "no flood child";
        limit_ = std::make_unique<DescriptorLimit>(limit_leaving(kDescriptorRoom));
        ASSERT_TRUE(limit_->set());
    }
    void TearDown() override {
        ServingLoop::TearDown();
        limit_.reset();
    }

    void hold(testsupport::ZmtpReqPeer &busy) {
        ASSERT_TRUE(busy.connected());
        ASSERT_TRUE(busy.send_requests({req("hold", "1")}));
        ASSERT_TRUE(table_.wait_held(10000));
    }
    void fill() {
        ASSERT_EQ(flood_.open(kDescriptorRoom + kFloodBeyondRoom),
                  kDescriptorRoom + kFloodBeyondRoom);
        ASSERT_TRUE(testsupport::wait_until(
            [] {
                const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd >= 0) close(fd);
                return fd < 0 && errno == EMFILE;
            },
            20000))
            << "the descriptor table did not fill";
    }

    IdleFlood flood_;
    std::unique_ptr<DescriptorLimit> limit_;
};

// Out of descriptors, every connection accepted still counts: those beyond the bound are shut
// (their peers see the end) until the bound holds, the table empties, and a client that comes
// afterwards is served. The connection idle longest is told by its last request, also one
// still queued: a long-held connection whose request waits behind the busy one is answered,
// as is the busy one.
TEST_F(ServingLoopUnderALimit, ConnectionsBeyondTheBoundAreShutAndQueuedRequestsAnswered) {
    constexpr int kBound = 8;
    start(RpcLimits{64 * 1024, kBound, 600000});
    testsupport::ZmtpReqPeer held(kPort);
    ASSERT_TRUE(held.connected());
    testsupport::ZmtpReqPeer busy(kPort);
    hold(busy);
    fill();
    ASSERT_TRUE(held.send_requests({req("echo", "2")}));
    // The server ranks the request by when its kernel took it in, which on a busy machine can
    // be well after the send returned: the loop goes on only once it has.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            int unacknowledged = -1;
            return ioctl(held.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
        },
        20000))
        << "the request did not reach the server";
    table_.release();

    EXPECT_EQ(busy.read_replies(1, 20000), std::vector<std::string>{ok("1")});
    EXPECT_EQ(held.read_replies(1, 20000), std::vector<std::string>{ok("2")})
        << "the connection with a request queued was pushed out";
    EXPECT_TRUE(testsupport::wait_until(
        [this] {
            const int n = server_side_connections();
            return n >= 0 && n <= kBound && flood_.still_open() <= kBound;
        },
        30000))
        << server_side_connections() << " held by the server, " << flood_.still_open()
        << " of the flood not shut";
    testsupport::ZmtpReqPeer late(kPort);
    ASSERT_TRUE(late.connected());
    ASSERT_TRUE(late.send_requests({req("echo", "3")}));
    EXPECT_EQ(late.read_replies(1, 20000), std::vector<std::string>{ok("3")});
}

// Out of descriptors, every connection accepted still counts for the idle bound: each one
// that stays silent is shut, and a client that comes afterwards is served.
TEST_F(ServingLoopUnderALimit, IdleConnectionsAreShut) {
    start(RpcLimits{64 * 1024, 10000, 2000});
    testsupport::ZmtpReqPeer busy(kPort);
    hold(busy);
    fill();
    table_.release();

    EXPECT_EQ(busy.read_replies(1, 20000), std::vector<std::string>{ok("1")});
    EXPECT_TRUE(testsupport::wait_until([this] { return flood_.still_open() == 0; }, 60000))
        << flood_.still_open() << " of the flood not shut";
    EXPECT_TRUE(testsupport::wait_until([] { return server_side_connections() <= 1; }, 30000))
        << server_side_connections() << " held by the server";
    testsupport::ZmtpReqPeer late(kPort);
    ASSERT_TRUE(late.connected());
    ASSERT_TRUE(late.send_requests({req("echo", "3")}));
    EXPECT_EQ(late.read_replies(1, 20000), std::vector<std::string>{ok("3")});
}

// Whether a TCP socket of this namespace listens on port.
bool tcp_listening(int port) {
    char local_port[8];
    snprintf(local_port, sizeof local_port, ":%04X", port);
    constexpr const char *kListen = "0A";
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == kListen && local.size() > 5 &&
                local.compare(local.size() - 5, 5, local_port) == 0)
                return true;
        }
    }
    return false;
}

// The namespace's bounds of TCP send buffers ("min default max"), set for one test and put back
// after it; only ever in a private network namespace (one with loopback alone), never in the
// machine's own.
class TcpSendBufferBounds {
  public:
    explicit TcpSendBufferBounds(const char *bounds) {
        if (!loopback_only()) return;
        std::ifstream in(kPath);
        std::getline(in, saved_);
        set_ = !saved_.empty() && write(bounds);
    }
    ~TcpSendBufferBounds() {
        if (set_) write(saved_.c_str());
    }
    bool set() const { return set_; }

  private:
    static constexpr const char *kPath = "/proc/sys/net/ipv4/tcp_wmem";
    // Whether this namespace has no interface but "lo".
    static bool loopback_only() {
        std::ifstream dev("/proc/net/dev");
        std::string line;
        int lines = 0;
        while (std::getline(dev, line)) {
            if (++lines <= 2) continue;  // the headings
            const size_t name = line.find_first_not_of(' ');
            if (name == std::string::npos || line.compare(name, 3, "lo:") != 0) return false;
        }
        return lines > 2;
    }
    static bool write(const char *value) {
        FILE *f = fopen(kPath, "w");
        if (!f) return false;
        const bool wrote = fputs(value, f) >= 0;
        return fclose(f) == 0 && wrote;
    }
    std::string saved_;
    bool set_ = false;
};

// Replies the client has not read yet when the server closes its socket still reach it: the
// client's small window holds them up in the server's buffers until then, as a manager's
// reply to "program_exit" may be held up while the daemon closes.
TEST_F(ServingLoop, RepliesHeldUpAtTheCloseStillArrive) {
    // The kernel holds at most 64 KiB of what the server sends, so that most of the replies
    // are still in the socket's own queue at the close.
    TcpSendBufferBounds bounds("4096 16384 65536");
    if (!bounds.set()) GTEST_SKIP() << "needs a private network namespace";
    // Several times what the kernel's buffers on both ends can hold, and well below the
    // socket's high-water mark of queued replies.
    constexpr int kLarge = 16;
    start(kRpcDefaultLimits);
    testsupport::ZmtpReqPeer client(kPort, 4096);
    ASSERT_TRUE(client.connected());
    std::vector<std::string> requests;
    for (int i = 1; i <= kLarge; ++i)
        requests.push_back(req("large", std::to_string(i)));
    requests.push_back(req("stop", std::to_string(kLarge + 1)));
    ASSERT_TRUE(client.send_requests(requests));
    // Every reply is queued once the loop has answered "stop" and ended.
    ASSERT_TRUE(
        testsupport::wait_until([this] { return table_.handled.load() == kLarge + 1; }, 30000))
        << table_.handled.load() << " handled";
    thread_.join();
    EXPECT_EQ(result_, 0);
    close_server();
    // The close has been carried out once the socket no longer listens; what it dropped, it has
    // dropped by then.
    ASSERT_TRUE(testsupport::wait_until([] { return !tcp_listening(kPort); }, 10000));

    const std::vector<std::string> replies = client.read_replies(kLarge + 1, 60000);
    ASSERT_EQ(replies.size(), static_cast<size_t>(kLarge + 1));
    for (int i = 1; i <= kLarge; ++i) {
        SCOPED_TRACE("reply " + std::to_string(i));
        const std::string &text = replies[static_cast<size_t>(i - 1)];
        json_error_t err;
        json_t *reply = json_loadb(text.data(), text.size(), 0, &err);
        ASSERT_NE(reply, nullptr) << err.text;
        EXPECT_EQ(json_integer_value(json_object_get(reply, "id")), i);
        EXPECT_EQ(json_string_length(json_object_get(reply, "result")), kLargeResult);
        json_decref(reply);
    }
    EXPECT_EQ(replies.back(), ok(std::to_string(kLarge + 1)));
}

}  // namespace
