// Shared by the demo hosts: waiting for the end of a run, and the library clock's origin.
#pragma once

#include <signal.h>
#include <time.h>

#include <chrono>

#include "utils/time.h"

namespace tool_support {

// Waits for SIGINT or SIGTERM (blocked by the caller), at most seconds (0: without limit).
inline void wait_for_end(const sigset_t &signals, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        timespec step{1, 0};
        if (seconds > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return;
            if (left < 1000) step = {0, static_cast<long>(left) * 1000000L};
        }
        if (sigtimedwait(&signals, nullptr, &step) > 0) return;
    }
}

// The library's millisecond clock as an offset from CLOCK_MONOTONIC, so that time stamps of two
// processes on one machine can be compared.
inline long long clock_origin_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long mono_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return mono_ms - static_cast<long long>(get_timestamp());
}

}  // namespace tool_support
