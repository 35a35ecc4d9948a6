#ifndef KELVANE_UTILS_TIME_H
#define KELVANE_UTILS_TIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Time since the clock's origin, with 32-bit fields. */
struct kelvane_timespec {
    int32_t tv_sec;
    int32_t tv_nsec;
};

/* Milliseconds since the first call in this process, plus 1; wraps modulo 2^32. */
uint32_t get_timestamp(void);

/* The clock identifier is ignored; always answers 0. Not named clock_gettime so that
   libc's function stays the one the process uses. */
int kelvane_clock_gettime(int clock_id, struct kelvane_timespec *ts);

/* FILETIME (100 ns units since 1601-01-01 UTC) of 1970-01-01 00:00:00.000. */
uint64_t getFILETIMEoffset(void);

/* Suspends the calling thread for ms milliseconds, also across signals; 0 (or less) yields the
   processor to other runnable threads and returns. */
void sleep_ms(int ms);

#ifdef __cplusplus
}
#endif

#endif
