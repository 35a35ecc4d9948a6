// A peer that writes the transport's datagrams by hand from a plain UDP socket, for tests that
// play a hostile remote: half-open connects, or a connection that opens a fragmented packet and
// never finishes it. It speaks just enough of the wire protocol (ENet 1.3) for that.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class RawEnetPeer {
  public:
    // A socket bound to local_ip (any port), aimed at server_ip:server_port.
    RawEnetPeer(const std::string &local_ip, const std::string &server_ip, uint16_t server_port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, local_ip.c_str(), &local.sin_addr);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            close(fd_);
            fd_ = -1;
        }
        server_.sin_family = AF_INET;
        server_.sin_port = htons(server_port);
        inet_pton(AF_INET, server_ip.c_str(), &server_.sin_addr);
    }
    ~RawEnetPeer() {
        if (fd_ >= 0) close(fd_);
    }
    RawEnetPeer(const RawEnetPeer &) = delete;
    RawEnetPeer &operator=(const RawEnetPeer &) = delete;

    bool ok() const { return fd_ >= 0; }

    // One CONNECT for three channels; its answer is never acknowledged.
    void send_connect(uint32_t connect_id, uint16_t our_peer_id = 0) {
        std::vector<uint8_t> d = header(kNoPeer, 0);
        put8(d, kConnect | kFlagAcknowledge);
        put8(d, 0xFF);
        put16(d, 1);            // reliable sequence number
        put16(d, our_peer_id);  // outgoingPeerID: how the server addresses us
        put8(d, 0xFF);          // incomingSessionID
        put8(d, 0xFF);          // outgoingSessionID
        put32(d, 1400);         // mtu
        put32(d, 65536);        // windowSize
        put32(d, 3);            // channelCount
        put32(d, 0);            // incomingBandwidth
        put32(d, 0);            // outgoingBandwidth
        put32(d, 5000);         // packetThrottleInterval
        put32(d, 2);            // packetThrottleAcceleration
        put32(d, 2);            // packetThrottleDeceleration
        put32(d, connect_id);
        put32(d, 0);  // data
        send(d);
    }

    // CONNECT, then the acknowledgement of the server's VERIFY_CONNECT: the server counts the
    // connection as up. False when no answer came within timeout_ms.
    bool connect(uint32_t connect_id, int timeout_ms = 3000) {
        send_connect(connect_id);
        std::vector<uint8_t> d;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (!receive(&d, 50)) continue;
            // header (4: with sent time) then VERIFY_CONNECT
            if (d.size() < 4 + 44 || (d[4] & 0x0F) != kVerifyConnect) continue;
            const uint16_t sent_time = get16(d.data() + 2);
            const uint8_t *v = d.data() + 4;
            server_peer_id_ = get16(v + 4);
            session_ = v[7];  // the server's incomingSessionID for us
            std::vector<uint8_t> ack = header(server_peer_id_, session_);
            put8(ack, kAcknowledge);
            put8(ack, 0xFF);
            put16(ack, 0);
            put16(ack, get16(v + 2));  // the VERIFY_CONNECT's reliable sequence number
            put16(ack, sent_time);
            send(ack);
            return true;
        }
        return false;
    }

    // One reliable fragment on channel 0 of a packet of total_length bytes in fragment_count
    // fragments, starting at reliable sequence number 1.
    void send_fragment(uint32_t fragment_count, uint32_t number, uint32_t total_length,
                       uint32_t offset, const std::vector<uint8_t> &payload) {
        std::vector<uint8_t> d = header(server_peer_id_, session_);
        put8(d, kSendFragment | kFlagAcknowledge);
        put8(d, 0);
        put16(d, uint16_t(1 + number));
        put16(d, 1);  // startSequenceNumber
        put16(d, uint16_t(payload.size()));
        put32(d, fragment_count);
        put32(d, number);
        put32(d, total_length);
        put32(d, offset);
        d.insert(d.end(), payload.begin(), payload.end());
        send(d);
    }

  private:
    static constexpr uint16_t kNoPeer = 0xFFF;
    static constexpr uint8_t kAcknowledge = 1, kConnect = 2, kVerifyConnect = 3, kSendFragment = 8,
                             kFlagAcknowledge = 0x80;

    static void put8(std::vector<uint8_t> &d, uint8_t v) { d.push_back(v); }
    static void put16(std::vector<uint8_t> &d, uint16_t v) {
        d.push_back(uint8_t(v >> 8));
        d.push_back(uint8_t(v));
    }
    static void put32(std::vector<uint8_t> &d, uint32_t v) {
        put16(d, uint16_t(v >> 16));
        put16(d, uint16_t(v));
    }
    static uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

    // Peer ID word with the sent-time flag and the session, then the sent time.
    static std::vector<uint8_t> header(uint16_t peer_id, uint8_t session) {
        std::vector<uint8_t> d;
        const uint16_t sent = uint16_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count());
        put16(d, uint16_t(0x8000 | (peer_id == kNoPeer ? 0 : (session & 3) << 12) | peer_id));
        put16(d, sent);
        return d;
    }

    void send(const std::vector<uint8_t> &d) {
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&server_),
               sizeof server_);
    }

    bool receive(std::vector<uint8_t> *d, int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        d->resize(4096);
        const ssize_t n = recv(fd_, d->data(), d->size(), 0);
        if (n <= 0) return false;
        d->resize(size_t(n));
        return true;
    }

    int fd_ = -1;
    sockaddr_in server_{};
    uint16_t server_peer_id_ = 0;
    uint8_t session_ = 0;
};

}  // namespace testsupport
