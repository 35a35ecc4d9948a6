// A streamer built on Debian's stock ENet, run as its own process by the receiver's tests: an
// independent peer that writes the wire messages byte by byte. It connects to a receiver and
// plays the streamer's side of the handshake, then leaves at once and comes back, over and
// over, or streams video frames as a well-behaved streamer would, or plays a script of sound and
// video on a capture clock that runs with real time. One line per happening on standard output:
//   "cycles N" (every 100 cycles and at the end), "ready" (handshake done), "sent N" (frames),
//   "step N TS" (step N of a script begins, at video stamp TS), "done" (the script's end),
//   "disconnected", and last "result ok" or "result fail TEXT".
//
//   kc-stock-streamer HOST PORT [options] [STEP...]
//   --cycles N   connect, complete the handshake and disconnect, N times, each as soon as the
//                one before has ended
//   --frames N   (after the cycles, or alone) one more connection that sends AV settings for
//                video alone, then N one-fragment frames 33 ms apart, then disconnects in order
//   --deadline S give up after S seconds (default 120)
//   STEP...      (after the cycles, or alone) one more connection that sends AV settings with
//                --caps N (default 3: video and sound) and --period MS (default 0), waits for
//                SIGUSR1 (the test saw the receiver apply them), plays the steps, keeps the
//                connection until the next SIGUSR1 (the test read what it needs of the stream),
//                then disconnects in order. The script's clock starts at stamp --ts T (default
//                100000); --audio-offset MS stamps the sound MS ms off the video (negative:
//                behind). Steps:
//     play:MS:av|a|v  MS ms of a 10 ms sound element every 10 ms (a), a one-fragment video
//                     frame every 40 ms (v), or both (av)
//     frame:LIST      the next video frame made of the fragments LIST, comma-separated numbers;
//                     "e" before a number makes that one an end marker (for example 0,5,e2)
//     offset:MS       the sound's stamps lie MS ms off the video's from here on
//     period:MS       new AV settings with this buffering period
//     wait:MS         MS ms without sending anything
#include <enet/enet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "stock_wire.h"

namespace {

using stockwire::frame;
using stockwire::put_u16;
using stockwire::put_u32;

constexpr unsigned char kInit = 1, kVersion = 2, kSetVideoParams = 4, kVideo = 5, kAudio = 6,
                        kError = 18, kAvSettings = 15;
constexpr int kControl = 0, kVideoChannel = 1, kAudioChannel = 2;
constexpr size_t kAvSettingsBytes = 48;
// The well-behaved stream of --frames.
constexpr int kFrameMs = 33;
// A script's media.
constexpr int kSoundMs = 10;
constexpr int kScriptFrameMs = 40;
constexpr int kSoundBytes = 160;

volatile sig_atomic_t g_go = 0;

void on_go(int) {
    g_go = 1;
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

std::vector<unsigned char> av_settings(int caps, int period) {
    std::vector<unsigned char> s(kAvSettingsBytes, 0);
    s[1] = static_cast<unsigned char>(caps);
    s[2] = static_cast<unsigned char>(period >> 8);
    s[3] = static_cast<unsigned char>(period);
    return s;
}

// One fragment: its number, the frame's stamp and its data (none: the end marker).
std::vector<unsigned char> video(unsigned tstamp, unsigned part, const std::string &data) {
    std::vector<unsigned char> v;
    v.push_back(20);  // encoding
    put_u32(v, static_cast<unsigned>(data.size()));
    put_u16(v, part);
    v.push_back(0);  // parts
    put_u32(v, tstamp);
    put_u16(v, static_cast<unsigned>(data.size()));
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

std::vector<unsigned char> sound(unsigned tstamp) {
    std::vector<unsigned char> a;
    a.push_back(1);  // encoding
    put_u32(a, tstamp);
    put_u16(a, kSoundBytes);
    a.resize(7 + kSoundBytes, 's');
    return a;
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
                send(peer_, kControl, frame(kInit, {}));
            } else if (type == kVersion && !sent_version) {
                send(peer_, kControl, frame(kVersion, version()));
                sent_version = true;
            } else if (type == kSetVideoParams && sent_version) {
                return true;
            } else if (type == kError) {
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
        send(peer_, kControl, frame(kAvSettings, av_settings(1, 0)));
        const enet_uint32 start = enet_time_get();
        for (int i = 0; i < frames; ++i) {
            const unsigned ts = 1000 + static_cast<unsigned>(i * kFrameMs);
            send(peer_, kVideoChannel, frame(kVideo, video(ts, 0, "frame " + std::to_string(i))));
            send(peer_, kVideoChannel, frame(kVideo, video(ts, 1, "")));
            // Serves the connection until the next frame is due.
            if (!pump_until(start + static_cast<enet_uint32>((i + 1) * kFrameMs))) return false;
        }
        printf("sent %d\n", frames);
        return true;
    }

    // Plays a script (see the top of this file) once the test says go, and holds the
    // connection until it says so again.
    bool script(int caps, int period, unsigned ts, int audio_offset,
                const std::vector<std::string> &steps) {
        send(peer_, kControl, frame(kAvSettings, av_settings(caps, period)));
        printf("ready\n");
        if (!pump_while([] { return !g_go; })) return false;
        g_go = 0;
        origin_ = next_sound_ = next_video_ = ts;
        audio_offset_ = audio_offset;
        started_ = enet_time_get();
        int n = 0;
        for (const std::string &step : steps) {
            printf("step %d %u\n", n++, next_video_);
            const size_t c1 = step.find(':');
            const std::string verb = step.substr(0, c1);
            const std::string arg = c1 == std::string::npos ? "" : step.substr(c1 + 1);
            bool ok = true;
            if (verb == "play") {
                const size_t c2 = arg.find(':');
                const std::string what = c2 == std::string::npos ? "" : arg.substr(c2 + 1);
                if (what != "av" && what != "a" && what != "v") return fail("bad step " + step);
                ok = play(atoi(arg.c_str()), what != "v", what != "a");
            } else if (verb == "frame") {
                if (!fragments(arg)) return fail("bad step " + step);
            } else if (verb == "offset") {
                audio_offset_ = atoi(arg.c_str());
            } else if (verb == "period") {
                send(peer_, kControl, frame(kAvSettings, av_settings(caps, atoi(arg.c_str()))));
            } else if (verb == "wait") {
                ok = play(atoi(arg.c_str()), false, false);
            } else {
                return fail("bad step " + step);
            }
            if (!ok) return false;
        }
        printf("done\n");
        return pump_while([] { return !g_go; });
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
    // Serves the connection while busy() holds, until the receiver leaves or the deadline.
    template <typename Busy>
    bool pump_while(Busy busy) {
        while (busy()) {
            if (static_cast<int>(enet_time_get() - deadline_) >= 0) return fail("deadline");
            ENetEvent ev;
            const int r = enet_host_service(host_, &ev, 1);
            if (r < 0) return fail("service failed");
            if (r > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
            if (r > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT)
                return fail("disconnected while streaming");
        }
        return true;
    }
    bool pump_until(enet_uint32 when) {
        return pump_while([when] { return static_cast<int>(enet_time_get() - when) < 0; });
    }

    // Capture time now: the script's clock runs with real time.
    unsigned clock() const { return origin_ + (enet_time_get() - started_); }

    // Everything stamped before the step's end is sent, however late this process is woken:
    // the last pass sends what came due up to the end.
    bool play(int ms, bool with_sound, bool with_video) {
        const unsigned end = clock() + static_cast<unsigned>(ms);
        for (;;) {
            const unsigned at = clock();
            const bool last = static_cast<int>(at - end) >= 0;
            const unsigned now = last ? end - 1 : at;
            for (; static_cast<int>(now - next_sound_) >= 0; next_sound_ += kSoundMs)
                if (with_sound)
                    send(peer_, kAudioChannel,
                         frame(kAudio, sound(next_sound_ + static_cast<unsigned>(audio_offset_))));
            for (; static_cast<int>(now - next_video_) >= 0; next_video_ += kScriptFrameMs) {
                if (!with_video) continue;
                send(peer_, kVideoChannel, frame(kVideo, video(next_video_, 0, "video")));
                send(peer_, kVideoChannel, frame(kVideo, video(next_video_, 1, "")));
            }
            enet_host_flush(host_);
            if (last) return true;
            if (!pump_until(enet_time_get() + 2)) return false;
        }
    }

    // One frame at the next video stamp, its fragments as listed.
    bool fragments(const std::string &list) {
        const unsigned ts = next_video_;
        next_video_ += kScriptFrameMs;
        size_t pos = 0;
        while (pos < list.size()) {
            size_t comma = list.find(',', pos);
            if (comma == std::string::npos) comma = list.size();
            std::string item = list.substr(pos, comma - pos);
            pos = comma + 1;
            const bool end = !item.empty() && item[0] == 'e';
            if (end) item.erase(0, 1);
            if (item.empty()) return false;
            send(peer_, kVideoChannel,
                 frame(kVideo,
                       video(ts, static_cast<unsigned>(atoi(item.c_str())), end ? "" : "part")));
        }
        enet_host_flush(host_);
        return true;
    }

    ENetHost *host_;
    ENetAddress addr_;
    enet_uint32 deadline_;
    ENetPeer *peer_ = nullptr;
    std::string error_;
    // The script's clock and what is due next on it.
    unsigned origin_ = 0, next_sound_ = 0, next_video_ = 0;
    int audio_offset_ = 0;
    enet_uint32 started_ = 0;
};

int usage(const char *self) {
    fprintf(stderr,
            "usage: %s HOST PORT [--cycles N] [--frames N] [--deadline S] [--caps N] "
            "[--period MS] [--ts T] [--audio-offset MS] [STEP...]\n",
            self);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage(argv[0]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGUSR1, on_go);
    int cycles = 0, frames = -1, deadline_s = 120, caps = 3, period = 0, audio_offset = 0;
    unsigned ts = 100000;
    std::vector<std::string> steps;
    for (int i = 3; i < argc; ++i) {
        const std::string o = argv[i];
        if (o.compare(0, 2, "--") != 0) {
            steps.push_back(o);
            continue;
        }
        if (i + 1 >= argc) return usage(argv[0]);
        const char *v = argv[++i];
        if (o == "--cycles")
            cycles = atoi(v);
        else if (o == "--frames")
            frames = atoi(v);
        else if (o == "--deadline")
            deadline_s = atoi(v);
        else if (o == "--caps")
            caps = atoi(v);
        else if (o == "--period")
            period = atoi(v);
        else if (o == "--ts")
            ts = static_cast<unsigned>(strtoul(v, nullptr, 10));
        else if (o == "--audio-offset")
            audio_offset = atoi(v);
        else
            return usage(argv[0]);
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
    if (ok && !steps.empty()) {
        ok = s.handshake() && s.script(caps, period, ts, audio_offset, steps) && s.leave();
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
