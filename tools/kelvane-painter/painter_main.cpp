// Paints moving content on $DISPLAY at about 30 pictures a second until a time limit or a
// signal.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "end_signals.h"
#include "painter.h"

namespace {}  // namespace

int main(int argc, char **argv) {
    int seconds = 0;
    for (int i = 1; i < argc; ++i) {
        // Only -t with a value is accepted; anything else prints usage and exits with 1.
        if (std::string(argv[i]) == "-t" && i + 1 < argc) {
            seconds = atoi(argv[++i]);
        } else {
            fprintf(stderr, "Usage: %s [-t seconds]\n", argv[0]);
            return 1;
        }
    }
    tool_support::catch_end_signals();

    kelvane_painter::Painter painter;
    if (!painter.ok()) {
        fprintf(stderr, "kelvane-painter: cannot open the display\n");
        return 1;
    }
    printf("kelvane-painter: painting %dx%d\n", painter.width(), painter.height());
    fflush(stdout);

    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // 1000000000 / 30 = 33333333 ns between pictures.
    const long period_ns = 1000000000L / 30;
    for (unsigned n = 0; !tool_support::end_requested; ++n) {
        painter.step();
        // Paced against the start, so that drawing time does not slow the motion.
        const long long due = start.tv_sec * 1000000000LL + start.tv_nsec + (n + 1LL) * period_ns;
        // Ends after the picture whose next due time reaches the limit. With -t 2, n = 59 gives
        // 1999999980 ns and goes on, while n = 60 gives 2033333313 ns and stops, after 61
        // pictures.
        if (seconds > 0 &&
            due - (start.tv_sec * 1000000000LL + start.tv_nsec) >= seconds * 1000000000LL)
            break;
        const timespec at{static_cast<time_t>(due / 1000000000LL),
                          static_cast<long>(due % 1000000000LL)};
        // clock_nanosleep returns nonzero when a signal interrupts it. The sleep is retried toward
        // the same absolute time unless an end was requested.
        while (!tool_support::end_requested &&
               clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
        }
    }
    printf("kelvane-painter: painted %u pictures\n", painter.steps());
    return 0;
}
