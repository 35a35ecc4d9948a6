// Captures the process's standard output (where every log line goes, debug lines included) while
// still passing it through, so that tests can look for the lines the code logs. Positions are
// byte offsets into what was captured: take one with mark() before the code under test runs.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class StdoutCapture {
  public:
    StdoutCapture() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        read_fd_ = fds[0];
        thread_ = std::thread([this] { run(); });
    }
    ~StdoutCapture() {
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);  // the pipe's last writer goes: the reader sees its end
        thread_.join();
        close(saved_);
        close(read_fd_);
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    std::string text() {
        std::lock_guard<std::mutex> g(mu_);
        return text_;
    }
    // Where what is written from now on starts (stdio's buffer is flushed first, and what is
    // still in the pipe is taken in, so that no earlier line lands after the mark).
    size_t mark() {
        fflush(stdout);
        size_t last = static_cast<size_t>(-1);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            int queued = 0;
            if (ioctl(read_fd_, FIONREAD, &queued) != 0) queued = 0;
            size_t now;
            {
                std::lock_guard<std::mutex> g(mu_);
                now = text_.size();
            }
            if ((queued == 0 && now == last) || std::chrono::steady_clock::now() > end) return now;
            last = queued == 0 ? now : static_cast<size_t>(-1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // How often needle stands in the text from a mark on.
    size_t count(const std::string &needle, size_t from = 0) {
        std::lock_guard<std::mutex> g(mu_);
        size_t n = 0;
        for (size_t p = text_.find(needle, from); p != std::string::npos;
             p = text_.find(needle, p + 1))
            ++n;
        return n;
    }
    bool wait_for(const std::string &needle, int timeout_ms, size_t from = 0) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                            [&] { return text_.find(needle, from) != std::string::npos; });
    }

  private:
    void run() {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(read_fd_, buf, sizeof buf);
            if (n <= 0) break;
            // Echoed, so that a failing test shows what happened; when the original output is
            // gone, capturing goes on.
            for (ssize_t off = 0; off < n;) {
                const ssize_t w = write(saved_, buf + off, static_cast<size_t>(n - off));
                if (w <= 0) break;
                off += w;
            }
            std::lock_guard<std::mutex> g(mu_);
            text_.append(buf, static_cast<size_t>(n));
            cv_.notify_all();
        }
    }
    int saved_ = -1;
    int read_fd_ = -1;
    std::thread thread_;
    std::mutex mu_;  // guards text_
    std::condition_variable cv_;
    std::string text_;
};

}  // namespace testsupport
