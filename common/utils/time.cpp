#include "utils/time.h"

#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace {

// Process-wide time base. The monotonic clock plays the high-resolution counter, in
// nanosecond ticks, so its origin is the first reading.
struct TimeBase {
    bool initialized = false;
    bool usePerformanceCounter = false;
    int64_t offset = 0;
    double frequencyToMicroseconds = 0.0;
};

TimeBase time_base;
std::once_flag time_base_once;

// Millisecond value of the first get_timestamp call minus 1; a flag of its own marks it
// set, so an origin value of 0 cannot be mistaken for "not set".
uint32_t start_ts = 0;
std::once_flag start_ts_once;

int64_t read_counter(bool performance) {
    struct timespec now {};
    if (performance) {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    // Wall clock as a FILETIME: 100 ns units since 1601-01-01.
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(getFILETIMEoffset()) + static_cast<int64_t>(now.tv_sec) * 10000000 +
           now.tv_nsec / 100;
}

void init_time_base() {
    time_base.initialized = true;
    struct timespec res {};
    if (::clock_getres(CLOCK_MONOTONIC, &res) == 0) {
        time_base.usePerformanceCounter = true;
        time_base.offset = read_counter(true);
        time_base.frequencyToMicroseconds = 1000.0;  // 1 GHz ticks
    } else {
        time_base.usePerformanceCounter = false;
        time_base.offset = static_cast<int64_t>(getFILETIMEoffset());
        time_base.frequencyToMicroseconds = 10.0;
    }
}

uint32_t read_ms() {
    struct kelvane_timespec ts {};
    kelvane_clock_gettime(0, &ts);
    // Unsigned arithmetic: only differences modulo 2^32 matter.
    return static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

}  // namespace

extern "C" uint64_t getFILETIMEoffset(void) {
    // 369 years (89 of them leap years) between 1601-01-01 and 1970-01-01.
    return 116444736000000000ULL;
}

extern "C" int kelvane_clock_gettime(int /*clock_id*/, struct kelvane_timespec *ts) {
    std::call_once(time_base_once, init_time_base);
    const int64_t t = read_counter(time_base.usePerformanceCounter);
    const auto us = static_cast<int64_t>(static_cast<double>(t - time_base.offset) /
                                         time_base.frequencyToMicroseconds);
    if (ts) {
        ts->tv_sec = static_cast<int32_t>(us / 1000000);
        ts->tv_nsec = static_cast<int32_t>((us % 1000000) * 1000);
    }
    return 0;
}

extern "C" uint32_t get_timestamp(void) {
    bool first = false;
    std::call_once(start_ts_once, [&first] {
        start_ts = read_ms() - 1u;
        first = true;
    });
    if (first) return 1;
    return read_ms() - start_ts;
}

extern "C" void sleep_ms(int ms) {
    // A zero sleep still gives up the processor: service loops that poll with sleep_ms(0)
    // rely on it to let the other threads run.
    if (ms <= 0) {
        sched_yield();
        return;
    }
    struct timespec req {
        ms / 1000, static_cast<long>(ms % 1000) * 1000000L
    };
    struct timespec rem {};
    while (::nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}
