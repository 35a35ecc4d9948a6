// The uploader against a real TCP listener on 127.0.0.1:12202; runs in a private network
// namespace, so the fixed port is ours.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/log.h"
#include "utils_test_support.h"
#include "wait.h"

namespace {

using kvtest::read_file;
using kvtest::split_lines;
using kvtest::StdoutCapture;
using kvtest::TempDir;
namespace fs = std::filesystem;

constexpr int kTimeoutMs = 60000;

bool wait_for(const std::function<bool()> &cond) {
    return testsupport::wait_until(cond, kTimeoutMs, 10);
}

sockaddr_in log_server_address() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(12202);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A listening socket on 127.0.0.1:12202 with a small receive buffer, inherited by accepted
// sockets: a sender to it fills up quickly.
int listen_on_log_port(int backlog) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const sockaddr_in addr = log_server_address();
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd, backlog) != 0)
        ADD_FAILURE() << "cannot listen on 127.0.0.1:12202";
    return fd;
}

// A log server: takes connections one after the other and splits what arrives into
// NUL-terminated records. With reset_first, the first connection is dropped right after its
// first record, while the client is still sending.
class LogServer {
  public:
    explicit LogServer(bool reset_first = false) : reset_first_(reset_first) {
        fd_ = listen_on_log_port(4);
        thread_ = std::thread([this] { run(); });
    }
    ~LogServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    LogServer(const LogServer &) = delete;
    LogServer &operator=(const LogServer &) = delete;

    // Complete records of every connection, in arrival order.
    std::vector<std::vector<std::string>> connections() {
        std::lock_guard<std::mutex> g(mutex_);
        return records_;
    }
    // Records of connection conn so far, or of all when conn is -1.
    size_t count(int conn = -1) {
        std::lock_guard<std::mutex> g(mutex_);
        size_t n = 0;
        for (size_t i = 0; i < records_.size(); ++i)
            if (conn < 0 || static_cast<size_t>(conn) == i) n += records_[i].size();
        return n;
    }
    std::vector<std::string> all_records() {
        std::vector<std::string> all;
        for (const auto &c : connections())
            all.insert(all.end(), c.begin(), c.end());
        return all;
    }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            size_t index;
            {
                std::lock_guard<std::mutex> g(mutex_);
                records_.emplace_back();
                index = records_.size() - 1;
            }
            serve(c, index, reset_first_ && index == 0);
        }
    }

    void serve(int c, size_t index, bool reset_after_first) {
        std::string partial;
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0) break;
            partial.append(buf, static_cast<size_t>(n));
            size_t nul;
            bool reset = false;
            while ((nul = partial.find('\0')) != std::string::npos) {
                {
                    std::lock_guard<std::mutex> g(mutex_);
                    records_[index].push_back(partial.substr(0, nul));
                }
                partial.erase(0, nul + 1);
                if (reset_after_first) {
                    reset = true;
                    break;
                }
            }
            if (reset) {
                // FIN first, then a reset: the sender, half-closed, gets EPIPE, the error
                // that raises SIGPIPE unless the send asks not to.
                shutdown(c, SHUT_WR);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                linger l{1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
                break;
            }
        }
        close(c);
    }

    int fd_ = -1;
    bool reset_first_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::vector<std::string>> records_;
    std::thread thread_;
};

// A log server that stalls: it accepts and never reads, or (accepting false) never accepts at
// all, its one-place queue taken by a connection of its own so that further connects hang.
class StalledServer {
  public:
    explicit StalledServer(bool accepting) {
        fd_ = listen_on_log_port(accepting ? 4 : 0);
        if (accepting) {
            thread_ = std::thread([this] {
                while (!stop_) {
                    pollfd p{fd_, POLLIN, 0};
                    if (poll(&p, 1, 50) <= 0) continue;
                    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) continue;
                    std::lock_guard<std::mutex> g(mutex_);
                    accepted_.push_back(c);
                }
            });
        } else {
            filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in addr = log_server_address();
            if (connect(filler_, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0)
                ADD_FAILURE() << "cannot fill the listen queue";
        }
    }
    ~StalledServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int c : accepted_)
            close(c);
        if (filler_ >= 0) close(filler_);
        close(fd_);
    }
    StalledServer(const StalledServer &) = delete;
    StalledServer &operator=(const StalledServer &) = delete;

    size_t accepted() {
        std::lock_guard<std::mutex> g(mutex_);
        return accepted_.size();
    }

  private:
    int fd_ = -1;
    int filler_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> accepted_;
    std::thread thread_;
};

class Upload : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("KELVANE_LOG_PATH", dir.path().c_str(), 1);
        cap = std::make_unique<StdoutCapture>(out.file("stdout"));
        ASSERT_EQ(klog_init("UPLOAD-UUID"), 0);
        log = klog_logger_create("kelvane-client");
        ASSERT_NE(log, nullptr);
    }
    void TearDown() override {
        klog_uploader_close(uploader);
        klog_logger_close(log);
        klog_finish();
        cap.reset();
        unsetenv("KELVANE_LOG_PATH");
    }
    std::string file(int i) const { return dir.file("kelvane.log." + std::to_string(i)); }
    void append_raw(int i, const std::string &text) {
        std::ofstream f(file(i), std::ios::app | std::ios::binary);
        f << text;
    }

    TempDir dir;
    TempDir out;
    std::unique_ptr<StdoutCapture> cap;
    Logger_t *log = nullptr;
    LogUploader_t *uploader = nullptr;
};

TEST_F(Upload, SendsWholeLinesThenDeletesAndAlternates) {
    LogServer server;
    ASSERT_EQ(uploader_data->first_log, 1);
    for (int i = 0; i < 3; ++i)
        klog_generic(log, KLOG_LEVEL_INFO, "[NET] line %d", i);
    auto expected = split_lines(read_file(file(1)));
    ASSERT_EQ(expected.size(), 3u);
    // Lines of other writers: a backslash, a line far longer than any buffer, and a last
    // line without a line feed.
    const std::string long_line(3000, 'y');
    append_raw(1, "C:\\path\\file\n" + long_line + "\nlast without feed");
    expected.push_back("C:-path-file");
    expected.push_back(long_line);
    expected.push_back("last without feed");

    uploader = klog_uploader_create();
    klog_uploader_schedule(uploader, 1);
    ASSERT_TRUE(wait_for([&] { return server.count() >= expected.size(); }));
    ASSERT_TRUE(wait_for([&] { return !fs::exists(file(1)); }));
    EXPECT_EQ(server.all_records(), expected);

    // Logging went to file 0; the next pass sends that and moves back to file 1.
    klog_generic(log, KLOG_LEVEL_WARN, "[NET] second round");
    const auto second = split_lines(read_file(file(0)));
    ASSERT_EQ(second.size(), 1u);
    ASSERT_TRUE(wait_for([&] { return server.count() > expected.size(); }));
    ASSERT_TRUE(wait_for([&] { return !fs::exists(file(0)); }));
    EXPECT_EQ(server.all_records().back(), second[0]);
    EXPECT_TRUE(fs::exists(file(1)));

    // A period with nothing logged: the empty file goes, and uploading carries on.
    ASSERT_TRUE(wait_for([&] { return !fs::exists(file(1)); }));
    const size_t before = server.count();
    klog_generic(log, KLOG_LEVEL_ERROR, "[NET] after a quiet period");
    const auto third = split_lines(read_file(file(0)));
    ASSERT_EQ(third.size(), 1u);
    ASSERT_TRUE(wait_for([&] { return server.count() > before; }));
    EXPECT_EQ(server.all_records().back(), third[0]);
}

TEST_F(Upload, RefusedConnectionKeepsTheFile) {
    klog_generic(log, KLOG_LEVEL_INFO, "[-] kept 1");
    klog_generic(log, KLOG_LEVEL_INFO, "[-] kept 2");
    uploader = klog_uploader_create();
    klog_uploader_schedule(uploader, 1);

    const std::string refused = "Error when connecting to the logging server localhost:12202";
    auto attempts = [&] {
        const std::string text = cap->text();
        size_t n = 0;
        for (size_t pos = text.find(refused); pos != std::string::npos;
             pos = text.find(refused, pos + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(wait_for([&] { return attempts() >= 2; }));
    klog_generic(log, KLOG_LEVEL_INFO, "[-] kept 3");
    const auto lines = split_lines(read_file(file(1)));
    ASSERT_EQ(lines.size(), 3u);  // nothing deleted, still the current file
    EXPECT_FALSE(fs::exists(file(0)));

    LogServer server;
    ASSERT_TRUE(wait_for([&] { return server.count() >= lines.size(); }));
    ASSERT_TRUE(wait_for([&] { return !fs::exists(file(1)); }));
    EXPECT_EQ(server.all_records(), lines);
}

TEST_F(Upload, ServerClosingMidFileIsSurvivedAndFileSentAgain) {
    // Far more than the socket buffers hold, so the server drops the connection mid-file.
    std::string text;
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) {
        lines.push_back("line " + std::to_string(i) + " " + std::string(1000, 'z'));
        text += lines.back() + "\n";
    }
    append_raw(1, text);

    LogServer server(true);
    uploader = klog_uploader_create();
    klog_uploader_schedule(uploader, 1);
    ASSERT_TRUE(wait_for([&] { return server.count(1) >= lines.size(); }));
    ASSERT_TRUE(wait_for([&] { return !fs::exists(file(1)); }));
    const auto conns = server.connections();
    ASSERT_GE(conns.size(), 2u);
    ASSERT_EQ(conns[0].size(), 1u);
    EXPECT_EQ(conns[0][0], lines[0]);
    EXPECT_EQ(conns[1], lines);  // sent again, from its first line
    EXPECT_NE(cap->text().find("\nError when sending log line to log server.."), std::string::npos);
}

TEST_F(Upload, CloseDuringWaitMakesFinalPass) {
    LogServer server;
    klog_generic(log, KLOG_LEVEL_NOTICE, "[-] at shutdown");
    const auto lines = split_lines(read_file(file(1)));
    uploader = klog_uploader_create();
    klog_uploader_schedule(uploader, 600);
    const auto t0 = std::chrono::steady_clock::now();
    klog_uploader_close(uploader);
    uploader = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - t0,
              std::chrono::seconds(30));  // not the 600 s period
    ASSERT_TRUE(wait_for([&] { return server.count() >= lines.size(); }));
    EXPECT_EQ(server.all_records(), lines);
    EXPECT_FALSE(fs::exists(file(1)));
}

// With nothing listening the final pass fails to connect and close returns: within one wait
// step and a refused connection, well inside the generous bound here.
TEST_F(Upload, CloseWithoutServerEndsAtOnce) {
    klog_generic(log, KLOG_LEVEL_INFO, "[-] stays");
    uploader = klog_uploader_create();
    klog_uploader_schedule(uploader, 600);
    const auto t0 = std::chrono::steady_clock::now();
    klog_uploader_close(uploader);
    uploader = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(split_lines(read_file(file(1))).size(), 1u);
}

// Closes the uploader on a thread of its own; false when that has not ended within the bound.
bool closes_within(LogUploader_t *uploader, std::chrono::seconds bound) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([uploader, done] {
        klog_uploader_close(uploader);
        *done = true;
    }).detach();
    return testsupport::wait_until(
        [&] { return done->load(); },
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()), 10);
}

TEST_F(Upload, StalledServerCostsAPassAndKeepsTheFile) {
    struct Case {
        bool accepting;
        const char *error;
    };
    const Case cases[] = {
        {true, "\nError when sending log line to log server.."},
        {false, "Error when connecting to the logging server localhost:12202"},
    };
    // Far more than the socket buffers hold, so a server that never reads stalls the sender.
    std::string text;
    for (int i = 0; i < 8000; ++i)
        text += "line " + std::to_string(i) + " " + std::string(1000, 'z') + "\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.accepting ? "accepts, never reads" : "never accepts");
        append_raw(1, text);
        const size_t size = fs::file_size(file(1));
        const size_t from = cap->text().size();
        StalledServer server(c.accepting);
        LogUploader_t *u = klog_uploader_create();
        klog_uploader_schedule(u, 1);
        ASSERT_TRUE(wait_for([&] { return cap->text().find(c.error, from) != std::string::npos; }));
        EXPECT_EQ(server.accepted() > 0, c.accepting);
        if (!closes_within(u, std::chrono::seconds(30))) {
            ADD_FAILURE() << "klog_uploader_close did not end";
            std::_Exit(1);  // the upload thread still holds the uploader
        }
        ASSERT_TRUE(fs::exists(file(1)));  // given up, kept for a later pass
        EXPECT_EQ(fs::file_size(file(1)), size);
        fs::remove(file(1));
    }
}

TEST_F(Upload, PeriodOfZeroOrLessDoesNotSpin) {
    const std::string refused = "Error when connecting to the logging server";
    for (int period : {0, -5}) {
        SCOPED_TRACE(period);
        klog_generic(log, KLOG_LEVEL_INFO, "[-] waits for close");
        const size_t from = cap->text().size();
        LogUploader_t *u = klog_uploader_create();
        klog_uploader_schedule(u, period);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(cap->text().find(refused, from), std::string::npos);
        LogServer server;
        ASSERT_TRUE(closes_within(u, std::chrono::seconds(30)));
        // The final pass still comes; the server takes it from its backlog in its own time.
        EXPECT_TRUE(wait_for([&] { return !server.connections().empty(); }));
    }
}

}  // namespace
