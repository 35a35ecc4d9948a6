// The signals that end a daemon's or a tool's run. They are blocked before the first thread
// starts, so that every thread inherits the mask, and the main thread takes them with
// sigtimedwait: none is then lost to a thread that is about to end, nor to a handler that runs
// late, and no other thread's call is interrupted by them.
#ifndef KELVANE_UTILS_STOP_SIGNALS_H
#define KELVANE_UTILS_STOP_SIGNALS_H

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <initializer_list>

namespace kv {

// Blocks `signals` in the calling thread; the set, for take_stop_signal.
inline sigset_t block_stop_signals(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Waits at most ms (0 or less: only looks) for one of `set`, blocked by block_stop_signals, and
// takes it. The signal, or 0 when none came.
inline int take_stop_signal(const sigset_t &set, int ms) {
    if (ms < 0) ms = 0;
    const timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    const int sig = sigtimedwait(&set, nullptr, &wait);
    return sig > 0 ? sig : 0;
}

}  // namespace kv

#endif
