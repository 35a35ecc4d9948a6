// Helpers for the transport tests: hosts on loopback, an event recorder, a lossy UDP relay.
#pragma once

#include "enet/kv_enet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace enettest {

// unique_ptr calls the deleter only for a non-null pointer, so a HostPtr holding the null from a
// failed creation is destroyed without calling enet_host_destroy.
struct HostDeleter {
    void operator()(ENetHost *h) const { enet_host_destroy(h); }
};
using HostPtr = std::unique_ptr<ENetHost, HostDeleter>;

// The address is set with htonl, while the port is taken in host order, the form that udp_port and
// port_of hand back to callers.
inline ENetAddress loopback(uint16_t port) {
    ENetAddress a;
    a.host = htonl(INADDR_LOOPBACK);
    a.port = port;
    return a;
}

// With bound set, the host binds loopback port 0 so the kernel picks a free port, which port_of
// reads back. With bound clear, the address is null, which suits client-only hosts. The HostPtr is
// empty when creation fails.
inline HostPtr make_host(size_t peers = 4, bool bound = true, enet_uint32 tos = 0) {
    ENetAddress a = loopback(0);
    return HostPtr(enet_host_create_tos(bound ? &a : nullptr, peers, 0, 0, 0, tos));
}

// The received packet's payload is copied into bytes so the ENet packet can be destroyed at once.
// For every other event type, bytes stays empty.
struct Event {
    ENetEventType type;
    ENetPeer *peer;
    enet_uint8 channel;
    enet_uint32 data;
    std::vector<uint8_t> bytes;
};

// Services a set of hosts round-robin and records their events.
struct Net {
    // Net does not own these pointers, so the caller's HostPtrs must outlive it.
    std::vector<ENetHost *> hosts;
    // This runs parallel to hosts: events[i] collects everything hosts[i] produced, in arrival
    // order.
    std::vector<std::vector<Event>> events;
    std::function<void()> between;  // called after each round (e.g. a relay pump)

    explicit Net(std::vector<ENetHost *> h) : hosts(std::move(h)), events(hosts.size()) {}

    // A linear search that returns -1 when h was not registered.
    int index(ENetHost *h) const {
        for (size_t i = 0; i < hosts.size(); ++i)
            if (hosts[i] == h) return int(i);
        return -1;
    }
    // h must be one of the registered hosts, because the result of index is used directly as a
    // subscript.
    std::vector<Event> &of(ENetHost *h) { return events[size_t(index(h))]; }

    // Each host is serviced once with waitMs. enet_host_check_events then empties events already
    // queued on that host before the loop moves on, so an idle round can take up to hosts.size() *
    // waitMs.
    void round(enet_uint32 waitMs = 1) {
        for (size_t i = 0; i < hosts.size(); ++i) {
            ENetEvent ev;
            int r = enet_host_service(hosts[i], &ev, waitMs);
            while (r > 0) {
                Event e{ev.type, ev.peer, ev.channelID, ev.data, {}};
                if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                    // Net takes over the packet: the bytes are copied first, and ev.packet must
                    // not be touched after the destroy.
                    e.bytes.assign(ev.packet->data, ev.packet->data + ev.packet->dataLength);
                    enet_packet_destroy(ev.packet);
                }
                events[i].push_back(std::move(e));
                r = enet_host_check_events(hosts[i], &ev);
            }
        }
        // This runs once per round, after all hosts, so relay traffic is forwarded between service
        // passes.
        if (between) between();
    }

    // Runs rounds until pred holds or the time runs out.
    bool until(const std::function<bool()> &pred, int timeoutMs = 20000, enet_uint32 waitMs = 1) {
        // pred is tested before each round, so a condition that already holds returns true without
        // servicing. The deadline is checked only between rounds, so a round may overshoot it.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            round(waitMs);
        }
        return true;
    }

    // This counts every event recorded since the list was last cleared, so earlier connections
    // still count unless the caller resets events.
    size_t count(ENetHost *h, ENetEventType t) {
        size_t n = 0;
        for (auto &e : of(h))
            if (e.type == t) ++n;
        return n;
    }
};

inline uint16_t port_of(ENetHost *h) {
    ENetAddress a;
    enet_socket_get_address(h->socket, &a);
    return a.port;
}

// Connects client to server; returns {client peer, server peer} once both saw CONNECT.
inline std::pair<ENetPeer *, ENetPeer *> connect_pair(Net &net, ENetHost *client, ENetHost *server,
                                                      size_t channels = 3, uint16_t viaPort = 0) {
    // A nonzero viaPort sends the CONNECT to that port, such as a relay's front socket, instead of
    // the server's own port.
    ENetAddress a = loopback(viaPort ? viaPort : port_of(server));
    ENetPeer *cp = enet_host_connect(client, &a, channels, 0);
    if (cp == nullptr) return {nullptr, nullptr};
    // count > 0 means CONNECT events left over in net satisfy this wait at once, which is why
    // callers that reconnect first clear net.events.
    bool ok = net.until([&] {
        return net.count(client, ENET_EVENT_TYPE_CONNECT) > 0 &&
               net.count(server, ENET_EVENT_TYPE_CONNECT) > 0;
    });
    // After a timeout, the client peer is still returned with a null server peer, so callers check
    // the second member.
    if (!ok) return {cp, nullptr};
    ENetPeer *sp = nullptr;
    // The last CONNECT recorded on the server wins, so with several clients this is the most
    // recent one.
    for (auto &e : net.of(server))
        if (e.type == ENET_EVENT_TYPE_CONNECT) sp = e.peer;
    return {cp, sp};
}

// The output is deterministic: the same n and seed always give the same bytes, each taken from the
// low 8 bits of one mt19937 output.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

// When enet_peer_send fails, the packet is still ours and is destroyed here. On success, it is
// left to ENet.
inline bool send_bytes(ENetPeer *peer, enet_uint8 channel, const std::vector<uint8_t> &data,
                       enet_uint32 flags) {
    ENetPacket *p = enet_packet_create(data.data(), data.size(), flags);
    if (enet_peer_send(peer, channel, p) < 0) {
        enet_packet_destroy(p);
        return false;
    }
    return true;
}

// Binding to loopback with port 0 gets an ephemeral port. O_NONBLOCK makes the receive loops end
// with n < 0 once the queue is empty instead of blocking.
inline int udp_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

inline uint16_t udp_port(int fd) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    return ntohs(sin.sin_port);
}

// A user-space relay between one client and one server: the client talks to the front socket,
// the relay talks to the server from its back socket. Drops datagrams at a seeded rate or all
// of them, and counts payload bytes per direction.
struct Relay {
    int front = udp_socket();
    int back = udp_socket();
    // This is kept in host order and converted with htons only when sending.
    uint16_t serverPort;
    // This is the source of the latest datagram seen on front, and every reply from the server
    // goes there.
    sockaddr_in client{};
    bool haveClient = false;
    double lossRate = 0;
    bool blackHole = false;
    // Seeded, so the same traffic sees the same drop pattern on each run.
    std::mt19937 rng;
    // These count UDP payload bytes of forwarded datagrams only; dropped ones go to dropped.
    uint64_t bytesToServer = 0, bytesToClient = 0;
    uint64_t dropped = 0;

    Relay(uint16_t server, uint32_t seed) : serverPort(server), rng(seed) {}
    ~Relay() {
        close(front);
        close(back);
    }
    uint16_t port() const { return udp_port(front); }

    // blackHole overrides lossRate. With lossRate 0.10, each call draws one uniform value and
    // drops when it is below 0.1, about one datagram in ten.
    bool drop() {
        if (blackHole) return true;
        if (lossRate <= 0) return false;
        return std::uniform_real_distribution<double>(0, 1)(rng) < lossRate;
    }

    // Both sockets are drained until empty: first client to server, then server to client. The
    // 65536-byte buffer holds any UDP datagram.
    void pump() {
        uint8_t buf[65536];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                recvfrom(front, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0) break;
            // The client address is recorded even when the datagram is then dropped, so server
            // replies can still be routed.
            client = from;
            haveClient = true;
            if (drop()) {
                ++dropped;
                continue;
            }
            bytesToServer += uint64_t(n);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(serverPort);
            sendto(back, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        }
        for (;;) {
            ssize_t n = recv(back, buf, sizeof buf, 0);
            if (n < 0) break;
            // Anything the server sends before a client datagram has been seen has nowhere to go
            // and is counted as dropped.
            if (!haveClient || drop()) {
                ++dropped;
                continue;
            }
            bytesToClient += uint64_t(n);
            sendto(front, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&client), sizeof client);
        }
    }
};

}  // namespace enettest
