/*
 * Implements the pending-flag wake-up on a mutex and a condition variable on the monotonic clock.
 * Signal sets the flag under the lock. Wait checks the flag under that same lock before sleeping,
 * so a signal sent earlier is taken at once, and clears it before returning.
 */
#include "utils/wake.h"

#include <cerrno>
#include <ctime>

namespace {

// Absolute monotonic deadline, for example 5 s 900 ms plus 250 ms is 5 s 1150 ms, carried to 6 s
// 150 ms.
timespec deadline_after(int ms) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

}  // namespace

extern "C" void kv_wake_init(KvWake_t *w) {
    pthread_mutex_init(&w->lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must match deadline_after's clock, so that a wall-clock step does not stretch or cut a wait
    // short.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&w->cond, &attr);
    pthread_condattr_destroy(&attr);
    w->pending = 0;
}

extern "C" void kv_wake_cleanup(KvWake_t *w) {
    pthread_cond_destroy(&w->cond);
    pthread_mutex_destroy(&w->lock);
}

extern "C" void kv_wake_signal(KvWake_t *w) {
    pthread_mutex_lock(&w->lock);
    w->pending = 1;
    pthread_mutex_unlock(&w->lock);
    // Signalling after the unlock lets the woken waiter take the mutex without blocking; the flag
    // already set keeps the wake.
    pthread_cond_signal(&w->cond);
}

extern "C" int kv_wake_wait(KvWake_t *w, int ms) {
    pthread_mutex_lock(&w->lock);
    if (!w->pending && ms > 0) {
        // Spurious returns wait again for the rest of the bound.
        const timespec deadline = deadline_after(ms);
        while (!w->pending) {
            if (pthread_cond_timedwait(&w->cond, &w->lock, &deadline) == ETIMEDOUT) break;
        }
    }
    const int woken = w->pending;
    w->pending = 0;
    pthread_mutex_unlock(&w->lock);
    return woken;
}
