/*
 * Relays loopback UDP between clients and a target port on one thread, which owns every socket and
 * both socket maps; settings, counters and records are shared with test threads under mu_ or as
 * atomics. The front socket takes clients' datagrams, and each client gets its own back socket
 * towards the target, so a reply arriving on a back socket tells which client to send it to. Each
 * datagram is counted, its TOS byte collected, optionally recorded, then dropped or forwarded.
 */
#include "udp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int make_socket(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("relay: socket");
    int one = 1;
    // IP_RECVTOS makes recvmsg attach each datagram's TOS byte as an IP_TOS control message, which
    // handle reads.
    setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
    // 1 MiB buffers so bursts queue in the kernel rather than being lost before the relay thread
    // wakes.
    int buf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        throw std::runtime_error("relay: bind");
    }
    return fd;
}

uint64_t key(const sockaddr_in &a) {
    // Address and port, both in network order, packed into separate bits, so each client address
    // and port pair gets its own key.
    return (uint64_t(a.sin_addr.s_addr) << 16) | a.sin_port;
}

}  // namespace

UdpRelay::UdpRelay(uint16_t target_port, uint16_t listen_port) {
    front_ = make_socket(listen_port);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // With listen_port 0 the kernel picks the port; getsockname reads it back for port().
    getsockname(front_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    target_.sin_family = AF_INET;
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target_.sin_port = htons(target_port);
    // Started last, so run sees front_ and target_ already set.
    thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
    stop_ = true;
    // Joined before closing, so run never polls or reads a closed descriptor.
    thread_.join();
    for (auto &b : backs_)
        close(b.second);
    close(front_);
}

void UdpRelay::set_drop(int percent, uint32_t seed, unsigned dirs) {
    std::lock_guard<std::mutex> g(mu_);
    drop_percent_ = percent;
    drop_dirs_ = dirs;
    // Reseeding restarts the sequence, so the same seed and traffic drop the same datagrams.
    rng_.seed(seed);
}

UdpRelay::Count UdpRelay::count(Dir d) const {
    std::lock_guard<std::mutex> g(mu_);
    return counts_[d];
}

std::set<int> UdpRelay::tos_seen(Dir d) const {
    std::lock_guard<std::mutex> g(mu_);
    return tos_[d];
}

std::vector<UdpRelay::Record> UdpRelay::records() const {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
}

void UdpRelay::clear() {
    std::lock_guard<std::mutex> g(mu_);
    counts_[0] = counts_[1] = Count{};
    tos_[0].clear();
    tos_[1].clear();
    records_.clear();
}

bool UdpRelay::wait_quiet(Dir d, int quiet_ms, int max_ms) const {
    int64_t start = now_us();
    for (;;) {
        int64_t now = now_us();
        if (now - last_us_[d].load() >= int64_t(quiet_ms) * 1000) return true;
        if (now - start >= int64_t(max_ms) * 1000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int UdpRelay::back_socket(const sockaddr_in &client) {
    // Runs only on the relay thread, so backs_ and back_clients_ need no lock.
    auto it = backs_.find(key(client));
    if (it != backs_.end()) return it->second;
    int fd = make_socket(0);
    backs_[key(client)] = fd;
    back_clients_[fd] = client;
    return fd;
}

void UdpRelay::run() {
    while (!stop_) {
        std::vector<pollfd> fds;
        fds.push_back({front_, POLLIN, 0});
        for (auto &b : back_clients_)
            fds.push_back({b.first, POLLIN, 0});
        // The poll list is rebuilt each pass because back sockets appear as new clients arrive;
        // the 10 ms timeout bounds how long stop_ goes unchecked.
        if (poll(fds.data(), fds.size(), 10) <= 0) continue;
        for (auto &p : fds) {
            if (!(p.revents & POLLIN)) continue;
            if (p.fd == front_)
                handle(front_, false, nullptr);
            else
                handle(p.fd, true, &back_clients_[p.fd]);
        }
    }
}

void UdpRelay::handle(int fd, bool from_target, const sockaddr_in *client) {
    // At most 256 datagrams per call, so one busy socket cannot starve the others.
    for (int n = 0; n < 256; ++n) {
        uint8_t buf[65536];
        char ctrl[256];
        sockaddr_in src{};
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_name = &src;
        m.msg_namelen = sizeof src;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctrl;
        m.msg_controllen = sizeof ctrl;
        ssize_t len = recvmsg(fd, &m, 0);
        if (len < 0) return;  // drained (or an ICMP error on the back socket)
        int tos = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
                tos = *reinterpret_cast<uint8_t *>(CMSG_DATA(c));
        }
        Dir dir = from_target ? kFromTarget : kToTarget;
        int64_t t = now_us();
        last_us_[dir] = t;
        bool forward;
        {
            std::lock_guard<std::mutex> g(mu_);
            Count &c = counts_[dir];
            c.bytes += size_t(len);
            ++c.datagrams;
            tos_[dir].insert(tos);
            forward = !blackhole_;
            // Example with percent 30: draws whose value mod 100 is 0 to 29 are dropped. A draw is
            // taken only for directions in drop_dirs_.
            if (forward && drop_percent_ > 0 && (drop_dirs_ & (1u << dir)))
                forward = int(rng_() % 100) >= drop_percent_;
            if (recording_) {
                size_t h = std::min<size_t>(size_t(len), 16);
                records_.push_back({t, dir, size_t(len), tos, forward, {buf, buf + h}});
            }
        }
        if (!forward) continue;
        ssize_t sent;
        if (from_target) {
            sent = sendto(front_, buf, size_t(len), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(client), sizeof *client);
        } else {
            int back = back_socket(src);
            sent = sendto(back, buf, size_t(len), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&target_), sizeof target_);
        }
        // A short or failed send still counts as received but not as forwarded.
        if (sent == len) {
            std::lock_guard<std::mutex> g(mu_);
            counts_[dir].fwd_bytes += size_t(len);
            ++counts_[dir].fwd_datagrams;
        }
    }
}

}  // namespace testsupport
