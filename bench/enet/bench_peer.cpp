// One end of the transport benchmark: "recv" listens and counts, "send" connects and sends
// reliable messages of one size on sub-channel 0 until the byte budget is acknowledged.
// Prints "listening PORT" (recv) and one closing line
// "result role=R bytes=B seconds=S cpu=C".
#ifdef BENCH_OURS
#include "enet/kv_enet.h"
#else
#include <enet/enet.h>
#endif

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Used as the count of messages acknowledged so far: the send loop compares it with the number
// queued to keep the window, and with the total to know when to stop.
size_t g_freed = 0;

// Set as the freeCallback of every sent packet, so it runs once for each packet when the library
// releases it.
void on_free(ENetPacket *) {
    ++g_freed;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU is read at the moment of printing, so it covers the whole process, including setup and the
// closing disconnect, not only the timed interval.
void result(const char *role, uint64_t bytes, double seconds) {
    std::printf("result role=%s bytes=%llu seconds=%.3f cpu=%.3f\n", role,
                static_cast<unsigned long long>(bytes), seconds, cpu_seconds());
    std::fflush(stdout);
}

int receive(int port) {
    ENetAddress a{};
    enet_address_set_host_ip(&a, "127.0.0.1");
    a.port = static_cast<enet_uint16>(port);
    ENetHost *h = enet_host_create(&a, 1, 0, 0, 0);
    if (!h) return 1;
    ENetAddress bound{};
    // Reads back the port actually bound, so a PORT of 0 works: the system picks a free port and
    // the caller learns it from the "listening" line.
    enet_socket_get_address(h->socket, &bound);
    std::printf("listening %u\n", bound.port);
    std::fflush(stdout);
    uint64_t bytes = 0;
    double first = 0, last = 0;
    // Waits until any event other than receive or connect, in practice the sender's disconnect; a
    // timeout (r == 0) only keeps waiting.
    for (;;) {
        ENetEvent ev;
        int r = enet_host_service(h, &ev, 1000);
        if (r < 0) return 1;
        if (r == 0) continue;
        if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
            // Time runs from the first message to the last, so the wait before the sender starts
            // is not counted; a single message gives 0 seconds.
            if (bytes == 0) first = now_s();
            bytes += ev.packet->dataLength;
            last = now_s();
            enet_packet_destroy(ev.packet);
        } else if (ev.type != ENET_EVENT_TYPE_CONNECT) {
            break;
        }
    }
    result("recv", bytes, last - first);
    enet_host_destroy(h);
    return 0;
}

int send(int port, uint64_t budget, size_t size) {
    ENetHost *h = enet_host_create(nullptr, 1, 0, 0, 0);
    ENetAddress a{};
    enet_address_set_host_ip(&a, "127.0.0.1");
    a.port = static_cast<enet_uint16>(port);
    ENetPeer *peer = h ? enet_host_connect(h, &a, 3, 0) : nullptr;
    if (!peer) return 1;
    ENetEvent ev;
    while (enet_host_service(h, &ev, 100) >= 0 && ev.type != ENET_EVENT_TYPE_CONNECT) {
    }
    std::vector<uint8_t> msg(size, 0x5a);
    // Rounds up: a budget of 10000 with SIZE 4096 gives 3 messages, and the result line reports
    // 12288 bytes.
    const size_t count = (budget + size - 1) / size;
    const size_t window = 4096;  // messages queued and not yet acknowledged
    size_t queued = 0;
    double start = now_s();
    while (g_freed < count) {
        // Queues more only while fewer than `window` messages are outstanding, so memory stays
        // bounded whatever the budget.
        while (queued < count && queued - g_freed < window) {
            ENetPacket *p = enet_packet_create(msg.data(), size, ENET_PACKET_FLAG_RELIABLE);
            p->freeCallback = on_free;
            if (enet_peer_send(peer, 0, p) < 0) return 1;
            ++queued;
        }
        // A 1 ms service both sends what is queued and handles acknowledgements, which is where
        // on_free runs.
        int r = enet_host_service(h, &ev, 1);
        if (r < 0) return 1;
        if (r > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
        if (r > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT) return 1;
    }
    double seconds = now_s() - start;
    enet_peer_disconnect(peer, 0);
    // Keeps servicing until the disconnect completes, so the receiver sees it and leaves its own
    // loop.
    while (enet_host_service(h, &ev, 100) >= 0 && ev.type != ENET_EVENT_TYPE_DISCONNECT) {
        if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
    }
    result("send", uint64_t(count) * size, seconds);
    enet_host_destroy(h);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // enet_initialize must come before any other library call.
    if (enet_initialize() != 0) return 1;
    if (argc >= 3 && std::strcmp(argv[1], "recv") == 0) return receive(std::atoi(argv[2]));
    if (argc >= 5 && std::strcmp(argv[1], "send") == 0)
        return send(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10),
                    std::strtoul(argv[4], nullptr, 10));
    std::fprintf(stderr, "usage: %s recv PORT | send PORT BYTES SIZE\n", argv[0]);
    return 2;
}
