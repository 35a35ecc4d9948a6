// An X server that answers and then goes silent, on a display's socket of this namespace's
// private /tmp: each connection gets one byte of the answer to its opening and then nothing, or
// (with a real server to relay from) the real server's whole answer and then nothing, as a
// server that hangs right after it has let a client in.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "wait.h"

namespace testsupport {

class StalledXServer {
  public:
    // On display ":number". relay_from: a real server's display (":N") whose answer each
    // connection gets whole; empty: one byte of an answer.
    explicit StalledXServer(int number, const std::string &relay_from = "")
        : display_(":" + std::to_string(number)), relay_from_(relay_from) {
        mkdir("/tmp/.X11-unix", 01777);
        path_ = socket_path(display_);
        unlink(path_.c_str());
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address(path_);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener_, 64) != 0 || pipe2(stop_, O_CLOEXEC) != 0)
            return;
        ok_ = true;
        thread_ = std::thread([this] { serve(); });
    }
    ~StalledXServer() {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : held_)
            close(fd);
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
        unlink(path_.c_str());
    }
    StalledXServer(const StalledXServer &) = delete;
    StalledXServer &operator=(const StalledXServer &) = delete;

    bool ok() const { return ok_; }
    const std::string &display() const { return display_; }
    // Connections that have had their answer so far.
    int answered() const { return answered_.load(); }
    bool wait_answered(int n, int timeout_ms) const {
        return wait_until([&] { return answered() >= n; }, timeout_ms);
    }

  private:
    static std::string socket_path(const std::string &display) {
        return "/tmp/.X11-unix/X" + display.substr(1);
    }
    static sockaddr_un address(const std::string &path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        return a;
    }

    // Reads exactly n bytes; false on the end of the stream or an error.
    static bool read_all(int fd, uint8_t *p, size_t n) {
        while (n > 0) {
            const ssize_t r = read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    // The answer to opening from the real server: its 8-byte head and the rest it announces.
    std::vector<uint8_t> relayed(const uint8_t *opening, size_t size) const {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address(socket_path(relay_from_));
        std::vector<uint8_t> answer(8);
        bool got = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                   write(fd, opening, size) == static_cast<ssize_t>(size) &&
                   read_all(fd, answer.data(), 8);
        if (got) {
            answer.resize(8 + 4 * static_cast<size_t>(answer[6] | answer[7] << 8));
            got = read_all(fd, answer.data() + 8, answer.size() - 8);
        }
        if (fd >= 0) close(fd);
        return got ? answer : std::vector<uint8_t>{};
    }

    // Each connection: its opening is read, answered, and from then on what it sends is read and
    // never answered; it stays open until the server ends.
    void serve() {
        std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                uint8_t buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    fds[i].fd = -1;  // gone; its descriptor is closed at the end
                    continue;
                }
                if (!opened_[i - 2]) {
                    opened_[i - 2] = true;
                    const std::vector<uint8_t> answer = relay_from_.empty()
                                                            ? std::vector<uint8_t>{1}
                                                            : relayed(buf, static_cast<size_t>(n));
                    (void)!write(fds[i].fd, answer.data(), answer.size());
                    answered_.fetch_add(1);
                }
            }
            if (fds[1].revents & POLLIN) {
                const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    held_.push_back(c);
                    opened_.push_back(false);
                    fds.push_back({c, POLLIN, 0});
                }
            }
        }
    }

    std::string display_, relay_from_, path_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    bool ok_ = false;
    std::vector<int> held_;     // serving thread only, then the destructor
    std::vector<bool> opened_;  // serving thread only: the connection has had its answer
    std::atomic<int> answered_{0};
    std::thread thread_;
};

}  // namespace testsupport
