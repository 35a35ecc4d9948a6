// Shared between the device and the allocator of the VA layer.
#ifndef KELVANE_PLATFORM_VA_KVA_INTERNAL_H
#define KELVANE_PLATFORM_VA_KVA_INTERNAL_H

// The open VA display, or null.
void *qsv_va_display(void);

#endif
