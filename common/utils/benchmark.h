#ifndef KELVANE_UTILS_BENCHMARK_H
#define KELVANE_UTILS_BENCHMARK_H

#include <stdint.h>

#include "utils/log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A zeroed record is ready to use. */
typedef struct FPSMetrics_t {
    uint32_t summs;
    uint32_t sumsqms;
    uint32_t numms;
    uint32_t minms;
    uint32_t maxms;
    float avgms;
    float stddevms;
    uint32_t inited;
    uint32_t user;
    uint32_t last_report; /* wall-clock seconds at the start of the window */
} FPSMetrics_t;

void benchmark_update(FPSMetrics_t *m, long duration_ms, Logger_t *logger);
void benchmark_update_complex(FPSMetrics_t *m, long duration_ms, Logger_t *logger,
                              const char *name);

#ifdef __cplusplus
}
#endif

#endif
