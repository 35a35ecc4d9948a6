// ZeroMQ peers made of a bare TCP socket, which complete the greeting and handshake of a REQ
// socket (ZMTP 3.0, NULL mechanism): one that then stays silent, so that the server holds it as
// an established, idle connection (tests see the server drop it as end of file), and one that
// sends requests and reads the replies only when the test says so.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

// The greeting (signature, version 3.0, mechanism "NULL", as-server 0, filler) and the READY
// command of a REQ socket.
inline std::string zmtp_req_handshake() {
    std::string g(64, '\0');
    g[0] = '\xff';
    g[9] = '\x7f';
    g[10] = 3;
    g[11] = 0;
    std::memcpy(&g[12], "NULL", 4);
    const std::string name = "Socket-Type", type = "REQ";
    std::string body = std::string(1, 5) + "READY" +
                       std::string(1, static_cast<char>(name.size())) + name +
                       std::string(3, '\0') + std::string(1, static_cast<char>(type.size())) + type;
    std::string ready =
        std::string(1, '\x04') + std::string(1, static_cast<char>(body.size())) + body;
    return g + ready;
}

// The client's TCP socket, not yet connected, or -1. A receive buffer given (bytes) is set
// before the connect, so that the window offered stays that small. Made ahead of the connection
// by a test that wants its own descriptor taken before the server accepts.
inline int zmtp_socket(int receive_buffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    return fd;
}

// Connects fd (from zmtp_socket) to 127.0.0.1:port and sends the handshake: fd, or -1 with fd
// closed.
inline int zmtp_connect_socket(int fd, int port) {
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string hello = zmtp_req_handshake();
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP connection to 127.0.0.1:port that has sent the handshake, or -1; receive_buffer as in
// zmtp_socket.
inline int zmtp_connect(int port, int receive_buffer = 0) {
    return zmtp_connect_socket(zmtp_socket(receive_buffer), port);
}

class ZmtpIdlePeer {
  public:
    // Connects to 127.0.0.1:port and sends the greeting and READY at once.
    explicit ZmtpIdlePeer(int port) : fd_(zmtp_connect(port)) {}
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
    int fd_ = -1;
    bool ended_ = false;
};

// A REQ peer that may send several requests without waiting for their replies (a REQ socket
// would not) and reads the replies only when asked: until then the server's replies pile up
// in the server's buffers.
class ZmtpReqPeer {
  public:
    // A socket made with zmtp_socket, handed to the peer, which then owns it.
    struct ClientSocket {
        int fd;
    };

    // receive_buffer as in zmtp_connect. Connected once the server's READY has come: the
    // server takes no message before it has sent its own.
    explicit ZmtpReqPeer(int port, int receive_buffer = 0)
        : ZmtpReqPeer(ClientSocket{zmtp_socket(receive_buffer)}, port) {}
    ZmtpReqPeer(ClientSocket made, int port) : fd_(zmtp_connect_socket(made.fd, port)) {
        if (fd_ < 0) return;
        if (!receive(
                [this] {
                    parse();
                    return ready_;
                },
                kHandshakeWaitMs)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ZmtpReqPeer() {
        if (fd_ >= 0) close(fd_);
    }
    ZmtpReqPeer(const ZmtpReqPeer &) = delete;
    ZmtpReqPeer &operator=(const ZmtpReqPeer &) = delete;

    bool connected() const { return fd_ >= 0; }
    // The client's descriptor (-1 when not connected).
    int fd() const { return fd_; }
    // Ends the connection from this side (the descriptor stays open, so its number is not
    // given to anything else).
    void hang_up() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    }

    // Sends each text as one request (the empty delimiter frame, then the text). False when
    // the connection took less than all of it.
    bool send_requests(const std::vector<std::string> &texts) {
        std::string out;
        for (const std::string &t : texts) {
            out += std::string("\x01\x00", 2);
            if (t.size() <= 255) {
                out += '\0';
                out += static_cast<char>(t.size());
            } else {
                out += '\x02';
                for (int shift = 56; shift >= 0; shift -= 8)
                    out += static_cast<char>((static_cast<uint64_t>(t.size()) >> shift) & 0xff);
            }
            out += t;
        }
        size_t sent = 0;
        while (fd_ >= 0 && sent < out.size()) {
            const ssize_t n = send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return fd_ >= 0;
    }

    // Reads until `count` replies have come, the server has ended the connection, or
    // timeout_ms has passed, with a large receive buffer from here on; answers the replies'
    // texts (their last frame) that came whole.
    std::vector<std::string> read_replies(size_t count, int timeout_ms) {
        const int large = 4 << 20;
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
        receive([this, count] { return parse() >= count; }, timeout_ms);
        return replies_;
    }

  private:
    // Receives until done() holds (true), the connection ends or timeout_ms passes.
    template <typename Done>
    bool receive(Done done, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::vector<char> buf(1 << 16);
        while (fd_ >= 0 && !ended_ && !done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0)
                in_.append(buf.data(), static_cast<size_t>(n));
            else
                ended_ = true;  // 0: end of file; -1 after POLLIN: reset
        }
        return done();
    }

    // Takes whole frames off in_; answers the number of whole replies so far.
    size_t parse() {
        if (!greeted_) {
            if (in_.size() < kGreetingSize) return replies_.size();
            in_.erase(0, kGreetingSize);
            greeted_ = true;
        }
        for (;;) {
            if (in_.size() < 2) break;
            const auto flags = static_cast<uint8_t>(in_[0]);
            const bool long_size = (flags & kLong) != 0;
            const size_t head = long_size ? 9 : 2;
            if (in_.size() < head) break;
            uint64_t size = 0;
            if (long_size) {
                for (size_t i = 1; i < 9; ++i)
                    size = (size << 8) | static_cast<uint8_t>(in_[i]);
            } else {
                size = static_cast<uint8_t>(in_[1]);
            }
            if (in_.size() - head < size) break;
            std::string body = in_.substr(head, static_cast<size_t>(size));
            in_.erase(0, head + static_cast<size_t>(size));
            if (flags & kCommand) {  // READY, or any other command
                ready_ = true;
                continue;
            }
            if (flags & kMore) continue;  // the delimiter before the reply
            replies_.push_back(std::move(body));
        }
        return replies_.size();
    }

    static constexpr size_t kGreetingSize = 64;
    static constexpr uint8_t kMore = 1, kLong = 2, kCommand = 4;
    static constexpr int kHandshakeWaitMs = 10000;
    int fd_ = -1;
    bool ended_ = false;
    bool greeted_ = false;
    bool ready_ = false;  // the server's READY has come
    std::string in_;      // received, not yet parsed
    std::vector<std::string> replies_;
};

}  // namespace testsupport
