#include "utils/trace.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

struct Stamp {
    int64_t when_us = 0;
    uint32_t tstamp = 0;
    uint32_t point = KV_TRACE_POINTS;  // not stored yet: the exit handler skips it
};

// Enough for a few minutes of 60 fps with every point; later stamps are dropped.
constexpr size_t kCapacity = 1u << 18;

const char *const kPointNames[KV_TRACE_POINTS] = {
    "encode_taken", "queued", "handed", "received", "complete", "released", "decoded", "displayed",
};

struct Trace {
    const char *path = nullptr;
    std::unique_ptr<Stamp[]> stamps;
    std::atomic<size_t> used{0};
};

// Set once, before any stamp is taken; never freed (it is read at exit).
Trace *trace() {
    static Trace *const t = [] {
        const char *path = std::getenv("KELVANE_TRACE_FILE");
        if (!path || !*path) return static_cast<Trace *>(nullptr);
        auto *made = new (std::nothrow) Trace;
        if (!made) return made;
        made->path = path;
        made->stamps.reset(new (std::nothrow) Stamp[kCapacity]);
        if (!made->stamps) return static_cast<Trace *>(nullptr);
        std::atexit([] {
            Trace *t = trace();
            FILE *f = std::fopen(t->path, "w");
            if (!f) return;
            const size_t n = std::min(t->used.load(), kCapacity);
            for (size_t i = 0; i < n; ++i) {
                const Stamp &s = t->stamps[i];
                if (s.point < KV_TRACE_POINTS)
                    std::fprintf(f, "%s %u %lld\n", kPointNames[s.point], s.tstamp,
                                 static_cast<long long>(s.when_us));
            }
            rusage use{};
            getrusage(RUSAGE_SELF, &use);
            std::fprintf(
                f, "cpu %lld\n",
                static_cast<long long>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000000 +
                    use.ru_utime.tv_usec + use.ru_stime.tv_usec);
            std::fclose(f);
        });
        return made;
    }();
    return t;
}

int64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

extern "C" int64_t kv_trace_now_us(void) {
    return trace() ? monotonic_us() : 0;
}

extern "C" void kv_trace_stamp_at(KvTracePoint_t point, uint32_t frame_tstamp, int64_t when_us) {
    Trace *t = trace();
    if (!t) return;
    const size_t i = t->used.fetch_add(1, std::memory_order_relaxed);
    if (i >= kCapacity) return;
    t->stamps[i].when_us = when_us;
    t->stamps[i].tstamp = frame_tstamp;
    t->stamps[i].point = static_cast<uint32_t>(point);
}

extern "C" void kv_trace_stamp(KvTracePoint_t point, uint32_t frame_tstamp) {
    if (!trace()) return;
    kv_trace_stamp_at(point, frame_tstamp, monotonic_us());
}
