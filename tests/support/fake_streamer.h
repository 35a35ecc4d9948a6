// A scripted streamer on the project's transport and wire messages, for receiver tests: it
// connects to a receiver, services its own host on a thread, records every message it gets back
// and sends whatever the test asks for (handshake messages, media fragments, raw bytes).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "protocol_gen.h"
#include "rchannel.h"
#include "utils/time.h"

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
        if (host_) thread_ = std::thread([this] { run(); });
    }
    ~FakeStreamer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (host_) {
            for (RChannel_t *c : channels_)
                rchannel_close(c);
            relnet_destroy(host_);
        }
    }
    FakeStreamer(const FakeStreamer &) = delete;
    FakeStreamer &operator=(const FakeStreamer &) = delete;

    bool ok() const { return host_ != nullptr; }

    bool connect(const char *ip, int port, int timeout_ms = 5000) {
        RChannel_t *c = relnet_connect(host_, ip, port);
        if (!c) return false;
        {
            std::lock_guard<std::mutex> g(mu_);
            chan_ = c;
            keep(c);
        }
        return wait([this] { return connected_; }, timeout_ms);
    }
    // Waits for the receiver's side to accept: connect the transport.
    bool wait_connected(int timeout_ms) {
        return wait([this] { return connected_; }, timeout_ms);
    }
    bool disconnected() {
        std::lock_guard<std::mutex> g(mu_);
        return disconnected_;
    }
    bool wait_disconnected(int timeout_ms) {
        return wait([this] { return disconnected_; }, timeout_ms);
    }
    void disconnect() {
        RChannel_t *c = channel();
        if (c) rchannel_disconnect(c);
    }

    // First message of this type received after index `from`, waiting up to timeout_ms.
    bool wait_message(uint8_t type, Received *out, int timeout_ms, size_t from = 0) {
        Received r;
        bool found = wait(
            [&] {
                for (size_t i = from; i < received_.size(); ++i)
                    if (received_[i].type() == type) {
                        r = received_[i];
                        return true;
                    }
                return false;
            },
            timeout_ms);
        if (found && out) *out = r;
        return found;
    }
    std::vector<Received> received() {
        std::lock_guard<std::mutex> g(mu_);
        return received_;
    }
    size_t count(uint8_t type) {
        std::lock_guard<std::mutex> g(mu_);
        size_t n = 0;
        for (auto &r : received_)
            n += r.type() == type;
        return n;
    }

    // ---- sending ----
    int send_raw(const void *bytes, int len, int sub_channel = 0, bool reliable = true) {
        RChannel_t *c = channel();
        if (!c) return 1;
        return reliable
                   ? rchannel_send_reliable(c, static_cast<const char *>(bytes), len, sub_channel)
                   : rchannel_send(c, static_cast<const char *>(bytes), len, sub_channel);
    }
    template <typename Rec, typename Pack>
    int send(uint8_t type, const Rec *rec, Pack pack, int sub_channel = 0, bool reliable = true) {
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
        v.encoding = 20;
        v.currpart = static_cast<uint16_t>(part);
        v.tstamp = tstamp;
        v.size = static_cast<uint16_t>(data.size());
        v.payload = const_cast<char *>(data.data());
        return send(NM_TYPE_VIDEO, &v, cp_NMVideoPayload, 1, reliable);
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
        a.encoding = 1;
        a.tstamp = tstamp;
        a.size = static_cast<uint16_t>(data.size());
        a.payload = const_cast<char *>(data.data());
        return send(NM_TYPE_AUDIO, &a, cp_NMAudioPayload, 2);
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
    // Records a channel to close at the end, once (mu_ held).
    void keep(RChannel_t *c) {
        if (std::find(channels_.begin(), channels_.end(), c) == channels_.end())
            channels_.push_back(c);
    }
    RChannel_t *channel() {
        std::lock_guard<std::mutex> g(mu_);
        return chan_;
    }
    bool wait(const std::function<bool()> &pred, int timeout_ms) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), pred);
    }
    void run() {
        char buf[2048];
        while (!stop_) {
            int len = sizeof(buf);
            relnet_service(host_, 5, buf, &len);
            const RelNetEvent_t ev = *host_->event;
            std::lock_guard<std::mutex> g(mu_);
            switch (ev.type) {
                case RELNET_EVENT_CONNECT:
                    // The connection may come up before connect() has recorded its channel.
                    if (!chan_) chan_ = ev.channel;
                    keep(ev.channel);
                    if (ev.channel == chan_) connected_ = true;
                    break;
                case RELNET_EVENT_DISCONNECT:
                case RELNET_EVENT_DISCONNECT_TIMEOUT:
                    if (ev.channel == chan_) disconnected_ = true;
                    break;
                case RELNET_EVENT_RECEIVE:
                    received_.push_back(
                        Received{get_timestamp(), std::vector<uint8_t>(buf, buf + len)});
                    break;
                default:
                    break;
            }
            cv_.notify_all();
        }
    }

    RelNet_t *host_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    RChannel_t *chan_ = nullptr;
    std::vector<RChannel_t *> channels_;
    bool connected_ = false;
    bool disconnected_ = false;
    std::vector<Received> received_;
};

}  // namespace testsupport
