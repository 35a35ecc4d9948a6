// What the hardware encode module calls below itself: the Media SDK's C functions and the
// graphics device with its frame allocator. The plug-in fills this from the SDK library it loads
// at run time and from the VA layer; tests install a recording fake (no GPU on the build
// machines).
#ifndef KELVANE_VIDENC_QSV_BACKEND_H
#define KELVANE_VIDENC_QSV_BACKEND_H

#include <stdint.h>

#include <mfxvideo.h>

#include "utils/log.h"

struct qsv_sdk_t {
    mfxStatus (*Init)(mfxIMPL impl, mfxVersion *ver, mfxSession *session);
    mfxStatus (*Close)(mfxSession session);
    mfxStatus (*QueryIMPL)(mfxSession session, mfxIMPL *impl);
    mfxStatus (*QueryVersion)(mfxSession session, mfxVersion *version);
    mfxStatus (*CORE_SetHandle)(mfxSession session, mfxHandleType type, mfxHDL hdl);
    mfxStatus (*CORE_SetFrameAllocator)(mfxSession session, mfxFrameAllocator *allocator);
    mfxStatus (*CORE_SyncOperation)(mfxSession session, mfxSyncPoint syncp, mfxU32 wait);
    mfxStatus (*ENCODE_Query)(mfxSession session, mfxVideoParam *in, mfxVideoParam *out);
    mfxStatus (*ENCODE_QueryIOSurf)(mfxSession session, mfxVideoParam *par,
                                    mfxFrameAllocRequest *request);
    mfxStatus (*ENCODE_Init)(mfxSession session, mfxVideoParam *par);
    mfxStatus (*ENCODE_Reset)(mfxSession session, mfxVideoParam *par);
    mfxStatus (*ENCODE_Close)(mfxSession session);
    mfxStatus (*ENCODE_GetVideoParam)(mfxSession session, mfxVideoParam *par);
    mfxStatus (*ENCODE_EncodeFrameAsync)(mfxSession session, mfxEncodeCtrl *ctrl,
                                         mfxFrameSurface1 *surface, mfxBitstream *bs,
                                         mfxSyncPoint *syncp);
    mfxStatus (*VPP_Query)(mfxSession session, mfxVideoParam *in, mfxVideoParam *out);
    mfxStatus (*VPP_QueryIOSurf)(mfxSession session, mfxVideoParam *par,
                                 mfxFrameAllocRequest request[2]);
    mfxStatus (*VPP_Init)(mfxSession session, mfxVideoParam *par);
    mfxStatus (*VPP_Reset)(mfxSession session, mfxVideoParam *par);
    mfxStatus (*VPP_Close)(mfxSession session);
    mfxStatus (*VPP_GetVideoParam)(mfxSession session, mfxVideoParam *par);
    mfxStatus (*VPP_RunFrameVPPAsync)(mfxSession session, mfxFrameSurface1 *in,
                                      mfxFrameSurface1 *out, mfxExtVppAuxData *aux,
                                      mfxSyncPoint *syncp);
};

struct qsv_device_t {
    mfxHandleType handle_type;
    // On success *handle is the device handle for CORE_SetHandle, owned by the device layer
    // until release.
    mfxStatus (*create)(unsigned adapter, mfxHDL *handle, Logger_t *logger);
    void (*release)();
    // Why the last create failed, for the module test's one log line.
    const char *(*last_error)();
    // Handed to the SDK (its pthis stays null).
    mfxFrameAllocator allocator;
    // The module's own allocations, with the CPU access it wants in a word of its own.
    mfxStatus (*alloc_frames)(mfxFrameAllocRequest *request, mfxFrameAllocResponse *response,
                              uint16_t access);
};

struct qsv_backend_t {
    qsv_sdk_t sdk;
    qsv_device_t device;
};

// Name of the SDK's dispatcher library, loaded when the module is tested.
#define QSV_SDK_LIBRARY "libmfx.so.1"

// Loads the SDK library (dlopen by name) and fills sdk. Answers the library handle, or null
// with *why set. The handle is released with qsv_sdk_unload.
void *qsv_sdk_load(const char *library, qsv_sdk_t *sdk, const char **why);
void qsv_sdk_unload(void *handle);

// The VA layer as the module's device, with render nodes under render_dir (which must outlive
// the device's use).
qsv_device_t qsv_va_device(const char *render_dir);

#endif
