// Shared by the receiver's output plug-ins: where they write (KELVANE_OUTPUT_DIR, default the
// working directory) and an event log of one line per event, "<ms> <event> <a> <b>", with the
// process's millisecond clock, so that tests can see what the receiver did and when.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "utils/time.h"

namespace output_events {

inline std::string output_path(const char *file) {
    const char *dir = getenv("KELVANE_OUTPUT_DIR");
    return std::string(dir && *dir ? dir : ".") + "/" + file;
}

// An append-only event file; calls may come from several of the library's threads.
class EventLog {
  public:
    void open(const char *file) {
        std::lock_guard<std::mutex> guard(mu_);
        if (f_) fclose(f_);
        f_ = fopen(output_path(file).c_str(), "a");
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

}  // namespace output_events
