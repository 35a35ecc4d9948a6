// A network thread for tests: services one reliable-network host in a loop, as the streaming
// libraries do, and records every event with a copy of the received bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rchannel.h"

namespace rctest {

struct Got {
    RelNetEventType_t type;
    RChannel_t *channel;
    std::string data;
};

class NetThread {
  public:
    NetThread(RelNet_t *rn, int period) : rn_(rn), period_(period), t_([this] { run(); }) {}
    ~NetThread() { stop(); }
    NetThread(const NetThread &) = delete;
    NetThread &operator=(const NetThread &) = delete;

    void stop() {
        stop_ = true;
        if (t_.joinable()) t_.join();
    }

    // Waits until pred(events) holds; false after timeout_ms.
    bool wait(const std::function<bool(const std::vector<Got> &)> &pred, int timeout_ms) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return pred(got_); });
    }

    std::vector<Got> events() {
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
            char buf[1500];
            int size = sizeof buf;
            relnet_service(rn_, period_, buf, &size);
            const RelNetEvent_t *ev = rn_->event;
            if (ev->type == RELNET_EVENT_NONE) continue;
            std::lock_guard<std::mutex> g(mu_);
            got_.push_back({ev->type, ev->channel,
                            ev->type == RELNET_EVENT_RECEIVE ? std::string(buf, size_t(size))
                                                             : std::string()});
            cv_.notify_all();
        }
    }

    RelNet_t *rn_;
    int period_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Got> got_;
    std::thread t_;
};

}  // namespace rctest
