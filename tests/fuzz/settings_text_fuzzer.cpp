// The readers of the numbers and sizes that encode settings arrive as ("quality", "framerate",
// "resolution" as "%dx%d"), on any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/kelvane_math.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *end = nullptr;
    const int v = k_read_int(text.c_str(), &end);
    if (end < text.c_str() || end > text.c_str() + text.size()) __builtin_trap();
    if (end == text.c_str() && v != 0) __builtin_trap();
    int w = -1;
    int h = -1;
    k_read_size(text.c_str(), &w, &h);
    if (w != v) __builtin_trap();
    return 0;
}
