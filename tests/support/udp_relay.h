// A user-space UDP relay on loopback for transport tests: it stands between a client and a
// target port, forwards datagrams both ways on its own thread, and can drop a seeded share of
// them or all of them. It counts UDP payload bytes per direction and reads each received
// datagram's IP type-of-service byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace testsupport {

class UdpRelay {
  public:
    enum Dir { kToTarget = 0, kFromTarget = 1 };

    struct Count {
        uint64_t bytes = 0;  // payload bytes received by the relay
        uint64_t datagrams = 0;
        uint64_t fwd_bytes = 0;  // payload bytes passed on
        uint64_t fwd_datagrams = 0;
    };

    struct Record {
        int64_t us;  // steady clock, microseconds
        Dir dir;
        size_t size;
        int tos;  // -1 when the kernel gave none
        bool forwarded;
        std::vector<uint8_t> head;  // first bytes of the payload
    };

    // Listens on 127.0.0.1:listen_port (0: any free port) and relays to 127.0.0.1:target_port.
    explicit UdpRelay(uint16_t target_port, uint16_t listen_port = 0);
    ~UdpRelay();
    UdpRelay(const UdpRelay &) = delete;
    UdpRelay &operator=(const UdpRelay &) = delete;

    uint16_t port() const { return port_; }

    // Drops `percent` % of the datagrams of the directions in `dirs` (bit 1 << Dir), decided by
    // a generator seeded with `seed`.
    void set_drop(int percent, uint32_t seed, unsigned dirs = 3);
    void set_blackhole(bool on) { blackhole_ = on; }
    void set_recording(bool on) { recording_ = on; }

    Count count(Dir d) const;
    std::set<int> tos_seen(Dir d) const;
    std::vector<Record> records() const;
    void clear();

    // Waits until no datagram of direction d has arrived for quiet_ms; false when max_ms passed
    // first.
    bool wait_quiet(Dir d, int quiet_ms, int max_ms) const;

  private:
    void run();
    void handle(int fd, bool from_target, const sockaddr_in *client);
    int back_socket(const sockaddr_in &client);

    uint16_t port_ = 0;
    sockaddr_in target_{};
    int front_ = -1;
    std::map<uint64_t, int> backs_;            // client address -> socket towards the target
    std::map<int, sockaddr_in> back_clients_;  // socket -> client address
    std::atomic<bool> stop_{false};
    std::atomic<bool> blackhole_{false};
    std::atomic<bool> recording_{false};
    mutable std::mutex mu_;
    int drop_percent_ = 0;
    unsigned drop_dirs_ = 0;
    std::mt19937 rng_;
    Count counts_[2];
    std::set<int> tos_[2];
    std::vector<Record> records_;
    std::atomic<int64_t> last_us_[2] = {0, 0};
    std::thread thread_;
};

}  // namespace testsupport
