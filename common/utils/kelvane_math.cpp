/*
 * Small integer helpers: min, max and decimal parsing.
 */
#include "utils/kelvane_math.h"

#include <climits>
#include <cstdlib>

extern "C" int k_min(int x, int y) {
    return x < y ? x : y;
}

extern "C" int k_max(int x, int y) {
    return x > y ? x : y;
}

extern "C" int k_read_int(const char *text, const char **end) {
    char *e = nullptr;
    const long v = text ? strtol(text, &e, 10) : 0;
    if (end) *end = e ? e : text;
    // Null text or text without digits gives 0, with *end left at text; a value outside int is
    // clamped to its range.
    if (!text || e == text) return 0;
    return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

extern "C" void k_read_size(const char *text, int *width, int *height) {
    const char *end = text;
    *width = k_read_int(text, &end);
    *height = 0;
    // "640x480" gives 640 and 480; without an x right after the width, height stays 0.
    if (end && end != text && *end == 'x') *height = k_read_int(end + 1, nullptr);
}
