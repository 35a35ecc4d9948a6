/*
 * Implements IdleGate on a Linux futex: wake_all bumps a generation counter and wakes every
 * sleeper, and wait sleeps only while the counter still equals the caller's ticket.
 */
#include "pipeline_stage.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace kv {

// The futex call reads the atomic's storage as a plain 32-bit word, so it must have that size and
// need no lock.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the generation is waited on as a futex word");

namespace {

int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

void IdleGate::wait(uint32_t ticket, int ms) {
    if (ms <= 0) return;
    // The deadline is absolute and monotonic, so repeated sleeps share one bound: ms 5 gives now
    // plus 5000000 ns.
    const int64_t deadline = now_ns() + static_cast<int64_t>(ms) * 1000000;
    // Signals and spurious returns wait again for the rest of the bound.
    while (generation_.load(std::memory_order_acquire) == ticket) {
        const int64_t left = deadline - now_ns();
        if (left <= 0) return;
        timespec rel{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        // The kernel sleeps only while the word still equals ticket, so a wake_all after the load
        // is not lost; an EAGAIN or EINTR answer loops back to the check.
        if (syscall(SYS_futex, reinterpret_cast<uint32_t *>(&generation_), FUTEX_WAIT_PRIVATE,
                    ticket, &rel, nullptr, 0) != 0 &&
            errno == ETIMEDOUT)
            return;
    }
}

void IdleGate::wake_all() {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&generation_), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

}  // namespace kv
