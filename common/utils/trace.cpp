#include "utils/trace.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace {

struct Stamp {
    int64_t when_us = 0;
    uint32_t tstamp = 0;
    uint32_t point = KV_TRACE_POINTS;  // not stored yet: the writer skips it
};

// Enough for a few minutes of 60 fps with every point; later stamps are dropped.
constexpr size_t kCapacity = 1u << 18;

const char *const kPointNames[KV_TRACE_POINTS] = {
    "encode_taken", "queued", "handed", "received", "complete", "released", "decoded", "displayed",
};

// The stamps of the whole process, written to the file when it ends (the library's threads are
// joined by then).
class Trace {
  public:
    Trace() {
        const char *path = std::getenv("KELVANE_TRACE_FILE");
        if (!path || !*path) return;
        path_ = path;
        stamps_.reset(new (std::nothrow) Stamp[kCapacity]);
    }
    ~Trace() {
        if (!on()) return;
        FILE *f = std::fopen(path_.c_str(), "w");
        if (!f) return;
        const size_t n = std::min(used_.load(), kCapacity);
        for (size_t i = 0; i < n; ++i) {
            const Stamp &s = stamps_[i];
            if (s.point < KV_TRACE_POINTS)
                std::fprintf(f, "%s %u %lld\n", kPointNames[s.point], s.tstamp,
                             static_cast<long long>(s.when_us));
        }
        rusage use{};
        getrusage(RUSAGE_SELF, &use);
        const long long cpu_us =
            static_cast<long long>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000000 +
            use.ru_utime.tv_usec + use.ru_stime.tv_usec;
        std::fprintf(f, "cpu %lld\n", cpu_us);
        std::fclose(f);
    }
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    bool on() const { return stamps_ != nullptr; }

    void add(KvTracePoint_t point, uint32_t tstamp, int64_t when_us) {
        const size_t i = used_.fetch_add(1, std::memory_order_relaxed);
        if (i >= kCapacity) return;
        stamps_[i].when_us = when_us;
        stamps_[i].tstamp = tstamp;
        stamps_[i].point = static_cast<uint32_t>(point);
    }

  private:
    std::string path_;
    std::unique_ptr<Stamp[]> stamps_;  // null when tracing is off
    std::atomic<size_t> used_{0};
};

// Made on the first stamp, from the environment of that moment.
Trace &trace() {
    static Trace t;
    return t;
}

int64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

extern "C" int64_t kv_trace_now_us(void) {
    return trace().on() ? monotonic_us() : 0;
}

extern "C" void kv_trace_stamp_at(KvTracePoint_t point, uint32_t frame_tstamp, int64_t when_us) {
    Trace &t = trace();
    if (t.on()) t.add(point, frame_tstamp, when_us);
}

extern "C" void kv_trace_stamp(KvTracePoint_t point, uint32_t frame_tstamp) {
    Trace &t = trace();
    if (t.on()) t.add(point, frame_tstamp, monotonic_us());
}
