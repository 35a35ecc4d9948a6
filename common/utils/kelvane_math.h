#ifndef KELVANE_UTILS_KELVANE_MATH_H
#define KELVANE_UTILS_KELVANE_MATH_H

#ifdef __cplusplus
extern "C" {
#endif

int k_min(int x, int y);
int k_max(int x, int y);

/* A decimal number as atoi reads it (0 when the text has none), limited to the int range. When
   end is given, it receives where the reading stopped. */
int k_read_int(const char *text, const char **end);
/* "%dx%d" as plug-in settings write a size; a number that is not there reads 0. */
void k_read_size(const char *text, int *width, int *height);

#ifdef __cplusplus
}
#endif

#endif
