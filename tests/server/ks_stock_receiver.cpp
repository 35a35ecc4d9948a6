// A receiver built on Debian's stock ENet, run as its own process by the server tests. It
// connects to a streamer (or waits for one), plays a scripted part of the handshake and prints
// one line per event:
//   connect | disconnect | recv <sub-channel> <packet flags> <length> <hex bytes>
// Options: --handshake (answer INIT with VERSION and SET_VIDEO_PARAMS), --minor N (VERSION
// minor), --busy (send ERROR busy when connected), --frames N (disconnect after N video end
// markers), --run-ms N (end after N ms), --burst N (send N reliable 3-byte messages of an
// unknown type when connected), --bind IP (local address), --conns N (open N connections, each
// playing the same part).
#include <enet/enet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "stock_wire.h"

namespace {

using stockwire::frame;
using stockwire::put_u16;
using stockwire::put_u32;

void send(ENetPeer *peer, const std::vector<unsigned char> &bytes) {
    ENetPacket *p = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (enet_peer_send(peer, 0, p) < 0) enet_packet_destroy(p);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s connect HOST PORT | listen PORT [options]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string role = argv[1];
    int i = 2;
    ENetAddress addr;
    if (role == "connect") {
        if (argc < 4) return 2;
        enet_address_set_host(&addr, argv[2]);
        addr.port = (enet_uint16)atoi(argv[3]);
        i = 4;
    } else {
        addr.host = ENET_HOST_ANY;
        addr.port = (enet_uint16)atoi(argv[2]);
        i = 3;
    }
    bool handshake = false, busy = false;
    int minor = 1, frames = 0, run_ms = 30000, burst = 0, conns = 1;
    const char *bind_ip = nullptr;
    for (; i < argc; ++i) {
        const std::string o = argv[i];
        if (o == "--handshake") {
            handshake = true;
        } else if (o == "--busy") {
            busy = true;
        } else if (o == "--minor" && i + 1 < argc) {
            minor = atoi(argv[++i]);
        } else if (o == "--frames" && i + 1 < argc) {
            frames = atoi(argv[++i]);
        } else if (o == "--run-ms" && i + 1 < argc) {
            run_ms = atoi(argv[++i]);
        } else if (o == "--burst" && i + 1 < argc) {
            burst = atoi(argv[++i]);
        } else if (o == "--bind" && i + 1 < argc) {
            bind_ip = argv[++i];
        } else if (o == "--conns" && i + 1 < argc) {
            conns = atoi(argv[++i]);
        }
    }
    if (enet_initialize() != 0) return 1;
    ENetAddress local;
    local.host = ENET_HOST_ANY;
    local.port = 0;
    if (bind_ip) enet_address_set_host_ip(&local, bind_ip);
    ENetHost *host = role == "connect"
                         ? enet_host_create(bind_ip ? &local : nullptr, (size_t)conns, 3, 0, 0)
                         : enet_host_create(&addr, 1, 3, 0, 0);
    if (!host) return 1;
    if (role == "connect") {
        for (int c = 0; c < conns; ++c)
            if (!enet_host_connect(host, &addr, 3, 0)) return 1;
    }

    int ends = 0;
    bool leaving = false;
    ENetPeer *peer = nullptr;
    const enet_uint32 start = enet_time_get();
    while ((int)(enet_time_get() - start) < run_ms) {
        ENetEvent ev;
        const int r = enet_host_service(host, &ev, 5);
        if (r < 0) break;
        if (r == 0) continue;
        if (ev.type == ENET_EVENT_TYPE_CONNECT) {
            peer = ev.peer;
            printf("connect\n");
            if (busy) {
                std::vector<unsigned char> e(21, 0);
                e[0] = 1;
                send(peer, frame(18, e));
            }
            for (int k = 0; k < burst; ++k)
                send(peer, frame(0x63, {}));
        } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
            printf("disconnect\n");
            if (--conns == 0) break;
        } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
            const ENetPacket *p = ev.packet;
            std::string hex;
            char b[4];
            for (size_t k = 0; k < p->dataLength; ++k) {
                snprintf(b, sizeof b, "%02x", p->data[k]);
                hex += b;
            }
            printf("recv %u %u %zu %s\n", ev.channelID, p->flags, p->dataLength, hex.c_str());
            const unsigned char type = p->dataLength ? p->data[0] : 0;
            if (handshake && type == 1) {
                std::vector<unsigned char> v;
                put_u16(v, 1);
                put_u16(v, (unsigned)minor);
                const std::string text = "ABCDEFAB-1234-5678-9ABC-DEF012345678\nv1.0.7-u2";
                put_u16(v, (unsigned)text.size());
                v.insert(v.end(), text.begin(), text.end());
                send(ev.peer, frame(2, v));
                std::vector<unsigned char> s;
                put_u32(s, 640);
                put_u32(s, 480);
                put_u32(s, 640);
                put_u32(s, 480);
                s.push_back(0);
                send(ev.peer, frame(4, s));
            }
            // A video end marker: a fragment whose size field (payload bytes 12-13) is 0.
            if (type == 5 && p->dataLength == 17 && frames > 0 && ++ends == frames && !leaving) {
                leaving = true;
                enet_peer_disconnect(ev.peer, 0);
            }
            enet_packet_destroy(ev.packet);
        }
    }
    if (!leaving) {
        for (size_t k = 0; k < host->peerCount; ++k)
            if (host->peers[k].state == ENET_PEER_STATE_CONNECTED)
                enet_peer_disconnect_now(&host->peers[k], 0);
    }
    enet_host_flush(host);
    enet_host_destroy(host);
    enet_deinitialize();
    printf("end\n");
    return 0;
}
