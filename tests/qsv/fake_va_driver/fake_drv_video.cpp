// A VA driver for the tests, loaded by the real libva (no machine here has a GPU). It offers
// H.264 decoding only, so a hardware encoder on it has no H.264 encoder to use (with
// KELVANE_FAKE_VA_ENCODE=1 it offers the encoder too). Besides the profile queries it keeps
// surfaces, images and buffers in memory, enough for the frame allocator: surfaces of NV12, ARGB
// and YUY2 with rows wider than the picture, images made beside them with tight rows (copied by
// vaGetImage and vaPutImage), images derived from them when KELVANE_FAKE_VA_DERIVE=1, and coded
// buffers whose one segment is full of a pattern, as if an encode had filled it. With
// KELVANE_FAKE_VA_SURFACE_LIMIT=N no more than N surfaces live at once. It answers nothing else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <va/va_backend.h>

namespace {

// True only when the variable is set and equals value exactly, so an unset variable or "10" for
// "1" both give false. It is read on every call, so a test's setenv or unsetenv between calls
// takes effect at once.
bool env_is(const char *name, const char *value) {
    const char *v = getenv(name);
    return v && strcmp(v, value) == 0;
}

// Where the planes of a picture lie in its memory.
struct Layout {
    uint32_t fourcc = 0;
    unsigned width = 0, height = 0;
    unsigned planes = 0;
    // Bytes from the start of one row to the start of the next, which is row_bytes rounded up to
    // the alignment.
    unsigned pitches[3] = {};
    unsigned offsets[3] = {};
    unsigned row_bytes[3] = {};  // bytes of picture in a row of each plane
    unsigned rows[3] = {};
    // Total bytes of all planes, which is the sum of pitch times rows.
    unsigned size = 0;
    unsigned bits_per_pixel = 0;
};

// Rows pitch_align apart (1 for tight rows); false for a FourCC this driver does not hold.
bool make_layout(uint32_t fourcc, unsigned w, unsigned h, unsigned pitch_align, Layout *l) {
    *l = Layout{};
    l->fourcc = fourcc;
    l->width = w;
    l->height = h;
    // Rounds v up to a multiple of pitch_align (which must be nonzero). With 64, a value of 80
    // becomes 128; with 1, v is unchanged.
    auto aligned = [pitch_align](unsigned v) {
        return (v + pitch_align - 1) / pitch_align * pitch_align;
    };
    switch (fourcc) {
        case VA_FOURCC_NV12:
            l->planes = 2;
            // The NV12 chroma plane interleaves U and V at half width, so its row has as many
            // bytes as a luma row. An odd width rounds up to even, so 41 gives 42.
            l->row_bytes[0] = l->row_bytes[1] = (w + 1) & ~1u;
            l->rows[0] = h;
            // Chroma rows are half the height, rounded up: 30 gives 15 and 31 gives 16.
            l->rows[1] = (h + 1) / 2;
            l->bits_per_pixel = 12;
            break;
        case VA_FOURCC_ARGB:
            l->planes = 1;
            l->row_bytes[0] = w * 4;
            l->rows[0] = h;
            l->bits_per_pixel = 32;
            break;
        case VA_FOURCC_YUY2:
            l->planes = 1;
            // YUY2 packs two pixels into four bytes, so an odd width is padded to an even pixel
            // count before doubling: 41 gives 84.
            l->row_bytes[0] = ((w + 1) & ~1u) * 2;
            l->rows[0] = h;
            l->bits_per_pixel = 16;
            break;
        default:
            return false;
    }
    // Planes lie back to back. For NV12 40x30 with 64-byte alignment, plane 0 has pitch 64 at
    // offset 0 and takes 1920 bytes; plane 1 starts at 1920 and takes 960, for a size of 2880.
    unsigned at = 0;
    for (unsigned p = 0; p < l->planes; ++p) {
        l->pitches[p] = aligned(l->row_bytes[p]);
        l->offsets[p] = at;
        at += l->pitches[p] * l->rows[p];
    }
    l->size = at;
    return true;
}

// Copies only row_bytes of each row, using the destination's plane, row and row-byte counts, so
// the padding on either side is skipped. Both layouts must share FourCC and size so the source has
// as many rows.
void copy_picture(const Layout &from, const uint8_t *src, const Layout &to, uint8_t *dst) {
    for (unsigned p = 0; p < to.planes; ++p)
        for (unsigned y = 0; y < to.rows[p]; ++y)
            memcpy(dst + to.offsets[p] + static_cast<size_t>(y) * to.pitches[p],
                   src + from.offsets[p] + static_cast<size_t>(y) * from.pitches[p],
                   to.row_bytes[p]);
}

struct Surface {
    // The layout has 64-byte pitches; mem holds layout.size bytes, zeroed at creation.
    Layout layout;
    std::vector<uint8_t> mem;
};

// A buffer owns its memory, or (the buffer of a derived image) shows a surface's.
struct Buffer {
    VABufferType type{};
    std::vector<uint8_t> mem;
    // The surface whose memory this buffer maps, or VA_INVALID_SURFACE when mem is its own.
    VASurfaceID shows = VA_INVALID_SURFACE;
};

struct Image {
    VAImage image{};
    // Kept beside the VAImage so transfers can find the image's planes.
    Layout layout;
};

// Everything the driver holds, for every display it serves. Guards all of it.
std::mutex g_lock;
// All three maps take their IDs from the one counter g_next_id, so no surface, buffer or image
// shares an ID with another.
std::map<VASurfaceID, Surface> g_surfaces;
std::map<VABufferID, Buffer> g_buffers;
std::map<VAImageID, Image> g_images;
unsigned g_next_id = 1;

uint8_t *buffer_memory(Buffer &b) {
    // A derived image's buffer reads the surface's memory afresh on each call. If that surface has
    // been destroyed, the result is null and mapping fails.
    if (b.shows == VA_INVALID_SURFACE) return b.mem.data();
    auto s = g_surfaces.find(b.shows);
    return s == g_surfaces.end() ? nullptr : s->second.mem.data();
}

// Written into every vtable hook at init that is not set afterwards, so any other libva call
// reports unimplemented.
VAStatus internal_unimplemented() {
    return VA_STATUS_ERROR_UNIMPLEMENTED;
}

// Nothing is freed per display: the maps are process-wide and outlive a terminated display.
VAStatus internal_terminate(VADriverContextP) {
    return VA_STATUS_SUCCESS;
}

VAStatus internal_profiles(VADriverContextP, VAProfile *list, int *n) {
    // Writes two entries; libva sizes the list from max_profiles, which init sets to 2.
    list[0] = VAProfileH264High;
    list[1] = VAProfileMPEG2Main;
    *n = 2;
    return VA_STATUS_SUCCESS;
}

VAStatus internal_entrypoints(VADriverContextP, VAProfile profile, VAEntrypoint *list, int *n) {
    *n = 0;
    // VLD is given for every profile. EncSlice is added only for H264High with the variable set,
    // so there are at most two entries, matching max_entrypoints.
    list[(*n)++] = VAEntrypointVLD;
    if (profile == VAProfileH264High && env_is("KELVANE_FAKE_VA_ENCODE", "1"))
        list[(*n)++] = VAEntrypointEncSlice;
    return VA_STATUS_SUCCESS;
}

uint32_t internal_pixel_format(const VASurfaceAttrib *attribs, unsigned n) {
    // The first integer pixel-format attribute wins. With no attributes, or none of that type, the
    // surface is NV12.
    for (unsigned i = 0; i < n; ++i)
        if (attribs[i].type == VASurfaceAttribPixelFormat &&
            attribs[i].value.type == VAGenericValueTypeInteger)
            return static_cast<uint32_t>(attribs[i].value.value.i);
    return VA_FOURCC_NV12;
}

VAStatus internal_create_surfaces(VADriverContextP, unsigned format, unsigned width,
                                  unsigned height, VASurfaceID *surfaces, unsigned n,
                                  VASurfaceAttrib *attribs, unsigned num_attribs) {
    const uint32_t fourcc = internal_pixel_format(attribs, num_attribs);
    // The FourCC must match the render-target format, so ARGB asked for with YUV420 is refused
    // before any surface is made.
    const bool fits = (fourcc == VA_FOURCC_NV12 && format == VA_RT_FORMAT_YUV420) ||
                      (fourcc == VA_FOURCC_ARGB && format == VA_RT_FORMAT_RGB32) ||
                      (fourcc == VA_FOURCC_YUY2 && format == VA_RT_FORMAT_YUV422);
    if (!fits) return VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT;
    Layout layout;
    // Surface pitches are aligned to 64 bytes. A 40-wide ARGB row of 160 bytes gets a pitch of
    // 192, and a 40-wide NV12 row gets 64.
    if (width == 0 || height == 0 || !make_layout(fourcc, width, height, 64, &layout))
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(g_lock);
    const char *limit = getenv("KELVANE_FAKE_VA_SURFACE_LIMIT");
    // Live surfaces plus the whole batch are checked against the limit. With limit 3, none live
    // and n=5, the batch is refused before any surface is made, so a failure leaves nothing.
    // Unparsable text gives 0, which refuses any nonempty batch.
    if (limit && g_surfaces.size() + n > strtoul(limit, nullptr, 10))
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    for (unsigned i = 0; i < n; ++i) {
        // Each surface gets its own ID and zeroed memory, so a fresh surface reads back as all
        // zeros.
        const VASurfaceID id = g_next_id++;
        Surface &s = g_surfaces[id];
        s.layout = layout;
        s.mem.assign(layout.size, 0);
        surfaces[i] = id;
    }
    return VA_STATUS_SUCCESS;
}

VAStatus internal_destroy_surfaces(VADriverContextP, VASurfaceID *list, int n) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (int i = 0; i < n; ++i)
        if (g_surfaces.erase(list[i]) == 0) return VA_STATUS_ERROR_INVALID_SURFACE;
    return VA_STATUS_SUCCESS;
}

VAStatus internal_sync_surface(VADriverContextP, VASurfaceID surface) {
    std::lock_guard<std::mutex> guard(g_lock);
    // No work is ever pending, so syncing only checks that the ID exists.
    return g_surfaces.count(surface) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_SURFACE;
}

VAStatus internal_create_buffer(VADriverContextP, VAContextID, VABufferType type, unsigned size,
                                unsigned elements, void *data, VABufferID *id) {
    // Only coded buffers are made here; image buffers come solely from internal_add_image.
    if (type != VAEncCodedBufferType) return VA_STATUS_ERROR_UNSUPPORTED_BUFFERTYPE;
    // Multiplies in size_t so the product of two unsigned values does not wrap at 32 bits.
    const size_t bytes = static_cast<size_t>(size) * elements;
    std::lock_guard<std::mutex> guard(g_lock);
    *id = g_next_id++;
    Buffer &b = g_buffers[*id];
    b.type = type;
    // The segment header, then its data.
    b.mem.assign(sizeof(VACodedBufferSegment) + bytes, 0);
    // The header sits at the front of the vector and buf points just past it, so one mapping
    // returns both. assign zeroed the header, so next is null and this is the only segment.
    auto *segment = reinterpret_cast<VACodedBufferSegment *>(b.mem.data());
    segment->size = static_cast<uint32_t>(bytes);
    segment->buf = b.mem.data() + sizeof(VACodedBufferSegment);
    auto *p = static_cast<uint8_t *>(segment->buf);
    // Byte i holds (i*7+1) mod 256: bytes 0, 1 and 2 hold 1, 8 and 15, and byte 37 holds 4. The
    // tests check this over 16*8 bytes.
    for (size_t i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(i * 7 + 1);
    // Caller data, when given, replaces the whole pattern.
    if (data) memcpy(segment->buf, data, bytes);
    return VA_STATUS_SUCCESS;
}

VAStatus internal_map_buffer(VADriverContextP, VABufferID id, void **p) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto b = g_buffers.find(id);
    if (b == g_buffers.end()) return VA_STATUS_ERROR_INVALID_BUFFER;
    *p = buffer_memory(b->second);
    // A null pointer here means a derived image's surface is gone.
    return *p ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_SURFACE;
}

VAStatus internal_unmap_buffer(VADriverContextP, VABufferID id) {
    std::lock_guard<std::mutex> guard(g_lock);
    // No mapping state is kept, so unmap only checks the ID; repeated maps and unmaps are all
    // accepted.
    return g_buffers.count(id) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_BUFFER;
}

VAStatus internal_destroy_buffer(VADriverContextP, VABufferID id) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Erasing a derived image's buffer leaves the surface's memory alone. Transfers on an image
    // whose buffer was destroyed here return invalid buffer.
    return g_buffers.erase(id) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_BUFFER;
}

// Under g_lock: an image with its buffer, of the layout; the buffer shows surface when given.
void internal_add_image(const Layout &layout, VASurfaceID surface, VAImage *out) {
    // The image and its buffer take consecutive IDs while the caller holds the lock.
    const VAImageID image_id = g_next_id++;
    const VABufferID buffer_id = g_next_id++;
    Buffer &b = g_buffers[buffer_id];
    b.type = VAImageBufferType;
    b.shows = surface;
    // A derived buffer owns no memory; mem stays empty and buffer_memory goes to the surface.
    if (surface == VA_INVALID_SURFACE) b.mem.assign(layout.size, 0);
    Image &i = g_images[image_id];
    i.layout = layout;
    VAImage &v = i.image;
    v.image_id = image_id;
    v.buf = buffer_id;
    v.format.fourcc = layout.fourcc;
    v.format.byte_order = VA_LSB_FIRST;
    v.format.bits_per_pixel = layout.bits_per_pixel;
    v.width = static_cast<uint16_t>(layout.width);
    v.height = static_cast<uint16_t>(layout.height);
    v.data_size = layout.size;
    v.num_planes = layout.planes;
    // All three slots are copied; unused planes carry the zeros that make_layout left.
    for (unsigned p = 0; p < 3; ++p) {
        v.pitches[p] = layout.pitches[p];
        v.offsets[p] = layout.offsets[p];
    }
    *out = v;
}

VAStatus internal_create_image(VADriverContextP, VAImageFormat *format, int width, int height,
                               VAImage *image) {
    Layout layout;
    // Images have tight rows (alignment 1): a 40x30 NV12 image has pitch 40 and data_size 1800. A
    // null format, a nonpositive size or an unheld FourCC gives invalid image format.
    if (!format || width <= 0 || height <= 0 ||
        !make_layout(format->fourcc, static_cast<unsigned>(width), static_cast<unsigned>(height), 1,
                     &layout))
        return VA_STATUS_ERROR_INVALID_IMAGE_FORMAT;
    std::lock_guard<std::mutex> guard(g_lock);
    internal_add_image(layout, VA_INVALID_SURFACE, image);
    return VA_STATUS_SUCCESS;
}

VAStatus internal_derive_image(VADriverContextP, VASurfaceID surface, VAImage *image) {
    // Without the variable, derive fails and callers must use a created image with get and put
    // instead.
    if (!env_is("KELVANE_FAKE_VA_DERIVE", "1")) return VA_STATUS_ERROR_OPERATION_FAILED;
    std::lock_guard<std::mutex> guard(g_lock);
    auto s = g_surfaces.find(surface);
    if (s == g_surfaces.end()) return VA_STATUS_ERROR_INVALID_SURFACE;
    // A derived image keeps the surface's 64-byte pitches, and writes through its mapped buffer
    // land directly in the surface.
    internal_add_image(s->second.layout, surface, image);
    return VA_STATUS_SUCCESS;
}

VAStatus internal_destroy_image(VADriverContextP, VAImageID id) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto i = g_images.find(id);
    if (i == g_images.end()) return VA_STATUS_ERROR_INVALID_IMAGE;
    // The image's buffer goes with it; for a derived image the surface stays alive.
    g_buffers.erase(i->second.image.buf);
    g_images.erase(i);
    return VA_STATUS_SUCCESS;
}

// The whole picture between a surface and an image of its format and size, either way.
VAStatus internal_transfer(VASurfaceID surface, VAImageID image, int x, int y, unsigned w,
                           unsigned h, bool to_image) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto s = g_surfaces.find(surface);
    if (s == g_surfaces.end()) return VA_STATUS_ERROR_INVALID_SURFACE;
    auto i = g_images.find(image);
    if (i == g_images.end()) return VA_STATUS_ERROR_INVALID_IMAGE;
    const Layout &sl = s->second.layout;
    const Layout &il = i->second.layout;
    // Only whole-picture transfers are allowed, between pictures of the same FourCC and size; any
    // offset or sub-rectangle is refused.
    if (x != 0 || y != 0 || w != sl.width || h != sl.height || il.fourcc != sl.fourcc ||
        il.width != sl.width || il.height != sl.height)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    auto b = g_buffers.find(i->second.image.buf);
    if (b == g_buffers.end()) return VA_STATUS_ERROR_INVALID_BUFFER;
    uint8_t *image_mem = buffer_memory(b->second);
    // Each row copies only row_bytes, so moving between surface pitch 64 and image pitch 40 drops
    // or skips the padding.
    if (to_image)
        copy_picture(sl, s->second.mem.data(), il, image_mem);
    else
        copy_picture(il, image_mem, sl, s->second.mem.data());
    return VA_STATUS_SUCCESS;
}

VAStatus internal_get_image(VADriverContextP, VASurfaceID surface, int x, int y, unsigned w,
                            unsigned h, VAImageID image) {
    return internal_transfer(surface, image, x, y, w, h, true);
}

VAStatus internal_put_image(VADriverContextP, VASurfaceID surface, VAImageID image, int sx, int sy,
                            unsigned sw, unsigned sh, int dx, int dy, unsigned dw, unsigned dh) {
    // No scaling or moving: source and destination rectangles must be equal before the
    // whole-picture check applies.
    if (sx != dx || sy != dy || sw != dw || sh != dh) return VA_STATUS_ERROR_INVALID_PARAMETER;
    return internal_transfer(surface, image, sx, sy, sw, sh, false);
}

}  // namespace

// How many surfaces, buffers and images the driver holds (for the tests' leak checks).
extern "C" __attribute__((visibility("default"))) void kelvane_fake_va_live(size_t *surfaces,
                                                                            size_t *buffers,
                                                                            size_t *images) {
    // The counts are taken under the lock, so the three sizes agree with one another.
    std::lock_guard<std::mutex> guard(g_lock);
    *surfaces = g_surfaces.size();
    *buffers = g_buffers.size();
    *images = g_images.size();
}

// libva finds this entry point by its versioned name after loading the module. It fills the vtable
// and limits of ctx.
extern "C" __attribute__((visibility("default"))) VAStatus __vaDriverInit_1_17(
    VADriverContextP ctx) {
    // Every hook answers "unimplemented" unless set below; libva requires them all present.
    void (*stub)() = reinterpret_cast<void (*)()>(internal_unimplemented);
    auto *slots = reinterpret_cast<unsigned char *>(ctx->vtable);
    // Counts the slots before reserved as pointer-sized entries; with 8-byte pointers, an offset
    // of 800 gives 100 hooks.
    const size_t hooks = offsetof(VADriverVTable, reserved) / sizeof stub;
    for (size_t i = 0; i < hooks; ++i)
        memcpy(slots + i * sizeof stub, &stub, sizeof stub);
    // The real hooks must be set after the stub loop, or the loop would overwrite them.
    VADriverVTable &v = *ctx->vtable;
    v.vaTerminate = internal_terminate;
    v.vaQueryConfigProfiles = internal_profiles;
    v.vaQueryConfigEntrypoints = internal_entrypoints;
    // Surfaces are made only through the hook that carries attributes, which is where the pixel
    // format comes from.
    v.vaCreateSurfaces2 = internal_create_surfaces;
    v.vaDestroySurfaces = internal_destroy_surfaces;
    v.vaSyncSurface = internal_sync_surface;
    v.vaCreateBuffer = internal_create_buffer;
    v.vaMapBuffer = internal_map_buffer;
    v.vaUnmapBuffer = internal_unmap_buffer;
    v.vaDestroyBuffer = internal_destroy_buffer;
    v.vaCreateImage = internal_create_image;
    v.vaDeriveImage = internal_derive_image;
    v.vaDestroyImage = internal_destroy_image;
    v.vaGetImage = internal_get_image;
    v.vaPutImage = internal_put_image;
    ctx->version_major = VA_MAJOR_VERSION;
    ctx->version_minor = VA_MINOR_VERSION;
    // These limits match the lists written above: two profiles, and VLD plus the optional
    // EncSlice.
    ctx->max_profiles = 2;
    ctx->max_entrypoints = 2;
    ctx->max_attributes = 1;
    ctx->max_image_formats = 1;
    ctx->max_subpic_formats = 1;
    ctx->max_display_attributes = 1;
    ctx->str_vendor = "kelvane test driver without an H.264 encoder";
    return VA_STATUS_SUCCESS;
}
