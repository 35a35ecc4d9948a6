// A scripted streamer on the project's transport and wire messages, for receiver tests: it
// connects to a receiver, services its own host on a thread, records every message it gets back
// and sends whatever the test asks for (handshake messages, media fragments, raw bytes).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net_thread.h"
#include "nm_send.h"
#include "protocol.h"
#include "protocol_gen.h"
#include "rchannel.h"

namespace testsupport {

class FakeStreamer {
  public:
    struct Received {
        uint32_t at;  // local get_timestamp()
        std::vector<uint8_t> bytes;
        uint8_t type() const { return bytes.empty() ? 0 : bytes[0]; }
    };

    // bind_port 0: any free port.
    explicit FakeStreamer(int bind_port = 0) {
        host_ = relnet_create(bind_port);
        if (host_) net_ = std::make_unique<NetThread>(host_, 5);
    }
    ~FakeStreamer() {
        if (!host_) return;
        net_->stop();
        std::vector<RChannel_t *> all = opened_;
        for (const NetEvent &e : net_->events())
            if (e.type == RELNET_EVENT_CONNECT) all.push_back(e.channel);
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        for (RChannel_t *c : all)
            rchannel_close(c);
        relnet_destroy(host_);
    }
    FakeStreamer(const FakeStreamer &) = delete;
    FakeStreamer &operator=(const FakeStreamer &) = delete;

    bool ok() const { return host_ != nullptr; }

    bool connect(const char *ip, int port, int timeout_ms = 5000) {
        if (!host_) return false;
        RChannel_t *c = relnet_connect(host_, ip, port);
        if (!c) return false;
        opened_.push_back(c);
        chan_ = c;
        return wait_connected(timeout_ms);
    }
    // Waits for the receiver's side to accept: connect the transport.
    bool wait_connected(int timeout_ms) {
        return wait_event(RELNET_EVENT_CONNECT, RELNET_EVENT_CONNECT, timeout_ms);
    }
    bool disconnected() { return wait_disconnected(0); }
    bool wait_disconnected(int timeout_ms) {
        return wait_event(RELNET_EVENT_DISCONNECT, RELNET_EVENT_DISCONNECT_TIMEOUT, timeout_ms);
    }
    void disconnect() {
        RChannel_t *c = channel();
        if (c) rchannel_disconnect(c);
    }

    // First message of this type among those received after the first `from`, waiting up to
    // timeout_ms.
    bool wait_message(uint8_t type, Received *out, int timeout_ms, size_t from = 0) {
        if (!net_) return false;
        Received r;
        const bool found = net_->wait(
            [&](const std::vector<NetEvent> &events) {
                size_t i = 0;
                for (const NetEvent &e : events) {
                    if (e.type != RELNET_EVENT_RECEIVE || i++ < from) continue;
                    if (!e.data.empty() && static_cast<uint8_t>(e.data[0]) == type) {
                        r = received_of(e);
                        return true;
                    }
                }
                return false;
            },
            timeout_ms);
        if (found && out) *out = r;
        return found;
    }
    std::vector<Received> received() {
        std::vector<Received> out;
        if (!net_) return out;
        for (const NetEvent &e : net_->events())
            if (e.type == RELNET_EVENT_RECEIVE) out.push_back(received_of(e));
        return out;
    }
    size_t count(uint8_t type) {
        size_t n = 0;
        for (const Received &r : received())
            n += r.type() == type;
        return n;
    }

    // ---- sending ----
    int send_raw(const void *bytes, int len, int sub_channel = NM_SUBCHANNEL_CONTROL,
                 bool reliable = true) {
        RChannel_t *c = channel();
        if (!c) return 1;
        return nm_send_frame(c, static_cast<const char *>(bytes), len, sub_channel,
                             reliable ? NM_RELIABLE : NM_UNSEQUENCED);
    }
    template <typename Rec, typename Pack>
    int send(uint8_t type, const Rec *rec, Pack pack, int sub_channel = NM_SUBCHANNEL_CONTROL,
             bool reliable = true) {
        char payload[1600];
        char frame[1700];
        NMessage m{type, 0, payload};
        if (rec) m.size = static_cast<uint16_t>(pack(rec, payload));
        const int n = cp_NMessage(&m, frame);
        return send_raw(frame, n, sub_channel, reliable);
    }
    int send_init() {
        return send<int>(NM_TYPE_INIT, nullptr, [](const int *, char *) { return 0; });
    }
    int send_version(int major = 1, int minor = 1) {
        NMVersion v;
        nm_version_fill(&v, "00000000-1111-2222-3333-444444444444");
        v.major = static_cast<uint16_t>(major);
        v.minor = static_cast<uint16_t>(minor);
        return send(NM_TYPE_VERSION, &v, cp_NMVersion);
    }
    int send_av_settings(int caps, int buffer_period) {
        NMAVSettings s{};
        s.caps = static_cast<uint8_t>(caps);
        s.buffer_period = static_cast<uint16_t>(buffer_period);
        return send(NM_TYPE_AV_SETTINGS, &s, cp_NMAVSettings);
    }
    int send_video(uint32_t tstamp, int part, const std::string &data, bool reliable = true) {
        NMVideoPayload v{};
        v.encoding = NM_ENCODING_VIDEO;
        v.currpart = static_cast<uint16_t>(part);
        v.tstamp = tstamp;
        v.size = static_cast<uint16_t>(data.size());
        v.payload = const_cast<char *>(data.data());
        return send(NM_TYPE_VIDEO, &v, cp_NMVideoPayload, NM_SUBCHANNEL_VIDEO, reliable);
    }
    // One frame: its data fragments (skipping the parts listed in `missing`) and its end marker.
    void send_frame(uint32_t tstamp, const std::vector<std::string> &parts,
                    const std::vector<int> &missing = {}) {
        for (size_t i = 0; i < parts.size(); ++i) {
            bool skip = false;
            for (int m : missing)
                skip |= m == static_cast<int>(i);
            if (!skip) send_video(tstamp, static_cast<int>(i), parts[i]);
        }
        send_video(tstamp, static_cast<int>(parts.size()), std::string());
    }
    int send_audio(uint32_t tstamp, const std::string &data) {
        NMAudioPayload a{};
        a.encoding = NM_ENCODING_AUDIO;
        a.tstamp = tstamp;
        a.size = static_cast<uint16_t>(data.size());
        a.payload = const_cast<char *>(data.data());
        return send(NM_TYPE_AUDIO, &a, cp_NMAudioPayload, NM_SUBCHANNEL_AUDIO);
    }

    // The streamer's side of the handshake up to SET_VIDEO_PARAMS, then AV settings.
    bool handshake(int caps = 1, int buffer_period = 0, int timeout_ms = 5000) {
        if (!wait_message(NM_TYPE_INIT, nullptr, timeout_ms)) return false;
        send_init();
        if (!wait_message(NM_TYPE_VERSION, nullptr, timeout_ms)) return false;
        send_version();
        if (!wait_message(NM_TYPE_SET_VIDEO_PARAMS, nullptr, timeout_ms)) return false;
        send_av_settings(caps, buffer_period);
        return true;
    }

  private:
    static Received received_of(const NetEvent &e) {
        return Received{e.at, std::vector<uint8_t>(e.data.begin(), e.data.end())};
    }
    // The channel connect() opened, else the first that connected to this host.
    RChannel_t *channel() {
        if (RChannel_t *c = chan_) return c;
        return net_ ? net_->first(RELNET_EVENT_CONNECT) : nullptr;
    }
    // Waits for an event of either type on channel().
    bool wait_event(RelNetEventType_t type, RelNetEventType_t or_type, int timeout_ms) {
        if (!net_) return false;
        return net_->wait(
            [&](const std::vector<NetEvent> &events) {
                RChannel_t *c = chan_;
                for (const NetEvent &e : events) {
                    if (!c && e.type == RELNET_EVENT_CONNECT) c = e.channel;
                    if ((e.type == type || e.type == or_type) && e.channel == c) return true;
                }
                return false;
            },
            timeout_ms);
    }

    RelNet_t *host_ = nullptr;
    std::unique_ptr<NetThread> net_;
    // Set by connect() on the test's thread; read in the network thread's waits.
    std::atomic<RChannel_t *> chan_{nullptr};
    std::vector<RChannel_t *> opened_;  // what connect() opened; the test's thread only
};

}  // namespace testsupport
