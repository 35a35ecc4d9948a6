// Shared between the device and the allocator of the VA layer.
#ifndef KELVANE_PLATFORM_VA_KVA_INTERNAL_H
#define KELVANE_PLATFORM_VA_KVA_INTERNAL_H

// The open VA display, or null.
void *qsv_va_display(void);

// Makes a display opened elsewhere the layer's display (null: none), after releasing the one it
// had. The display stays its opener's: release forgets it without terminating it. For the
// allocator's tests, which run on a display of their own (no machine here has a render node).
void qsv_va_use_display(void *display);

#endif
