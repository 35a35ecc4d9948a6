// Shared by the receiver's output plug-ins: where they write (KELVANE_OUTPUT_DIR, default the
// working directory), the decoders' pass-through of frames from ring to ring, and an event log of
// one line per event, "<ms> <event> <a> <b>", with the process's millisecond clock, so that tests
// can see what the receiver did and when.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "module_depr.h"
#include "utils/circular_buffer.h"
#include "utils/time.h"

namespace output_plugin {

inline std::string output_path(const char *file) {
    const char *dir = getenv("KELVANE_OUTPUT_DIR");
    return std::string(dir && *dir ? dir : ".") + "/" + file;
}

// An event file, appended to while it is open; calls may come from several of the library's
// threads. A log that describes an output file is started afresh (truncated) with that file.
class EventLog {
  public:
    void open(const char *file, bool truncate) {
        std::lock_guard<std::mutex> guard(mu_);
        if (f_) fclose(f_);
        f_ = fopen(output_path(file).c_str(), truncate ? "w" : "a");
    }
    void close() {
        std::lock_guard<std::mutex> guard(mu_);
        if (f_) fclose(f_);
        f_ = nullptr;
    }
    void add(const char *event, unsigned long a = 0, unsigned long b = 0) {
        std::lock_guard<std::mutex> guard(mu_);
        if (!f_) return;
        fprintf(f_, "%u %s %lu %lu\n", get_timestamp(), event, a, b);
        fflush(f_);
    }

  private:
    std::mutex mu_;  // guards f_
    FILE *f_ = nullptr;
};

// Moves the oldest frame of `in` unchanged into `out` with its time stamp, through the slot's
// zero-copy read. Answers its length and stamp, or false when `in` is empty or `out` full.
inline bool pass_through(CircularBuffer_t *in, CircularBuffer_t *out, uint32_t *len,
                         uint32_t *tstamp) {
    if (cb_is_empty(in) || cb_is_full(out)) return false;
    const int idx = cb_read_lock(in);
    uint8_t *data = cb_read_direct(in, len, tstamp);
    if (data) cb_write(out, data, *len, *tstamp);
    cb_read_unlock(in, idx);
    return data != nullptr;
}

}  // namespace output_plugin
