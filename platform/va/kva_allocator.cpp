// Frame allocator over VA surfaces. A frame's mfxMemId is a record of this file; the SDK's
// bitstream requests (P8) become coded buffers.
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <va/va.h>

#include "kva.h"
#include "kva_internal.h"

namespace {

// One frame: a VA surface, or for P8 a coded buffer.
struct qsv_va_mem_id {
    // Exactly one of surface and coded is made by a successful Alloc: the surface for NV12, RGB4
    // and YUY2, the coded buffer for P8; the other stays invalid, and Lock, Unlock and destroy
    // tell the two kinds apart by that.
    VASurfaceID surface = VA_INVALID_SURFACE;
    VABufferID coded = VA_INVALID_ID;
    uint32_t fourcc = 0;  // the SDK FourCC it was made for
    uint16_t access = 0;  // QSV_MEMTYPE_CPU_READ / _WRITE, the module's own word
    unsigned width = 0;
    // Width and height of the request, kept because Lock and Unlock size the CPU image from them.
    unsigned height = 0;
    // While locked: the image mapped for the CPU, and whether it was derived from the surface
    // (shared memory) or created beside it (copied in and out).
    VAImage image{};
    // Set only while an image exists between Lock and Unlock; a second Lock is refused while it is
    // set, and destroy drops a leftover image.
    bool image_valid = false;
    bool derived = false;
};

// One Alloc: the records and the id array handed to the SDK.
struct Allocation {
    // Records are on the heap, so the mfxMemId handed to the SDK, a record's address, stays put
    // while the vectors grow or move.
    std::vector<std::unique_ptr<qsv_va_mem_id>> ids;
    std::vector<mfxMemId> mids;
};

// Guards g_allocations: the SDK may allocate and free on its own threads.
std::mutex g_allocations_lock;
// A list, so adding or erasing one Allocation never moves another, and each mids buffer the SDK
// holds stays where it is.
std::list<Allocation> g_allocations;

// Maps an SDK FourCC to the VA render-target format and VA FourCC used both for surfaces and for
// images made at Lock; false for any other, P8 included, which is handled as coded buffers.
bool internal_va_format(uint32_t fourcc, unsigned *rt_format, uint32_t *va_fourcc) {
    switch (fourcc) {
        case MFX_FOURCC_NV12:
            *rt_format = VA_RT_FORMAT_YUV420;
            *va_fourcc = VA_FOURCC_NV12;
            return true;
        case MFX_FOURCC_RGB4:
            // Bytes B, G, R, A in memory, as the captured frames are.
            *rt_format = VA_RT_FORMAT_RGB32;
            *va_fourcc = VA_FOURCC_ARGB;
            return true;
        case MFX_FOURCC_YUY2:
            *rt_format = VA_RT_FORMAT_YUV422;
            *va_fourcc = VA_FOURCC_YUY2;
            return true;
        default:
            return false;
    }
}

// Releases only what exists, skipping fields still invalid, so it also cleans up an allocation
// that failed part-way; the record itself belongs to its unique_ptr.
void internal_destroy(VADisplay dpy, qsv_va_mem_id *id) {
    if (!dpy || !id) return;
    if (id->image_valid) vaDestroyImage(dpy, id->image.image_id);
    if (id->surface != VA_INVALID_SURFACE) vaDestroySurfaces(dpy, &id->surface, 1);
    if (id->coded != VA_INVALID_ID) vaDestroyBuffer(dpy, id->coded);
}

mfxStatus internal_alloc(mfxFrameAllocRequest *request, mfxFrameAllocResponse *response,
                         uint16_t access) {
    if (!request || !response) return MFX_ERR_NULL_PTR;
    if (request->Type & MFX_MEMTYPE_SYSTEM_MEMORY) return MFX_ERR_UNSUPPORTED;
    const uint32_t fourcc = request->Info.FourCC;
    const bool coded = fourcc == MFX_FOURCC_P8 || fourcc == MFX_FOURCC_P8_TEXTURE;
    unsigned rt_format = 0;
    uint32_t va_fourcc = 0;
    if (!coded && !internal_va_format(fourcc, &rt_format, &va_fourcc)) return MFX_ERR_UNSUPPORTED;
    VADisplay dpy = qsv_va_display();
    if (!dpy) return MFX_ERR_NOT_INITIALIZED;

    // Every frame gets its own record first; VA objects are made only once all records exist, so a
    // bad_alloc here leaves nothing on the display.
    const mfxU16 n = request->NumFrameSuggested;
    Allocation a;
    try {
        for (mfxU16 i = 0; i < n; ++i) {
            auto id = std::make_unique<qsv_va_mem_id>();
            id->fourcc = fourcc;
            id->access = access;
            id->width = request->Info.Width;
            id->height = request->Info.Height;
            a.ids.push_back(std::move(id));
        }
    } catch (const std::bad_alloc &) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    bool ok = true;
    if (coded) {
        // One byte per pixel of the request, e.g. 1920 x 1088 gives 2,088,960 bytes; both factors
        // are 16-bit, so the product fits in unsigned.
        const unsigned size = static_cast<unsigned>(request->Info.Width) * request->Info.Height;
        for (auto &id : a.ids) {
            if (vaCreateBuffer(dpy, VA_INVALID_ID, VAEncCodedBufferType, size, 1, nullptr,
                               &id->coded) != VA_STATUS_SUCCESS) {
                // Marked invalid so the cleanup below does not destroy an id the failed call never
                // made.
                id->coded = VA_INVALID_ID;
                ok = false;
                break;
            }
        }
    } else {
        // Asks for the exact pixel layout, e.g. ARGB for RGB4, rather than whatever the driver
        // picks for the render-target format.
        VASurfaceAttrib attrib{};
        attrib.type = VASurfaceAttribPixelFormat;
        attrib.flags = VA_SURFACE_ATTRIB_SETTABLE;
        attrib.value.type = VAGenericValueTypeInteger;
        attrib.value.value.i = static_cast<int>(va_fourcc);
        for (auto &id : a.ids) {
            if (vaCreateSurfaces(dpy, rt_format, request->Info.Width, request->Info.Height,
                                 &id->surface, 1, &attrib, 1) != VA_STATUS_SUCCESS) {
                id->surface = VA_INVALID_SURFACE;
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        // Nothing made so far outlives the failure.
        for (auto &id : a.ids)
            internal_destroy(dpy, id.get());
        return MFX_ERR_MEMORY_ALLOC;
    }
    // The lock covers only the shared list; surfaces and buffers are made outside it.
    std::lock_guard<std::mutex> guard(g_allocations_lock);
    try {
        for (auto &id : a.ids)
            a.mids.push_back(id.get());
        g_allocations.push_back(std::move(a));
    } catch (const std::bad_alloc &) {
        for (auto &id : a.ids)
            internal_destroy(dpy, id.get());
        return MFX_ERR_MEMORY_ALLOC;
    }
    // Free later finds this allocation by comparing against exactly this pointer.
    response->mids = g_allocations.back().mids.data();
    response->NumFrameActual = n;
    return MFX_ERR_NONE;
}

}  // namespace

extern "C" {

mfxStatus qsv_va_set_planes(mfxFrameData *data, uint32_t fourcc, uint8_t *base, uint32_t pitch,
                            uint32_t chroma_offset) {
    if (!data) return MFX_ERR_LOCK_MEMORY;
    switch (fourcc) {
        case MFX_FOURCC_NV12:
            data->Y = base;
            data->UV = base + chroma_offset;
            // NV12 chroma is interleaved U, V, so V is one byte after U.
            data->V = data->UV + 1;
            break;
        case MFX_FOURCC_RGB4:
            data->B = base;
            data->G = base + 1;
            data->R = base + 2;
            data->A = base + 3;
            break;
        case MFX_FOURCC_YUY2:
            // YUY2 is laid out Y0 U Y1 V, hence U at +1 and V at +3.
            data->Y = base;
            data->U = base + 1;
            data->V = base + 3;
            break;
        case MFX_FOURCC_P8:
        case MFX_FOURCC_P8_TEXTURE:
            data->Y = base;
            data->U = nullptr;
            data->V = nullptr;
            break;
        default:
            return MFX_ERR_LOCK_MEMORY;
    }
    // The pitch is split into two 16-bit halves, e.g. 70000 gives PitchHigh 1 and PitchLow 4464.
    data->PitchHigh = static_cast<mfxU16>(pitch >> 16);
    data->PitchLow = static_cast<mfxU16>(pitch & 0xFFFF);
    return MFX_ERR_NONE;
}

mfxStatus qsv_va_alloc_frames(mfxFrameAllocRequest *request, mfxFrameAllocResponse *response,
                              uint16_t access) {
    // No exception may cross into the SDK's C callers; any becomes an allocation failure.
    try {
        return internal_alloc(request, response, access);
    } catch (...) {
        return MFX_ERR_MEMORY_ALLOC;
    }
}

mfxStatus qsv_va_frame_alloc(mfxHDL, mfxFrameAllocRequest *request,
                             mfxFrameAllocResponse *response) {
    // The SDK's own frames carry no CPU access: a derived image still shares the surface, but an
    // image created beside it is neither read back at Lock nor written at Unlock.
    return qsv_va_alloc_frames(request, response, 0);
}

mfxStatus qsv_va_frame_lock(mfxHDL, mfxMemId mid, mfxFrameData *data) {
    auto *id = static_cast<qsv_va_mem_id *>(mid);
    if (!id) return MFX_ERR_INVALID_HANDLE;
    if (!data) return MFX_ERR_LOCK_MEMORY;
    VADisplay dpy = qsv_va_display();
    if (!dpy || id->image_valid) return MFX_ERR_LOCK_MEMORY;
    if (id->coded != VA_INVALID_ID) {
        void *p = nullptr;
        // A mapped coded buffer starts with a VACodedBufferSegment; its data and size are handed
        // out as plane Y and the pitch.
        if (vaMapBuffer(dpy, id->coded, &p) != VA_STATUS_SUCCESS || !p) return MFX_ERR_LOCK_MEMORY;
        auto *segment = static_cast<VACodedBufferSegment *>(p);
        return qsv_va_set_planes(data, MFX_FOURCC_P8, static_cast<uint8_t *>(segment->buf),
                                 segment->size, 0);
    }
    // Waits for pending work on the surface before the CPU looks at it.
    if (vaSyncSurface(dpy, id->surface) != VA_STATUS_SUCCESS) return MFX_ERR_LOCK_MEMORY;
    // Derived images share the surface's memory; otherwise an image is made beside it and
    // copied in (CPU read) at Lock and out (CPU write) at Unlock.
    id->derived = vaDeriveImage(dpy, id->surface, &id->image) == VA_STATUS_SUCCESS;
    if (!id->derived) {
        unsigned rt_format = 0;
        VAImageFormat format{};
        internal_va_format(id->fourcc, &rt_format, &format.fourcc);
        format.byte_order = VA_LSB_FIRST;
        // Bits per pixel match the FourCC: RGB4 32, YUY2 16, NV12 12.
        format.bits_per_pixel = id->fourcc == MFX_FOURCC_RGB4   ? 32
                                : id->fourcc == MFX_FOURCC_YUY2 ? 16
                                                                : 12;
        if (vaCreateImage(dpy, &format, id->width, id->height, &id->image) != VA_STATUS_SUCCESS)
            return MFX_ERR_LOCK_MEMORY;
        if ((id->access & QSV_MEMTYPE_CPU_READ) &&
            vaGetImage(dpy, id->surface, 0, 0, id->width, id->height, id->image.image_id) !=
                VA_STATUS_SUCCESS) {
            vaDestroyImage(dpy, id->image.image_id);
            return MFX_ERR_LOCK_MEMORY;
        }
    }
    // Set before mapping so Unlock and destroy see the image; cleared again below if the map
    // fails.
    id->image_valid = true;
    void *p = nullptr;
    if (vaMapBuffer(dpy, id->image.buf, &p) != VA_STATUS_SUCCESS || !p) {
        vaDestroyImage(dpy, id->image.image_id);
        id->image_valid = false;
        return MFX_ERR_LOCK_MEMORY;
    }
    auto *base = static_cast<uint8_t *>(p);
    // base already includes offsets[0], so the chroma offset is relative to it, e.g. a pitch of
    // 2048 and chroma at 2048 x 1088 give 2,228,224; RGB4 and YUY2 ignore it.
    return qsv_va_set_planes(data, id->fourcc, base + id->image.offsets[0], id->image.pitches[0],
                             id->image.offsets[1] - id->image.offsets[0]);
}

mfxStatus qsv_va_frame_unlock(mfxHDL, mfxMemId mid, mfxFrameData *data) {
    auto *id = static_cast<qsv_va_mem_id *>(mid);
    if (!id) return MFX_ERR_INVALID_HANDLE;
    VADisplay dpy = qsv_va_display();
    if (!dpy) return MFX_ERR_LOCK_MEMORY;
    if (id->coded != VA_INVALID_ID) {
        // Only unmapped: a coded buffer lives until Free.
        vaUnmapBuffer(dpy, id->coded);
    } else if (id->image_valid) {
        vaUnmapBuffer(dpy, id->image.buf);
        VAStatus st = VA_STATUS_SUCCESS;
        // A derived image wrote the surface directly; a created one is copied back only with CPU
        // write access.
        if (!id->derived && (id->access & QSV_MEMTYPE_CPU_WRITE))
            st = vaPutImage(dpy, id->surface, id->image.image_id, 0, 0, id->width, id->height, 0, 0,
                            id->width, id->height);
        // Destroyed even when the copy back failed, so the next Lock starts with a fresh image.
        vaDestroyImage(dpy, id->image.image_id);
        id->image_valid = false;
        if (st != VA_STATUS_SUCCESS) return MFX_ERR_LOCK_MEMORY;
    }
    // Clears the pitch and plane pointers so nothing keeps using memory that is no longer mapped.
    if (data) {
        data->PitchHigh = 0;
        data->PitchLow = 0;
        data->Y = nullptr;
        data->U = nullptr;
        data->V = nullptr;
        data->A = nullptr;
    }
    return MFX_ERR_NONE;
}

mfxStatus qsv_va_frame_gethdl(mfxHDL, mfxMemId mid, mfxHDL *handle) {
    auto *id = static_cast<qsv_va_mem_id *>(mid);
    if (!handle || !id) return MFX_ERR_INVALID_HANDLE;
    // The SDK's VA runtime takes a pointer to the VASurfaceID.
    *handle = &id->surface;
    return MFX_ERR_NONE;
}

mfxStatus qsv_va_frame_free(mfxHDL, mfxFrameAllocResponse *response) {
    if (!response) return MFX_ERR_NULL_PTR;
    if (!response->mids) return MFX_ERR_NONE;
    // Not checked: with no display, internal_destroy skips the VA objects and only the records are
    // released.
    VADisplay dpy = qsv_va_display();
    std::lock_guard<std::mutex> guard(g_allocations_lock);
    // Linear search by the mids pointer; a pointer not found frees nothing but the response is
    // still reset.
    for (auto it = g_allocations.begin(); it != g_allocations.end(); ++it) {
        if (it->mids.data() != response->mids) continue;
        for (auto &id : it->ids)
            internal_destroy(dpy, id.get());
        g_allocations.erase(it);
        break;
    }
    // Reset so a second Free of the same response stops at the null mids check.
    response->mids = nullptr;
    response->NumFrameActual = 0;
    return MFX_ERR_NONE;
}

}  // extern "C"
