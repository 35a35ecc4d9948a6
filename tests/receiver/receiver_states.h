// A host's callback table for tests that start and end the receiver library themselves: it
// records the streaming states the library reports, for the test to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "libkelvane-client.h"

namespace receivertest {

class StateRecorder {
  public:
    static StateRecorder &get() {
        static StateRecorder r;
        return r;
    }
    Callback_t *callbacks() { return &callbacks_; }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        states_.clear();
    }
    // Waits until the library has reported n states; answers those reported.
    std::vector<int> wait(size_t n, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return states_.size() >= n; });
        return states_;
    }

  private:
    StateRecorder() {
        callbacks_.client_connection_state = [](char *, int, ClientConnectionState_t) { return 0; };
        callbacks_.streaming_state = [](StreamingState_t s) {
            StateRecorder &r = get();
            std::lock_guard<std::mutex> g(r.mu_);
            r.states_.push_back(s);
            r.cv_.notify_all();
            return 0;
        };
        callbacks_.protocol_mismatch = [](int, int, int, int, char *) { return 0; };
    }
    Callback_t callbacks_{};
    std::mutex mu_;  // guards states_
    std::condition_variable cv_;
    std::vector<int> states_;
};

}  // namespace receivertest
