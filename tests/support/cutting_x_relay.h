// A display relayed to a real X server, on a display's socket of this namespace's private /tmp,
// that ends each connection at a chosen request: once the client has asked the server for the
// extension named `ending_after` (and had its answer), its next request ends the connection both
// ways, as a server that goes away right then.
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

namespace testsupport {

class CuttingXRelay {
  public:
    // On display ":number", relaying to the real server of display `real` (":N").
    CuttingXRelay(int number, const std::string &real, const std::string &ending_after)
        : display_(":" + std::to_string(number)), real_(real), ending_after_(ending_after) {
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
    ~CuttingXRelay() {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (Pair &p : pairs_)
            p.close_both();
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
        unlink(path_.c_str());
    }
    CuttingXRelay(const CuttingXRelay &) = delete;
    CuttingXRelay &operator=(const CuttingXRelay &) = delete;

    bool ok() const { return ok_; }
    const std::string &display() const { return display_; }
    // Connections ended at the chosen request so far.
    int ended() const { return ended_.load(); }

  private:
    struct Pair {
        int client = -1, server = -1;
        std::string sent;    // what the client has sent so far
        bool asked = false;  // the client has asked for the extension
        void close_both() {
            for (int *fd : {&client, &server})
                if (*fd >= 0) {
                    close(*fd);
                    *fd = -1;
                }
        }
    };

    static std::string socket_path(const std::string &display) {
        return "/tmp/.X11-unix/X" + display.substr(1);
    }
    static sockaddr_un address(const std::string &path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        return a;
    }
    static bool write_all(int fd, const uint8_t *p, size_t n) {
        while (n > 0) {
            const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    void serve() {
        for (;;) {
            std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (Pair &p : pairs_) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            for (size_t i = 0; i < pairs_.size(); ++i) {
                Pair &p = pairs_[i];
                if (p.client < 0) continue;
                uint8_t buf[65536];
                if (fds[2 + 2 * i].revents) {
                    const ssize_t n = read(p.client, buf, sizeof buf);
                    if (n <= 0) {
                        p.close_both();
                        continue;
                    }
                    if (p.asked) {
                        ended_.fetch_add(1);  // counted before the client can see the end
                        p.close_both();
                        continue;
                    }
                    p.sent.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
                    p.asked = p.sent.find(ending_after_) != std::string::npos;
                    if (!write_all(p.server, buf, static_cast<size_t>(n))) {
                        p.close_both();
                        continue;
                    }
                }
                if (fds[3 + 2 * i].revents) {
                    const ssize_t n = read(p.server, buf, sizeof buf);
                    if (n <= 0 || !write_all(p.client, buf, static_cast<size_t>(n))) p.close_both();
                }
            }
            if (fds[1].revents & POLLIN) {
                Pair p;
                p.client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                p.server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un a = address(socket_path(real_));
                if (p.client < 0 || p.server < 0 ||
                    connect(p.server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                    p.close_both();
                else
                    pairs_.push_back(std::move(p));
            }
        }
    }

    std::string display_, real_, ending_after_, path_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    bool ok_ = false;
    std::vector<Pair> pairs_;  // serving thread only, then the destructor
    std::atomic<int> ended_{0};
    std::thread thread_;
};

}  // namespace testsupport
