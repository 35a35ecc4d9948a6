// The production backend: the SDK's dispatcher loaded at run time (so a machine without it
// fails the module test instead of the plug-in's load) and the VA device layer.
#include <dlfcn.h>

#include <cstddef>
#include <cstring>

#include "kva.h"
#include "qsv_backend.h"

namespace {

struct Entry {
    const char *name;
    size_t offset;
};

#define QSV_ENTRY(symbol, field)            \
    Entry {                                 \
#symbol, offsetof(qsv_sdk_t, field) \
    }

constexpr Entry kEntries[] = {
    QSV_ENTRY(MFXInit, Init),
    QSV_ENTRY(MFXClose, Close),
    QSV_ENTRY(MFXQueryIMPL, QueryIMPL),
    QSV_ENTRY(MFXQueryVersion, QueryVersion),
    QSV_ENTRY(MFXVideoCORE_SetHandle, CORE_SetHandle),
    QSV_ENTRY(MFXVideoCORE_SetFrameAllocator, CORE_SetFrameAllocator),
    QSV_ENTRY(MFXVideoCORE_SyncOperation, CORE_SyncOperation),
    QSV_ENTRY(MFXVideoENCODE_Query, ENCODE_Query),
    QSV_ENTRY(MFXVideoENCODE_QueryIOSurf, ENCODE_QueryIOSurf),
    QSV_ENTRY(MFXVideoENCODE_Init, ENCODE_Init),
    QSV_ENTRY(MFXVideoENCODE_Reset, ENCODE_Reset),
    QSV_ENTRY(MFXVideoENCODE_Close, ENCODE_Close),
    QSV_ENTRY(MFXVideoENCODE_GetVideoParam, ENCODE_GetVideoParam),
    QSV_ENTRY(MFXVideoENCODE_EncodeFrameAsync, ENCODE_EncodeFrameAsync),
    QSV_ENTRY(MFXVideoVPP_Query, VPP_Query),
    QSV_ENTRY(MFXVideoVPP_QueryIOSurf, VPP_QueryIOSurf),
    QSV_ENTRY(MFXVideoVPP_Init, VPP_Init),
    QSV_ENTRY(MFXVideoVPP_Reset, VPP_Reset),
    QSV_ENTRY(MFXVideoVPP_Close, VPP_Close),
    QSV_ENTRY(MFXVideoVPP_GetVideoParam, VPP_GetVideoParam),
    QSV_ENTRY(MFXVideoVPP_RunFrameVPPAsync, VPP_RunFrameVPPAsync),
};
static_assert(sizeof kEntries / sizeof kEntries[0] * sizeof(void *) == sizeof(qsv_sdk_t),
              "every SDK call of the module is looked up");

const char *g_render_dir = QSV_VA_RENDER_NODE_DIR;

mfxStatus internal_create(unsigned adapter, mfxHDL *handle, Logger_t *logger) {
    return qsv_va_create_device(g_render_dir, adapter, handle, logger);
}

}  // namespace

void *qsv_sdk_load(const char *library, qsv_sdk_t *sdk, const char **why) {
    *why = nullptr;
    void *lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        *why = "Media SDK library not found";
        return nullptr;
    }
    qsv_sdk_t filled{};
    for (const Entry &e : kEntries) {
        void *f = dlsym(lib, e.name);
        if (!f) {
            dlclose(lib);
            *why = "Media SDK library lacks a function the module needs";
            return nullptr;
        }
        // A function pointer is stored into the field of its own type at that offset.
        memcpy(reinterpret_cast<char *>(&filled) + e.offset, &f, sizeof f);
    }
    *sdk = filled;
    return lib;
}

void qsv_sdk_unload(void *handle) {
    if (handle) dlclose(handle);
}

qsv_device_t qsv_va_device(const char *render_dir) {
    g_render_dir = render_dir ? render_dir : QSV_VA_RENDER_NODE_DIR;
    qsv_device_t d{};
    d.handle_type = MFX_HANDLE_VA_DISPLAY;
    d.create = internal_create;
    d.release = qsv_va_release_device;
    d.last_error = qsv_va_last_error;
    d.allocator.pthis = nullptr;
    d.allocator.Alloc = qsv_va_frame_alloc;
    d.allocator.Lock = qsv_va_frame_lock;
    d.allocator.Unlock = qsv_va_frame_unlock;
    d.allocator.GetHDL = qsv_va_frame_gethdl;
    d.allocator.Free = qsv_va_frame_free;
    d.alloc_frames = qsv_va_alloc_frames;
    return d;
}
