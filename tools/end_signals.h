// The signals that end a tool's run, SIGINT and SIGTERM: caught into a flag, or blocked for the
// main thread to wait on.
#pragma once

#include <signal.h>

#include <chrono>

#include "utils/stop_signals.h"

namespace tool_support {

// Set once SIGINT or SIGTERM came, after catch_end_signals().
inline volatile sig_atomic_t end_requested = 0;

// Catches both into end_requested. Without SA_RESTART, so that a blocking call they interrupt
// returns and the caller sees the flag.
inline void catch_end_signals() {
    struct sigaction sa {};
    sa.sa_handler = [](int) { end_requested = 1; };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Blocks both and returns them for wait_for_end. Called before a library starts its threads,
// so that only the main thread takes them.
inline sigset_t block_end_signals() {
    return kv::block_stop_signals({SIGINT, SIGTERM});
}

// Waits for one of signals (blocked by block_end_signals), at most seconds (0: without limit).
inline void wait_for_end(const sigset_t &signals, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int step_ms = 1000;
        if (seconds > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return;
            if (left < step_ms) step_ms = static_cast<int>(left);
        }
        if (kv::take_stop_signal(signals, step_ms) != 0) return;
    }
}

}  // namespace tool_support
