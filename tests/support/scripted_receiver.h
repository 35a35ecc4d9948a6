// A receiver on the project's transport for streamer tests: it waits for streamers on its UDP
// port, answers each one's handshake as a receiver does (VERSION 1.1 on INIT, SET_VIDEO_PARAMS on
// VERSION) and keeps, per connection, when the streamer's video parameters arrived (the streamer
// counts the receiver READY as it sends them) and every video fragment with its local time. Its
// own thread services the host.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nm_send.h"
#include "protocol.h"
#include "protocol_gen.h"
#include "rchannel.h"
#include "utils/time.h"

namespace testsupport {

class ScriptedReceiver {
  public:
    struct Fragment {
        uint32_t at;  // local get_timestamp()
        uint32_t tstamp;
        uint16_t part;
        std::string data;  // empty for a frame's end marker
    };
    // One streamer's connection.
    struct Session {
        uint32_t ready_at = 0;  // when the streamer's SET_VIDEO_PARAMS came; 0: not yet
        bool disconnected = false;
        std::vector<Fragment> video;
    };
    // A whole frame: its parts 0 .. end-1 and its end marker.
    struct Frame {
        uint32_t done_at = 0;  // arrival of the last of its fragments
        uint32_t tstamp = 0;
        std::string bytes;
    };

    explicit ScriptedReceiver(int port) : host_(relnet_create(port)) {
        if (host_) thread_ = std::thread([this] { run(); });
    }
    ~ScriptedReceiver() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto &c : channels_)
            rchannel_close(c.first);
        if (host_) relnet_destroy(host_);
    }
    ScriptedReceiver(const ScriptedReceiver &) = delete;
    ScriptedReceiver &operator=(const ScriptedReceiver &) = delete;

    bool ok() const { return host_ != nullptr; }

    // Waits until pred holds for the connections so far, in order; false after timeout_ms.
    bool wait(const std::function<bool(const std::vector<Session> &)> &pred, int timeout_ms) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                            [&] { return pred(sessions_); });
    }
    std::vector<Session> sessions() {
        std::lock_guard<std::mutex> g(mu_);
        return sessions_;
    }

    // The first frame whose fragments all arrived, in arrival order; false when there is none.
    static bool first_whole_frame(const std::vector<Fragment> &video, Frame *out) {
        std::map<uint32_t, std::map<uint16_t, const Fragment *>> frames;
        for (const Fragment &f : video) {
            auto &parts = frames[f.tstamp];
            parts.emplace(f.part, &f);
            auto end = std::find_if(parts.begin(), parts.end(),
                                    [](const auto &p) { return p.second->data.empty(); });
            if (end == parts.end() || parts.size() != static_cast<size_t>(end->first) + 1 ||
                parts.rbegin()->first != end->first)
                continue;
            *out = Frame{f.at, f.tstamp, {}};
            for (const auto &p : parts)
                out->bytes += p.second->data;
            return true;
        }
        return false;
    }

    // Whether a decoder can start at this H.264 frame: it carries a sequence parameter set (NAL
    // type 7) or an IDR slice (type 5) behind an Annex-B start code.
    static bool is_key_frame(const std::string &frame) {
        for (size_t i = 0; i + 3 < frame.size(); ++i) {
            if (frame[i] != 0 || frame[i + 1] != 0 || frame[i + 2] != 1) continue;
            const int type = frame[i + 3] & 0x1f;
            if (type == 7 || type == 5) return true;
        }
        return false;
    }

  private:
    void run() {
        std::vector<char> buf(1501);
        while (!stop_) {
            int size = 1500;
            relnet_service(host_, 5, buf.data(), &size);
            const RelNetEvent_t *ev = host_->event;
            switch (ev->type) {
                case RELNET_EVENT_CONNECT: {
                    std::lock_guard<std::mutex> g(mu_);
                    channels_.emplace_back(ev->channel, sessions_.size());
                    sessions_.emplace_back();
                    cv_.notify_all();
                    break;
                }
                case RELNET_EVENT_DISCONNECT:
                case RELNET_EVENT_DISCONNECT_TIMEOUT: {
                    std::lock_guard<std::mutex> g(mu_);
                    auto it = find(ev->channel);
                    if (it == channels_.end()) break;
                    sessions_[it->second].disconnected = true;
                    rchannel_close(it->first);
                    channels_.erase(it);
                    cv_.notify_all();
                    break;
                }
                case RELNET_EVENT_RECEIVE:
                    handle(ev->channel, buf.data(), size);
                    break;
                default:
                    break;
            }
        }
    }

    std::vector<std::pair<RChannel_t *, size_t>>::iterator find(RChannel_t *c) {
        return std::find_if(channels_.begin(), channels_.end(),
                            [c](const auto &e) { return e.first == c; });
    }

    void handle(RChannel_t *chan, const char *data, int size) {
        NMessage msg{};
        if (dp_NMessage(&msg, data, size) < 0) return;
        const uint32_t now = get_timestamp();
        std::lock_guard<std::mutex> g(mu_);
        auto it = find(chan);
        if (it != channels_.end()) {
            Session &s = sessions_[it->second];
            if (msg.type == NM_TYPE_INIT) {
                NMVersion v;
                nm_version_fill(&v, "00000000-1111-2222-3333-444444444444");
                nm_send(chan, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_VERSION, &v,
                        cp_NMVersion);
            } else if (msg.type == NM_TYPE_VERSION) {
                NMSetVideoParamsPayload p{640, 480, 640, 480, 0};
                nm_send(chan, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_SET_VIDEO_PARAMS, &p,
                        cp_NMSetVideoParamsPayload);
            } else if (msg.type == NM_TYPE_SET_VIDEO_PARAMS && s.ready_at == 0) {
                s.ready_at = now;
            } else if (msg.type == NM_TYPE_VIDEO) {
                NMVideoPayload v{};
                if (dp_NMVideoPayload(&v, msg.payload, msg.size) >= 0) {
                    s.video.push_back(Fragment{now, v.tstamp, v.currpart,
                                               std::string(v.payload ? v.payload : "", v.size)});
                    free(v.payload);
                }
            }
            cv_.notify_all();
        }
        free(msg.payload);
    }

    RelNet_t *host_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;  // guards sessions_ and channels_
    std::condition_variable cv_;
    std::vector<Session> sessions_;
    std::vector<std::pair<RChannel_t *, size_t>> channels_;  // open channel, its session
    std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace testsupport
