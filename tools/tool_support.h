// Shared by the demo hosts: their console, their log, the library clock's origin, and (from
// end_signals.h) the signals that end a run.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "end_signals.h"
#include "ssdp_uuid.h"
#include "utils/log.h"
#include "utils/time.h"

namespace tool_support {

// The library's millisecond clock as an offset from CLOCK_MONOTONIC, so that time stamps of two
// processes on one machine can be compared.
inline long long clock_origin_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long mono_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return mono_ms - static_cast<long long>(get_timestamp());
}

// A host's lines on stdout, "<name>: <text>", and the states the library's callbacks report
// to it, which change on the library's threads.
class Console {
  public:
    explicit Console(const char *name) : name_(name) {}

    // Guards stdout and every state the host's callbacks store.
    std::mutex mutex;

    __attribute__((format(printf, 2, 3))) void say(const char *format, ...) {
        std::lock_guard<std::mutex> guard(mutex);
        va_list args;
        va_start(args, format);
        print(format, args);
        va_end(args);
    }

    // Stores a state the library reported, prints its line and wakes wait_until.
    __attribute__((format(printf, 4, 5))) void report(int *state, int value, const char *format,
                                                      ...) {
        std::lock_guard<std::mutex> guard(mutex);
        *state = value;
        va_list args;
        va_start(args, format);
        print(format, args);
        va_end(args);
        cond_.notify_all();
    }

    // Waits until done() holds (checked under mutex), at most timeout_ms; false when it did not.
    template <class Done>
    bool wait_until(Done done, int timeout_ms) {
        std::unique_lock<std::mutex> guard(mutex);
        return cond_.wait_for(guard, std::chrono::milliseconds(timeout_ms), done);
    }

    void print_clock_origin() { say("clock origin %lld", clock_origin_ms()); }

  private:
    // One printf, so that the library's log lines on stdout never come in the middle of it.
    void print(const char *format, va_list args) {
        va_list again;
        va_copy(again, args);
        const int n = vsnprintf(nullptr, 0, format, again);
        va_end(again);
        std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        if (n > 0) vsnprintf(text.data(), text.size() + 1, format, args);
        printf("%s: %s\n", name_, text.c_str());
        fflush(stdout);
    }

    const char *name_;
    std::condition_variable cond_;
};

// The name of a state from its table, "unknown" outside it.
template <size_t N>
const char *state_name(const char *const (&names)[N], int state) {
    return state >= 0 && static_cast<size_t>(state) < N ? names[state] : "unknown";
}

// Starts the log under this machine's device UUID (created on the first run); answers the UUID.
inline std::string start_log() {
    char uuid[KELVANE_UUID_BUFFER_SIZE] = {0};
    int len = 0;
    kelvane_load_or_create_uuid(uuid, &len);
    klog_init(uuid);
    return uuid;
}

}  // namespace tool_support
