/* The wake-up of a thread that waits for work with a bound: its producer signals at every
 * hand-off, and the wait ends at once on a signal or at the bound, whichever comes first. A
 * signal that finds no waiter stays pending until the next wait takes it, so no hand-off is
 * lost between a consumer's last look and its wait; any number of signals before a wait count
 * as one. Any thread may signal; one thread waits at a time. */
#ifndef KELVANE_UTILS_WAKE_H
#define KELVANE_UTILS_WAKE_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvWake_t {
    pthread_mutex_t lock; /* guards pending */
    pthread_cond_t cond;  /* on the monotonic clock */
    int pending;
} KvWake_t;

/* Makes the record ready; kv_wake_cleanup undoes it. */
void kv_wake_init(KvWake_t *w);
void kv_wake_cleanup(KvWake_t *w);
/* Sets the pending wake and wakes the waiter, if any. Never blocks beyond the short lock. */
void kv_wake_signal(KvWake_t *w);
/* Waits at most ms milliseconds (0 or less: does not wait) for a pending wake and takes it.
   1 woken by a signal, 0 the bound ran out. */
int kv_wake_wait(KvWake_t *w, int ms);

#ifdef __cplusplus
}

namespace kv {

// The bound of a wait that every hand-off to the thread, and every stop, ends at once: only a
// backstop, long so that an idle thread costs few wake-ups.
constexpr int kWakeIdleMs = 50;

// The record with its life: made ready on construction, undone on destruction.
class Waker {
  public:
    Waker() { kv_wake_init(&w_); }
    ~Waker() { kv_wake_cleanup(&w_); }
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;

    void signal() { kv_wake_signal(&w_); }
    // True when a signal ended the wait.
    bool wait(int ms) { return kv_wake_wait(&w_, ms) == 1; }

  private:
    KvWake_t w_;
};

}  // namespace kv
#endif

#endif
