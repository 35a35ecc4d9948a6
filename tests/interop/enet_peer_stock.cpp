// enet-peer-stock: an interop peer built on Debian's stock ENet library, run as its own process
// by the transport tests. It listens or connects, sends and checks test messages, and reports
// one line per happening on standard output.
//
//   enet-peer-stock listen PORT [options]        (PORT 0: the system picks; printed)
//   enet-peer-stock connect HOST PORT [options]
//   --send N:SIZE:CHAN:r|u     send N messages of SIZE bytes on CHAN, reliable or unsequenced
//   --expect N:SIZE:CHAN:r|u   check that they arrive (reliable: once, in order)
//   --echo                     send every received message back the way it came
//   --conns N                  (connect) open N connections from one host
//   --peers N                  (listen) peer slots of the host (default 32)
//   --timeout LIMIT:MIN:MAX    enet_peer_timeout(peer, LIMIT, MIN, MAX) on every peer (0: default)
//   --bandwidth IN:OUT         the host's incoming and outgoing bandwidth, bytes/s (0: unlimited)
//   --then disconnect|wait|linger
//                              after the work: disconnect in order, wait for the remote to
//                              disconnect (default), or keep serving until killed
//   --deadline S               give up after S seconds (default 120)
//
// Lines: "listening PORT", "connected IP:PORT", "sent FLOW", "stats ...", "expect-ok FLOW",
// "disconnected DATA", "error TEXT", and last "result ok" or "result fail TEXT".
#include <enet/enet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "enet_driver.h"

namespace {

void say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int usage() {
    std::fprintf(stderr, "usage: enet-peer-stock listen PORT | connect HOST PORT [options]\n");
    return 2;
}

bool idle(ENetPeer *p) {
    return enet_list_empty(&p->outgoingCommands) && enet_list_empty(&p->sentReliableCommands);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    std::string role = argv[1];
    const char *host_name = "127.0.0.1";
    int port;
    int i;
    if (role == "listen") {
        port = std::atoi(argv[2]);
        i = 3;
    } else if (role == "connect" && argc >= 4) {
        host_name = argv[2];
        port = std::atoi(argv[3]);
        i = 4;
    } else {
        return usage();
    }

    interop::Driver d;
    d.log = say;
    int conns = 1, peers = 32, deadline_s = 120;
    unsigned in_bw = 0, out_bw = 0;
    std::string then = "wait";
    for (; i < argc; ++i) {
        std::string o = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        interop::Flow s;
        if (o == "--echo") {
            d.echo = true;
            continue;
        }
        if (!v) return usage();
        ++i;
        if (o == "--send" && interop::Flow::parse(v, &s))
            d.add_send(s);
        else if (o == "--expect" && interop::Flow::parse(v, &s))
            d.add_expect(s);
        else if (o == "--conns")
            conns = std::atoi(v);
        else if (o == "--peers")
            peers = std::atoi(v);
        else if (o == "--timeout" &&
                 std::sscanf(v, "%u:%u:%u", &d.timeout_limit, &d.timeout_min, &d.timeout_max) == 3)
            continue;
        else if (o == "--then")
            then = v;
        else if (o == "--deadline")
            deadline_s = std::atoi(v);
        else if (o == "--bandwidth" && std::sscanf(v, "%u:%u", &in_bw, &out_bw) == 2)
            continue;
        else
            return usage();
    }

    if (enet_initialize() != 0) {
        say("result fail enet_initialize");
        return 1;
    }
    ENetAddress addr{};
    enet_address_set_host_ip(&addr, "127.0.0.1");
    addr.port = static_cast<enet_uint16>(port);
    if (role == "listen") {
        d.host = enet_host_create(&addr, static_cast<size_t>(peers), 0, in_bw, out_bw);
        if (!d.host) {
            say("result fail cannot bind");
            return 1;
        }
        ENetAddress bound{};
        enet_socket_get_address(d.host->socket, &bound);
        say("listening " + std::to_string(bound.port));
    } else {
        d.host = enet_host_create(nullptr, static_cast<size_t>(conns), 0, in_bw, out_bw);
        if (!d.host || enet_address_set_host(&addr, host_name) != 0) {
            say("result fail cannot create host");
            return 1;
        }
        for (int c = 0; c < conns; ++c) {
            ENetPeer *p = enet_host_connect(d.host, &addr, 3, 0);
            if (!p) {
                say("result fail no peer for connect");
                return 1;
            }
            d.watch(p);
        }
    }

    auto start = std::chrono::steady_clock::now();
    auto elapsed_s = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                start)
            .count();
    };
    bool work_done = false, disconnecting = false, sent_stats = false, ever_connected = false;
    size_t ended = 0;  // connections that closed or never opened
    int rc = 1;
    std::string why = "deadline";
    while (elapsed_s() < deadline_s) {
        size_t before = d.events.size();
        if (d.step(1) < 0) {
            why = "service";
            break;
        }
        for (size_t k = before; k < d.events.size(); ++k)
            if (d.events[k].type == ENET_EVENT_TYPE_DISCONNECT) ++ended;
        std::string err = d.expect_error();
        if (!err.empty() || !d.error.empty()) {
            why = err.empty() ? d.error : err;
            break;
        }
        if (d.target && d.sends_queued() && idle(d.target) && !sent_stats) {
            // Round trip and throttle as this end saw them once everything was sent.
            say("stats rtt=" + std::to_string(d.target->roundTripTime) +
                " rttvar=" + std::to_string(d.target->roundTripTimeVariance) +
                " throttle=" + std::to_string(d.target->packetThrottle));
            sent_stats = true;
        }
        if (!d.connected.empty()) ever_connected = true;
        if (then != "linger" && ever_connected && d.connected.empty()) {
            // Every connection ended, by the remote or by us.
            if (d.expects_done())
                rc = 0;
            else
                why = "connection lost";
            break;
        }
        if (!work_done) {
            bool all_up = role == "listen" ? !d.connected.empty()
                                           : d.connected.size() + ended >= size_t(conns);
            if (!all_up) continue;
            if (d.target && !(d.sends_queued() && idle(d.target) && d.expects_done())) continue;
            if (!d.target && (!d.sends.empty() || !d.expects.empty())) {
                why = "connection lost";
                break;
            }
            work_done = true;
            if (then == "linger") deadline_s = 1 << 30;
        }
        if (then == "disconnect" && !disconnecting) {
            for (ENetPeer *p : d.connected)
                enet_peer_disconnect(p, 0);
            disconnecting = true;
        }
    }
    say(rc == 0 ? std::string("result ok") : "result fail " + why);
    enet_host_destroy(d.host);
    enet_deinitialize();
    return rc;
}
