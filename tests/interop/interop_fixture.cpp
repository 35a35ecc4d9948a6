/*
 * Runs our end of an interop test inside the test process, and starts and reads the stock helper
 * as a child process. OurEnd owns a host that its Driver services in 1 ms steps. Every wait in the
 * tests goes through run_until or run_for, so our end only makes progress while one of them runs.
 * The free functions start the helper and read the lines it prints.
 */
#include "interop_fixture.h"

#include <chrono>

namespace interop {

int64_t now_ms() {
    // Steady clock, so the deadlines below do not move if the wall clock is changed.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

OurEnd::OurEnd(bool listen, size_t peers, uint32_t tos) {
    enet_initialize();
    ENetAddress a{};
    enet_address_set_host_ip(&a, "127.0.0.1");
    a.port = 0;
    // A null address makes a host that only connects out.
    d.host = enet_host_create_tos(listen ? &a : nullptr, peers, 0, 0, 0, tos);
    // Captures this; OurEnd is neither copyable nor movable, so the pointer stays valid for the
    // driver's lifetime.
    d.log = [this](const std::string &l) { lines.push_back(l); };
}

OurEnd::~OurEnd() {
    if (d.host) enet_host_destroy(d.host);
}

uint16_t OurEnd::port() const {
    ENetAddress a{};
    // Reads the port the socket was actually bound to, which is how a listening end's ephemeral
    // port is learned; 0 when there is no host or the lookup fails.
    if (!d.host || enet_socket_get_address(d.host->socket, &a) != 0) return 0;
    return a.port;
}

ENetPeer *OurEnd::connect(uint16_t port) {
    ENetAddress a{};
    enet_address_set_host_ip(&a, "127.0.0.1");
    a.port = port;
    // Three channels, for the sub-channels 0 to 2 that the flow specs use.
    ENetPeer *p = enet_host_connect(d.host, &a, 3, 0);
    // Caps the time-out at kTimeoutMax, so a connect to nobody ends after about 15 s.
    if (p) enet_peer_timeout(p, 0, 0, kTimeoutMax);
    return p;
}

bool OurEnd::run_until(const std::function<bool()> &pred, int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    // pred is checked before the deadline, so a predicate that already holds succeeds even with
    // timeout_ms 0.
    while (!pred()) {
        if (now_ms() >= end) return false;
        d.step(1);
    }
    return true;
}

void OurEnd::run_for(int ms) {
    int64_t end = now_ms() + ms;
    while (now_ms() < end)
        d.step(1);
}

// Counts over every event the driver has recorded since construction, not only new ones.
int OurEnd::count(int event_type) const {
    int n = 0;
    for (const auto &e : d.events)
        if (e.type == event_type) ++n;
    return n;
}

std::string OurEnd::progress() const {
    std::string t;
    for (const auto &e : d.expects)
        t += e.flow.text() + " got " + std::to_string(e.received) + " " + e.error + "\n";
    for (size_t i = 0; i < d.sends.size(); ++i)
        t += d.sends[i].text() + " queued " + std::to_string(d.queued[i]) + "\n";
    for (const auto &e : d.events) {
        if (e.type == ENET_EVENT_TYPE_CONNECT) t += "connected\n";
        if (e.type == ENET_EVENT_TYPE_DISCONNECT) t += "disconnected\n";
        if (e.type == ENET_EVENT_TYPE_DISCONNECT_TIMEOUT) t += "timed out\n";
    }
    return t + d.error;
}

std::unique_ptr<testsupport::ChildProcess> start_stock(const std::vector<std::string> &args) {
    std::vector<std::string> argv{ENET_PEER_STOCK};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<testsupport::ChildProcess>(argv);
}

uint16_t stock_port(testsupport::ChildProcess &p) {
    std::string line;
    if (!p.wait_for("listening ", &line, 10000)) return 0;
    // substr(10) skips the ten characters of "listening "; e.g. "listening 40123" gives 40123.
    return static_cast<uint16_t>(std::stoi(line.substr(10)));
}

bool drain(testsupport::ChildProcess &p) {
    std::string line;
    // Reads with a zero wait until no line is ready.
    while (p.read_line(&line, 0)) {
    }
    return p.count("result fail") == 0;
}

}  // namespace interop
