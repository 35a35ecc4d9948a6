// Loaded with LD_PRELOAD: before the program's own code runs, writes the offset of the process's
// millisecond clock from CLOCK_MONOTONIC, in ms, to the file KELVANE_CLOCK_ORIGIN_FILE names.
// The first reading of that clock fixes its origin, so this reading is the one every later time
// stamp of the process counts from.
#include <stdio.h>
#include <stdlib.h>

#include "tool_support.h"

namespace {

__attribute__((constructor)) void write_clock_origin() {
    const char *path = getenv("KELVANE_CLOCK_ORIGIN_FILE");
    if (!path || !*path) return;
    const long long origin = tool_support::clock_origin_ms();
    if (FILE *f = fopen(path, "w")) {
        fprintf(f, "%lld\n", origin);
        fclose(f);
    }
}

}  // namespace
