// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Asks cond every step_ms until it holds (true), or until timeout_ms has passed (false).
inline bool wait_until(const std::function<bool()> &cond, int timeout_ms = 10000, int step_ms = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
}

// The bound of a wait that a wake is to end: no wait lasts it unless its wake went missing.
constexpr int kLostWakeMs = 20000;

// Milliseconds since `since` on the steady clock.
inline int elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - since)
                                .count());
}

}  // namespace testsupport
