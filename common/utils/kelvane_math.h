#ifndef KELVANE_UTILS_KELVANE_MATH_H
#define KELVANE_UTILS_KELVANE_MATH_H

#ifdef __cplusplus
extern "C" {
#endif

int k_min(int x, int y);
int k_max(int x, int y);

#ifdef __cplusplus
}
#endif

#endif
