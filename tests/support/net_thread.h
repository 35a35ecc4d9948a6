// A network thread for tests: services one reliable-network host in a loop, as the streaming
// libraries do, and records every event with its local time and a copy of the received bytes.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rchannel.h"
#include "utils/time.h"

namespace testsupport {

struct NetEvent {
    RelNetEventType_t type;
    RChannel_t *channel;
    uint32_t at;       // local get_timestamp()
    std::string data;  // the bytes of a RECEIVE event
};

// Services rn once (waiting up to period ms); true with the event in out when there was one.
inline bool service_once(RelNet_t *rn, int period, NetEvent *out) {
    char buf[2048];
    int size = sizeof buf;
    relnet_service(rn, period, buf, &size);
    const RelNetEvent_t *ev = rn->event;
    if (ev->type == RELNET_EVENT_NONE) return false;
    *out = {ev->type, ev->channel, get_timestamp(),
            ev->type == RELNET_EVENT_RECEIVE ? std::string(buf, size_t(size)) : std::string()};
    return true;
}

class NetThread {
  public:
    // Services rn (which the caller keeps, and destroys only after stop()) every period ms.
    NetThread(RelNet_t *rn, int period) : rn_(rn), period_(period), t_([this] { run(); }) {}
    ~NetThread() { stop(); }
    NetThread(const NetThread &) = delete;
    NetThread &operator=(const NetThread &) = delete;

    void stop() {
        stop_ = true;
        if (t_.joinable()) t_.join();
    }

    // Waits until pred(events) holds; false after timeout_ms. pred runs with the events locked.
    bool wait(const std::function<bool(const std::vector<NetEvent> &)> &pred, int timeout_ms) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return pred(got_); });
    }

    std::vector<NetEvent> events() {
        std::lock_guard<std::mutex> g(mu_);
        return got_;
    }

    int count(RelNetEventType_t type) {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        for (const auto &e : got_)
            if (e.type == type) ++n;
        return n;
    }

    RChannel_t *first(RelNetEventType_t type) {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto &e : got_)
            if (e.type == type) return e.channel;
        return nullptr;
    }

  private:
    void run() {
        while (!stop_) {
            NetEvent e;
            if (!service_once(rn_, period_, &e)) continue;
            std::lock_guard<std::mutex> g(mu_);
            got_.push_back(std::move(e));
            cv_.notify_all();
        }
    }

    RelNet_t *rn_;
    int period_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;  // guards got_
    std::condition_variable cv_;
    std::vector<NetEvent> got_;
    std::thread t_;
};

}  // namespace testsupport
