// Preloaded (see preload_self below) into a test process to step its wall clock, which a test must
// never do to the machine: the calendar clock (time, gettimeofday, CLOCK_REALTIME) jumps back one
// hour three seconds after the process started, and forward two hours nine seconds later. The
// monotonic clocks are left alone.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

namespace {

using clock_gettime_f = int (*)(clockid_t, struct timespec *);

clock_gettime_f real_clock_gettime() {
    static clock_gettime_f real =
        reinterpret_cast<clock_gettime_f>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

long monotonic_now() {
    struct timespec ts {};
    real_clock_gettime()(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

const long g_start = monotonic_now();

long offset_seconds() {
    const long since = monotonic_now() - g_start;
    if (since < 3) return 0;
    if (since < 12) return -3600;
    return 3600;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *ts) {
    const int r = real_clock_gettime()(id, ts);
    if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += offset_seconds();
    return r;
}

extern "C" time_t time(time_t *out) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}

extern "C" int gettimeofday(struct timeval *tv, void *) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}
