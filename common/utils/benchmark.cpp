/*
 * Keeps rolling frame-time statistics in an FPSMetrics_t. Each call adds one duration in
 * milliseconds to the current window. Once more than five seconds have passed since the window
 * began, the call stores the window's mean and standard deviation, logs them as frame rates when a
 * logger is given, and starts a new window. Both public calls share one routine and differ only in
 * the name put in the line.
 */
#include "utils/benchmark.h"

#include <cmath>
#include <ctime>

namespace {

uint32_t now_seconds() {
    return static_cast<uint32_t>(time(nullptr));
}

void update(FPSMetrics_t *m, long duration_ms, Logger_t *logger, const char *name) {
    const auto t = static_cast<uint32_t>(duration_ms);
    // A zeroed record has inited 0, so the first call clears the sums and starts the window clock.
    if (!m->inited) {
        m->summs = 0;
        m->sumsqms = 0;
        m->numms = 0;
        m->avgms = 0;
        m->stddevms = 0;
        m->maxms = 0;
        m->minms = 9999;
        m->last_report = now_seconds();
        m->inited = 1;
    }
    m->numms += 1;
    m->summs += t;
    m->sumsqms += t * t;
    if (t > m->maxms) m->maxms = t;
    if (t < m->minms) m->minms = t;

    const uint32_t now = now_seconds();
    if (!(now - m->last_report > 5 && m->numms > 1 && m->summs != 0 && m->sumsqms != 0)) return;

    const uint32_t avg = m->summs / m->numms;
    // Integer sample variance. For durations 10, 20 and 30 ms: sum 60, squares 1400, n 3, avg 20,
    // variance (1400 - 3600 / 3) / 2 = 100, std dev 10, rate 1000 / 20 = 50 fps.
    const uint32_t variance = (m->sumsqms - (m->summs * m->summs) / m->numms) / (m->numms - 1);
    m->avgms = static_cast<float>(avg);
    m->stddevms = static_cast<float>(std::sqrt(static_cast<double>(variance)));
    if (logger) {
        const double avgd = m->avgms;
        const double rate = 1000.0 / avgd;
        // The slowest frame gives the lowest rate and the fastest frame the highest, e.g. 1000 /
        // 30 and 1000 / 10 in the example above.
        const double min_rate = 1000.0 / static_cast<double>(m->maxms);
        const double max_rate = 1000.0 / static_cast<double>(m->minms);
        if (name)
            klog_generic(
                logger, KLOG_LEVEL_DEBUG,
                "[PRF] %s: [rate: %.2f fps][avg_time: %.2f ms][std_dev: +- %.2f ms][min_rate: %.2f "
                "fps][max_rate: %.2f fps]",
                name, rate, avgd, static_cast<double>(m->stddevms), min_rate, max_rate);
        else
            klog_generic(
                logger, KLOG_LEVEL_DEBUG,
                "[PRF] [rate: %.2f fps][avg_time: %.2f ms][std_dev: +- %.2f ms][min_rate: %.2f "
                "fps][max_rate: %.2f fps]",
                rate, avgd, static_cast<double>(m->stddevms), min_rate, max_rate);
    }
    m->summs = 0;
    m->numms = 0;
    m->sumsqms = 0;
    m->minms = 9999;
    m->maxms = 0;
    m->last_report = now;
}

}  // namespace

extern "C" void benchmark_update(FPSMetrics_t *m, long duration_ms, Logger_t *logger) {
    update(m, duration_ms, logger, nullptr);
}

extern "C" void benchmark_update_complex(FPSMetrics_t *m, long duration_ms, Logger_t *logger,
                                         const char *name) {
    update(m, duration_ms, logger, name);
}
