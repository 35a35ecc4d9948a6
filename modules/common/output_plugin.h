// Shared by the receiver's output plug-ins: their entry points' common work, where they write
// (KELVANE_OUTPUT_DIR, default the working directory) and an event log of one line per event,
// "<ms> <event> <a> <b>", with the process's millisecond clock, so that tests can see what the
// receiver did and when.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "module_depr.h"
#include "utils/log.h"
#include "utils/time.h"

namespace output_plugin {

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

// module_load of a plug-in: its logger under its name, version 1.0 and its table.
inline int load_module(ModuleAttrib_t *attrib, Logger_t **logger, const char *name, void *table) {
    *logger = klog_logger_create(name);
    attrib->major = 1;
    attrib->minor = 0;
    attrib->f.ptr = table;
    return 0;
}

// module_unload of a plug-in.
inline int unload_module(Logger_t **logger) {
    klog_generic(*logger, KLOG_LEVEL_INFO, "[MOD] Module unloaded!");
    klog_logger_close(*logger);
    *logger = nullptr;
    return 0;
}

}  // namespace output_plugin
