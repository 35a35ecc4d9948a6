#include "utils/kelvane_math.h"

extern "C" int k_min(int x, int y) {
    return x < y ? x : y;
}

extern "C" int k_max(int x, int y) {
    return x > y ? x : y;
}
