// A streamer built on Debian's stock ENet, run as its own process by the receiver daemon's tests.
// It connects to a receiver and plays the streamer's side of the handshake (INIT, VERSION), then
// either leaves at once and comes back, over and over, or streams video frames as a well-behaved
// streamer would. One line per happening on standard output:
//   "cycles N" (every 100 cycles and at the end), "ready" (handshake done), "sent N" (frames),
//   "disconnected", and last "result ok" or "result fail TEXT".
//
//   kc-stock-streamer HOST PORT [--cycles N] [--frames N] [--deadline S]
//   --cycles N   connect, complete the handshake and disconnect, N times, each as soon as the
//                one before has ended
//   --frames N   (after the cycles, or alone) one more connection that sends AV settings for
//                video alone, then N one-fragment frames 33 ms apart, then disconnects in order
//   --deadline S give up after S seconds (default 120)
#include <enet/enet.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

constexpr unsigned char kInit = 1, kVersion = 2, kSetVideoParams = 4, kVideo = 5, kAvSettings = 15;
constexpr int kFrameMs = 33;
constexpr size_t kAvSettingsBytes = 48;

void put_u16(std::vector<unsigned char> &b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

void put_u32(std::vector<unsigned char> &b, unsigned v) {
    put_u16(b, v >> 16);
    put_u16(b, v & 0xffff);
}

std::vector<unsigned char> message(unsigned char type, const std::vector<unsigned char> &payload) {
    std::vector<unsigned char> m{type};
    put_u16(m, static_cast<unsigned>(payload.size()));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

void send(ENetPeer *peer, int channel, const std::vector<unsigned char> &bytes) {
    ENetPacket *p = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (enet_peer_send(peer, static_cast<enet_uint8>(channel), p) < 0) enet_packet_destroy(p);
}

std::vector<unsigned char> version() {
    std::vector<unsigned char> v;
    put_u16(v, 1);
    put_u16(v, 1);
    const std::string text = "ABCDEFAB-1234-5678-9ABC-DEF012345678\nv1.0.7-u2";
    put_u16(v, static_cast<unsigned>(text.size()));
    v.insert(v.end(), text.begin(), text.end());
    return v;
}

// Video alone, no buffering period: every complete frame is shown as it arrives.
std::vector<unsigned char> av_settings() {
    std::vector<unsigned char> s(kAvSettingsBytes, 0);
    s[1] = 1;  // caps: video
    return s;
}

// One fragment (part 0) holding data, or the end marker (part 1, no data).
std::vector<unsigned char> video(unsigned tstamp, bool end, const std::string &data) {
    std::vector<unsigned char> v;
    v.push_back(20);  // encoding
    put_u32(v, static_cast<unsigned>(data.size()));
    put_u16(v, end ? 1 : 0);
    v.push_back(2);  // parts
    put_u32(v, tstamp);
    put_u16(v, end ? 0 : static_cast<unsigned>(data.size()));
    if (!end) v.insert(v.end(), data.begin(), data.end());
    return v;
}

class Streamer {
  public:
    Streamer(ENetHost *host, const ENetAddress &addr, enet_uint32 deadline)
        : host_(host), addr_(addr), deadline_(deadline) {}

    // Connects and completes the handshake; false on a refusal, a loss or the deadline.
    bool handshake() {
        peer_ = enet_host_connect(host_, &addr_, 3, 0);
        if (!peer_) return fail("no peer for connect");
        bool sent_version = false;
        for (;;) {
            ENetEvent ev;
            if (!service(&ev)) return false;
            if (ev.type == ENET_EVENT_TYPE_DISCONNECT) return fail("disconnected in the handshake");
            if (ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
            const unsigned char type = ev.packet->dataLength ? ev.packet->data[0] : 0;
            enet_packet_destroy(ev.packet);
            if (type == kInit) {
                send(peer_, 0, message(kInit, {}));
            } else if (type == kVersion && !sent_version) {
                send(peer_, 0, message(kVersion, version()));
                sent_version = true;
            } else if (type == kSetVideoParams && sent_version) {
                return true;
            } else if (type == 18) {
                return fail("refused as busy");
            }
        }
    }

    // Disconnects in order and waits until the receiver has acknowledged it.
    bool leave() {
        enet_peer_disconnect(peer_, 0);
        for (;;) {
            ENetEvent ev;
            if (!service(&ev)) return false;
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
            if (ev.type == ENET_EVENT_TYPE_DISCONNECT) return true;
        }
    }

    bool stream(int frames) {
        send(peer_, 0, message(kAvSettings, av_settings()));
        const enet_uint32 start = enet_time_get();
        for (int i = 0; i < frames; ++i) {
            const unsigned ts = 1000 + static_cast<unsigned>(i * kFrameMs);
            const std::string data = "frame " + std::to_string(i);
            send(peer_, 1, message(kVideo, video(ts, false, data)));
            send(peer_, 1, message(kVideo, video(ts, true, "")));
            // Serves the connection until the next frame is due.
            while (static_cast<int>(enet_time_get() - start) < (i + 1) * kFrameMs) {
                ENetEvent ev;
                const int r = enet_host_service(host_, &ev, 1);
                if (r < 0) return fail("service failed");
                if (r > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
                if (r > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT)
                    return fail("disconnected while streaming");
            }
        }
        printf("sent %d\n", frames);
        return true;
    }

    const std::string &error() const { return error_; }

  private:
    bool fail(const std::string &why) {
        error_ = why;
        return false;
    }
    // The next event; false at the deadline or on an error.
    bool service(ENetEvent *ev) {
        for (;;) {
            if (static_cast<int>(enet_time_get() - deadline_) >= 0) return fail("deadline");
            const int r = enet_host_service(host_, ev, 5);
            if (r < 0) return fail("service failed");
            if (r > 0) return true;
        }
    }

    ENetHost *host_;
    ENetAddress addr_;
    enet_uint32 deadline_;
    ENetPeer *peer_ = nullptr;
    std::string error_;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s HOST PORT [--cycles N] [--frames N] [--deadline S]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int cycles = 0, frames = -1, deadline_s = 120;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string o = argv[i];
        if (o == "--cycles")
            cycles = atoi(argv[i + 1]);
        else if (o == "--frames")
            frames = atoi(argv[i + 1]);
        else if (o == "--deadline")
            deadline_s = atoi(argv[i + 1]);
    }
    if (enet_initialize() != 0) return 1;
    ENetAddress addr{};
    enet_address_set_host(&addr, argv[1]);
    addr.port = static_cast<enet_uint16>(atoi(argv[2]));
    ENetHost *host = enet_host_create(nullptr, 1, 3, 0, 0);
    if (!host) return 1;
    Streamer s(host, addr, enet_time_get() + static_cast<enet_uint32>(deadline_s) * 1000);
    bool ok = true;
    for (int c = 1; ok && c <= cycles; ++c) {
        ok = s.handshake() && s.leave();
        if (ok && (c % 100 == 0 || c == cycles)) printf("cycles %d\n", c);
    }
    if (ok && frames >= 0) {
        ok = s.handshake();
        if (ok) printf("ready\n");
        ok = ok && s.stream(frames) && s.leave();
        if (ok) printf("disconnected\n");
    }
    if (ok)
        printf("result ok\n");
    else
        printf("result fail %s\n", s.error().c_str());
    enet_host_destroy(host);
    enet_deinitialize();
    return ok ? 0 : 1;
}
