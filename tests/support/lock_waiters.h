// Whether a thread of this process sleeps in the kernel waiting for a given lock: read from each
// thread's current system call, so that a test can wait for a thread to be blocked on a lock it
// holds instead of guessing how long that takes.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace testsupport {

// How many threads are in a futex call on a word inside the `size` bytes at `object`: a
// condition variable's waiters sleep on a word within it, not on its first one.
inline int threads_waiting_within(const void *object, size_t size) {
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    const unsigned long begin = reinterpret_cast<unsigned long>(object);
    int waiting = 0;
    while (const dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/syscall";
        FILE *f = fopen(path.c_str(), "r");
        if (!f) continue;
        long nr = -1;
        unsigned long first = 0;
        // "<number> 0x<first argument> ...", or "running" / "-1 ..." outside a call.
        if (fscanf(f, "%ld 0x%lx", &nr, &first) == 2 && nr == SYS_futex && first >= begin &&
            first - begin < size)
            ++waiting;
        fclose(f);
    }
    closedir(tasks);
    return waiting;
}

// True when some thread is in a futex call on `word` (for a pthread mutex: its address).
inline bool thread_waits_on(const void *word) {
    return threads_waiting_within(word, 1) > 0;
}

}  // namespace testsupport
