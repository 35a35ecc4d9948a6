// What this process holds now, read from /proc: its open descriptors and its threads. Tests
// compare a count before and after, so what the reading itself holds meanwhile cancels out.
#pragma once

#include <filesystem>
#include <system_error>

namespace testsupport {

// Entries of a /proc folder; -1 when it cannot be read.
inline int proc_entries(const char *dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return -1;
    int n = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) return -1;
        ++n;
    }
    return n;
}

inline int open_descriptors() {
    return proc_entries("/proc/self/fd");
}

inline int thread_count() {
    return proc_entries("/proc/self/task");
}

}  // namespace testsupport
