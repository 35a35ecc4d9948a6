// The VA frame allocator on a real libva display. No machine here has a GPU or a render node,
// so the display is opened on a private X server with the test driver of fake_va_driver/, which
// keeps surfaces, images and coded buffers in memory; what a frame holds is read back through
// libva itself, apart from the allocator.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kva.h"
#include "kva_internal.h"
#include "test_va_display.h"

namespace {

constexpr unsigned kWidth = 40;  // rows of the driver's surfaces are wider: 64-byte pitches
constexpr unsigned kHeight = 30;

struct Live {
    size_t surfaces = 0, buffers = 0, images = 0;
    bool operator==(const Live &o) const {
        return surfaces == o.surfaces && buffers == o.buffers && images == o.images;
    }
};
std::ostream &operator<<(std::ostream &os, const Live &l) {
    return os << l.surfaces << " surfaces, " << l.buffers << " buffers, " << l.images << " images";
}

// A plane of a picture: its first byte, row pitch, bytes of picture per row and rows.
struct Plane {
    uint8_t *base;
    uint32_t pitch;
    unsigned row_bytes, rows;
};

std::vector<Plane> planes_of(uint32_t fourcc, const mfxFrameData &d) {
    const uint32_t pitch = (static_cast<uint32_t>(d.PitchHigh) << 16) | d.PitchLow;
    switch (fourcc) {
        case MFX_FOURCC_NV12:
            return {{d.Y, pitch, kWidth, kHeight}, {d.UV, pitch, kWidth, kHeight / 2}};
        case MFX_FOURCC_RGB4:
            return {{d.B, pitch, kWidth * 4, kHeight}};
        default:  // YUY2
            return {{d.Y, pitch, kWidth * 2, kHeight}};
    }
}

uint8_t pattern(unsigned plane, unsigned x, unsigned y, unsigned seed) {
    return static_cast<uint8_t>(plane * 97 + y * 31 + x * 7 + seed);
}

// The picture bytes row after row, plane after plane, without the rows' padding.
std::vector<uint8_t> picture_of(const std::vector<Plane> &planes) {
    std::vector<uint8_t> out;
    for (const Plane &p : planes)
        for (unsigned y = 0; y < p.rows; ++y)
            out.insert(out.end(), p.base + static_cast<size_t>(y) * p.pitch,
                       p.base + static_cast<size_t>(y) * p.pitch + p.row_bytes);
    return out;
}

std::vector<uint8_t> picture_with(uint32_t fourcc, unsigned seed) {
    mfxFrameData d{};
    std::vector<Plane> planes = planes_of(fourcc, d);
    std::vector<uint8_t> out;
    for (unsigned i = 0; i < planes.size(); ++i)
        for (unsigned y = 0; y < planes[i].rows; ++y)
            for (unsigned x = 0; x < planes[i].row_bytes; ++x)
                out.push_back(pattern(i, x, y, seed));
    return out;
}

void fill(const std::vector<Plane> &planes, unsigned seed) {
    for (unsigned i = 0; i < planes.size(); ++i)
        for (unsigned y = 0; y < planes[i].rows; ++y)
            for (unsigned x = 0; x < planes[i].row_bytes; ++x)
                planes[i].base[static_cast<size_t>(y) * planes[i].pitch + x] =
                    pattern(i, x, y, seed);
}

uint32_t va_fourcc(uint32_t fourcc) {
    return fourcc == MFX_FOURCC_NV12   ? VA_FOURCC_NV12
           : fourcc == MFX_FOURCC_RGB4 ? VA_FOURCC_ARGB
                                       : VA_FOURCC_YUY2;
}

mfxFrameAllocRequest request(uint32_t fourcc, mfxU16 frames) {
    mfxFrameAllocRequest r{};
    r.Type = MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET | MFX_MEMTYPE_EXTERNAL_FRAME;
    r.NumFrameSuggested = frames;
    r.Info.FourCC = fourcc;
    r.Info.Width = kWidth;
    r.Info.Height = kHeight;
    return r;
}

class QsvAllocator : public ::testing::Test {
  protected:
    void SetUp() override {
        dpy_ = va_.display();
        ASSERT_NE(dpy_, nullptr);
        const std::string driver =
            std::string(getenv("KELVANE_TEST_MODULES")) + "/libkelvane_refuse_drv_video.so";
        driver_ = dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(driver_, nullptr) << dlerror();
        live_fn_ = reinterpret_cast<void (*)(size_t *, size_t *, size_t *)>(
            dlsym(driver_, "kelvane_fake_va_live"));
        ASSERT_NE(live_fn_, nullptr);
        qsv_va_use_display(dpy_);
    }
    void TearDown() override {
        qsv_va_use_display(nullptr);
        unsetenv("KELVANE_FAKE_VA_DERIVE");
        unsetenv("KELVANE_FAKE_VA_SURFACE_LIMIT");
        if (driver_) dlclose(driver_);
    }

    Live live() const {
        Live l;
        live_fn_(&l.surfaces, &l.buffers, &l.images);
        return l;
    }

    // What the surface holds, read through an image of libva's own.
    std::vector<uint8_t> surface_picture(mfxMemId mid, uint32_t fourcc) {
        mfxHDL handle = nullptr;
        EXPECT_EQ(qsv_va_frame_gethdl(nullptr, mid, &handle), MFX_ERR_NONE);
        const VASurfaceID surface = *static_cast<VASurfaceID *>(handle);
        VAImageFormat format{};
        format.fourcc = va_fourcc(fourcc);
        VAImage image{};
        std::vector<uint8_t> out;
        if (vaCreateImage(dpy_, &format, kWidth, kHeight, &image) != VA_STATUS_SUCCESS) return out;
        void *p = nullptr;
        if (vaGetImage(dpy_, surface, 0, 0, kWidth, kHeight, image.image_id) == VA_STATUS_SUCCESS &&
            vaMapBuffer(dpy_, image.buf, &p) == VA_STATUS_SUCCESS) {
            mfxFrameData d{};
            EXPECT_EQ(qsv_va_set_planes(&d, fourcc, static_cast<uint8_t *>(p) + image.offsets[0],
                                        image.pitches[0], image.offsets[1] - image.offsets[0]),
                      MFX_ERR_NONE);
            out = picture_of(planes_of(fourcc, d));
            vaUnmapBuffer(dpy_, image.buf);
        }
        vaDestroyImage(dpy_, image.image_id);
        return out;
    }

    TestVaDisplay va_;
    VADisplay dpy_ = nullptr;
    void *driver_ = nullptr;
    void (*live_fn_)(size_t *, size_t *, size_t *) = nullptr;
};

// A frame written between Lock and Unlock reaches its surface when the module asked for CPU
// writes; Lock reads the surface back when it asked for CPU reads. Images derived from the
// surface share its memory, so there both always hold.
TEST_F(QsvAllocator, LockAndUnlockFollowTheAccessWord) {
    struct Case {
        uint16_t access;
        bool derive;
        bool written;  // what was written at Lock reaches the surface
        bool read;     // Lock shows what the surface holds
    };
    const Case cases[] = {
        {QSV_MEMTYPE_CPU_READ | QSV_MEMTYPE_CPU_WRITE, false, true, true},
        {QSV_MEMTYPE_CPU_WRITE, false, true, false},
        {QSV_MEMTYPE_CPU_READ, false, false, true},
        {0, false, false, false},
        {0, true, true, true},
        {QSV_MEMTYPE_CPU_WRITE, true, true, true},
    };
    const Live before = live();
    for (const uint32_t fourcc : {MFX_FOURCC_NV12, MFX_FOURCC_RGB4, MFX_FOURCC_YUY2}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "fourcc " << std::hex << fourcc << std::dec
                                            << " access " << c.access << " derive " << c.derive);
            if (c.derive)
                setenv("KELVANE_FAKE_VA_DERIVE", "1", 1);
            else
                unsetenv("KELVANE_FAKE_VA_DERIVE");
            mfxFrameAllocRequest r = request(fourcc, 2);
            mfxFrameAllocResponse resp{};
            ASSERT_EQ(qsv_va_alloc_frames(&r, &resp, c.access), MFX_ERR_NONE);
            ASSERT_NE(resp.mids, nullptr);
            ASSERT_EQ(resp.NumFrameActual, 2);
            EXPECT_EQ(live().surfaces, before.surfaces + 2);
            const std::vector<uint8_t> zeros(picture_with(fourcc, 0).size(), 0);
            const std::vector<uint8_t> first = picture_with(fourcc, 1);

            mfxFrameData d{};
            ASSERT_EQ(qsv_va_frame_lock(nullptr, resp.mids[0], &d), MFX_ERR_NONE);
            ASSERT_NE(d.Y, nullptr);
            EXPECT_EQ(picture_of(planes_of(fourcc, d)), zeros);
            fill(planes_of(fourcc, d), 1);
            // Locked twice is refused, and leaves the first lock as it is.
            mfxFrameData again{};
            EXPECT_EQ(qsv_va_frame_lock(nullptr, resp.mids[0], &again), MFX_ERR_LOCK_MEMORY);
            ASSERT_EQ(qsv_va_frame_unlock(nullptr, resp.mids[0], &d), MFX_ERR_NONE);
            EXPECT_EQ(d.Y, nullptr);
            EXPECT_EQ(d.PitchLow, 0);
            EXPECT_EQ(surface_picture(resp.mids[0], fourcc), c.written ? first : zeros);
            EXPECT_EQ(surface_picture(resp.mids[1], fourcc), zeros);
            EXPECT_EQ(live().images, before.images);  // no image outlives its Unlock

            // What Lock shows of a surface that holds the first picture.
            ASSERT_EQ(qsv_va_frame_lock(nullptr, resp.mids[0], &d), MFX_ERR_NONE);
            const bool surface_has_it = c.written;
            EXPECT_EQ(picture_of(planes_of(fourcc, d)), c.read && surface_has_it ? first : zeros);
            ASSERT_EQ(qsv_va_frame_unlock(nullptr, resp.mids[0], &d), MFX_ERR_NONE);

            ASSERT_EQ(qsv_va_frame_free(nullptr, &resp), MFX_ERR_NONE);
            EXPECT_EQ(resp.mids, nullptr);
            EXPECT_EQ(live(), before);
        }
    }
}

// Bitstream requests (P8) become coded buffers: Lock shows the one segment's bytes, with its
// size as the pitch.
TEST_F(QsvAllocator, CodedBuffersLockToTheirSegment) {
    const Live before = live();
    mfxFrameAllocRequest r = request(MFX_FOURCC_P8, 3);
    r.Type = MFX_MEMTYPE_VIDEO_MEMORY_ENCODER_TARGET | MFX_MEMTYPE_INTERNAL_FRAME;
    r.Info.Width = 16;
    r.Info.Height = 8;
    mfxFrameAllocResponse resp{};
    ASSERT_EQ(qsv_va_frame_alloc(nullptr, &r, &resp), MFX_ERR_NONE);
    ASSERT_EQ(resp.NumFrameActual, 3);
    EXPECT_EQ(live().buffers, before.buffers + 3);
    EXPECT_EQ(live().surfaces, before.surfaces);
    for (int i = 0; i < 3; ++i) {
        mfxFrameData d{};
        ASSERT_EQ(qsv_va_frame_lock(nullptr, resp.mids[i], &d), MFX_ERR_NONE);
        ASSERT_NE(d.Y, nullptr);
        EXPECT_EQ(d.U, nullptr);
        EXPECT_EQ(d.V, nullptr);
        EXPECT_EQ((static_cast<uint32_t>(d.PitchHigh) << 16) | d.PitchLow, 16u * 8u);
        for (unsigned b = 0; b < 16 * 8; ++b)
            ASSERT_EQ(d.Y[b], static_cast<uint8_t>(b * 7 + 1)) << b;
        ASSERT_EQ(qsv_va_frame_unlock(nullptr, resp.mids[i], &d), MFX_ERR_NONE);
        EXPECT_EQ(d.Y, nullptr);
    }
    ASSERT_EQ(qsv_va_frame_free(nullptr, &resp), MFX_ERR_NONE);
    EXPECT_EQ(live(), before);
}

// A failure part-way releases what was made and leaves the response untouched; frees of
// allocations made at different times leave the others alone.
TEST_F(QsvAllocator, FailuresAndFreesLeaveNothingBehind) {
    const Live before = live();
    setenv("KELVANE_FAKE_VA_SURFACE_LIMIT", std::to_string(before.surfaces + 3).c_str(), 1);
    mfxFrameAllocRequest r = request(MFX_FOURCC_NV12, 5);
    mfxFrameAllocResponse resp{};
    mfxMemId sentinel[1] = {};
    resp.mids = sentinel;
    resp.NumFrameActual = 7;
    EXPECT_EQ(qsv_va_alloc_frames(&r, &resp, QSV_MEMTYPE_CPU_WRITE), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(resp.mids, sentinel);
    EXPECT_EQ(resp.NumFrameActual, 7);
    EXPECT_EQ(live(), before);
    unsetenv("KELVANE_FAKE_VA_SURFACE_LIMIT");

    mfxFrameAllocResponse a{}, b{};
    mfxFrameAllocRequest ra = request(MFX_FOURCC_RGB4, 2);
    mfxFrameAllocRequest rb = request(MFX_FOURCC_NV12, 3);
    ASSERT_EQ(qsv_va_alloc_frames(&ra, &a, QSV_MEMTYPE_CPU_WRITE), MFX_ERR_NONE);
    ASSERT_EQ(qsv_va_frame_alloc(nullptr, &rb, &b), MFX_ERR_NONE);
    EXPECT_EQ(live().surfaces, before.surfaces + 5);
    ASSERT_EQ(qsv_va_frame_free(nullptr, &a), MFX_ERR_NONE);
    EXPECT_EQ(live().surfaces, before.surfaces + 3);
    mfxFrameData d{};
    ASSERT_EQ(qsv_va_frame_lock(nullptr, b.mids[2], &d), MFX_ERR_NONE);
    ASSERT_EQ(qsv_va_frame_unlock(nullptr, b.mids[2], &d), MFX_ERR_NONE);
    // A response freed twice, or never made, frees nothing more.
    EXPECT_EQ(qsv_va_frame_free(nullptr, &a), MFX_ERR_NONE);
    mfxFrameAllocResponse unknown{};
    unknown.mids = sentinel;
    EXPECT_EQ(qsv_va_frame_free(nullptr, &unknown), MFX_ERR_NONE);
    EXPECT_EQ(live().surfaces, before.surfaces + 3);
    ASSERT_EQ(qsv_va_frame_free(nullptr, &b), MFX_ERR_NONE);
    EXPECT_EQ(live(), before);

    // Without a display nothing is made or locked.
    ASSERT_EQ(qsv_va_alloc_frames(&rb, &b, 0), MFX_ERR_NONE);
    qsv_va_use_display(nullptr);
    EXPECT_EQ(qsv_va_frame_lock(nullptr, b.mids[0], &d), MFX_ERR_LOCK_MEMORY);
    mfxFrameAllocResponse none{};
    EXPECT_EQ(qsv_va_alloc_frames(&rb, &none, 0), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(none.mids, nullptr);
    qsv_va_use_display(dpy_);
    ASSERT_EQ(qsv_va_frame_free(nullptr, &b), MFX_ERR_NONE);
    EXPECT_EQ(live(), before);
}

}  // namespace
