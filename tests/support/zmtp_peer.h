// A ZeroMQ peer made of a bare TCP socket: it completes the greeting and handshake of a REQ
// socket (ZMTP 3.0, NULL mechanism) and then stays silent, so that the server holds it as an
// established, idle connection. Tests see the server drop it as end of file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace testsupport {

class ZmtpIdlePeer {
  public:
    // Connects to 127.0.0.1:port and sends the greeting and READY at once.
    explicit ZmtpIdlePeer(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        const std::string hello = handshake();
        if (send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(hello.size())) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ZmtpIdlePeer() {
        if (fd_ >= 0) close(fd_);
    }
    ZmtpIdlePeer(const ZmtpIdlePeer &) = delete;
    ZmtpIdlePeer &operator=(const ZmtpIdlePeer &) = delete;

    bool connected() const { return fd_ >= 0; }

    // True once the server has ended the connection (what it sent before is read and dropped).
    bool dropped() {
        if (fd_ < 0) return true;
        if (ended_) return true;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return false;
            char buf[512];
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;
            ended_ = true;  // 0: end of file; -1 after POLLIN: reset
            return true;
        }
    }

  private:
    static std::string handshake() {
        // Greeting: signature, version 3.0, mechanism "NULL", as-server 0, filler.
        std::string g(64, '\0');
        g[0] = '\xff';
        g[9] = '\x7f';
        g[10] = 3;
        g[11] = 0;
        std::memcpy(&g[12], "NULL", 4);
        // READY command with the socket type.
        const std::string name = "Socket-Type", type = "REQ";
        std::string body =
            std::string(1, 5) + "READY" + std::string(1, static_cast<char>(name.size())) + name +
            std::string(3, '\0') + std::string(1, static_cast<char>(type.size())) + type;
        std::string ready =
            std::string(1, '\x04') + std::string(1, static_cast<char>(body.size())) + body;
        return g + ready;
    }

    int fd_ = -1;
    bool ended_ = false;
};

}  // namespace testsupport
