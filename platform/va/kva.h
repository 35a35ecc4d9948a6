// The hardware encoder's graphics device and frame allocator on Linux: a VA-API display opened
// on a DRM render node (handed to the Media SDK session as MFX_HANDLE_VA_DISPLAY) and the five
// mfxFrameAllocator callbacks over VA surfaces. One device per process; the device state has no
// lock of its own: create and release run only inside the encode module's test, init and cleanup.
#ifndef KELVANE_PLATFORM_VA_KVA_H
#define KELVANE_PLATFORM_VA_KVA_H

#include <stdint.h>

#include <mfxvideo.h>

#include "utils/log.h"

#ifdef __cplusplus
extern "C" {
#endif

// Where the render nodes live; node N of adapter index i is "<dir>/renderD<128 + i>".
#define QSV_VA_RENDER_NODE_DIR "/dev/dri"

// CPU access the module wants for frames it allocates itself. Kept in a word of its own, apart
// from the SDK's memory-type word, whose bits 0x1000 and 0x2000 the SDK uses for its own flags.
#define QSV_MEMTYPE_CPU_READ 0x1000
#define QSV_MEMTYPE_CPU_WRITE 0x2000

// Adapter index for the base type (low byte) of the session's implementation: HARDWARE 0,
// HARDWARE2 1, HARDWARE3 2, HARDWARE4 3, anything else 0. Logs the index at debug level.
unsigned qsv_va_adapter_index(mfxIMPL impl, Logger_t *logger);

// Opens the render node of the adapter under render_dir, creates and initialises a VA display on
// it and checks that its driver offers an H.264 encoder. On success *handle is the VADisplay
// (owned by this layer until qsv_va_release_device). On failure answers MFX_ERR_DEVICE_FAILED
// with nothing left open, and qsv_va_last_error() says why.
mfxStatus qsv_va_create_device(const char *render_dir, unsigned adapter, mfxHDL *handle,
                               Logger_t *logger);
// Terminates the display and closes the node; does nothing when none is open.
void qsv_va_release_device(void);
// Why the last qsv_va_create_device failed (empty before any failure). Static text.
const char *qsv_va_last_error(void);

// Answers 0 when the display's driver offers H.264 encoding (a High, Main or Constrained
// Baseline profile with a slice-encode entry point), else 1 with the reason in
// qsv_va_last_error().
int qsv_va_check_encoder(void *display, Logger_t *logger);

// The allocator callbacks the SDK calls (pthis is ignored). A request for system memory answers
// MFX_ERR_UNSUPPORTED. Frames live from Alloc to Free.
mfxStatus qsv_va_frame_alloc(mfxHDL pthis, mfxFrameAllocRequest *request,
                             mfxFrameAllocResponse *response);
mfxStatus qsv_va_frame_lock(mfxHDL pthis, mfxMemId mid, mfxFrameData *data);
mfxStatus qsv_va_frame_unlock(mfxHDL pthis, mfxMemId mid, mfxFrameData *data);
mfxStatus qsv_va_frame_gethdl(mfxHDL pthis, mfxMemId mid, mfxHDL *handle);
mfxStatus qsv_va_frame_free(mfxHDL pthis, mfxFrameAllocResponse *response);

// The module's own allocations, with the CPU access it wants (QSV_MEMTYPE_CPU_READ and/or
// QSV_MEMTYPE_CPU_WRITE): a frame written between Lock and Unlock reaches the video surface at
// Unlock when CPU_WRITE is set, and Lock reads the surface back only when CPU_READ is set. A
// failure part-way releases what was made and leaves the response untouched.
mfxStatus qsv_va_alloc_frames(mfxFrameAllocRequest *request, mfxFrameAllocResponse *response,
                              uint16_t access);

// Plane pointers of a locked frame of the SDK FourCC at base with the row pitch; chroma_offset
// is where the chroma plane of NV12 starts. Answers MFX_ERR_LOCK_MEMORY for another FourCC.
mfxStatus qsv_va_set_planes(mfxFrameData *data, uint32_t fourcc, uint8_t *base, uint32_t pitch,
                            uint32_t chroma_offset);

#ifdef __cplusplus
}
#endif

#endif
