/*
 * Checks how image records are sized and allocated. For each pixel type it checks the bits per
 * pixel, row length and total size, and that each allocated image also carries a 15-slot ring
 * whose slots hold one whole frame. Variants with a given stride, a caller-supplied buffer size
 * and init_image are checked for the size they record. Refused types, sizes that overflow or are
 * not positive, and a real allocation failure forced in a forked child under an address-space
 * limit must all answer 1 and leave no buffer or ring behind, while dealloc clears the fields it
 * set except bpp.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "utils/image.h"

namespace {

// Expected results for one type and size: bpp in bits, bytesperrow and size in bytes.
struct SizeCase {
    int type, width, height;
    int bpp, bytesperrow, size;
};

TEST(Image, SizesAndStridesOfEachType) {
    // Row length and size come from the bits. BGR24 at 64 pixels is 64 × 24 / 8 = 192 bytes a row
    // and 192 × 48 = 9216 in all. I420 at 5 × 3 gives 5 × 12 / 8 = 7 bytes a row but 5 × 3 × 12 /
    // 8 = 22 bytes, one more than 7 × 3, so the size is not rows times row length.
    const SizeCase cases[] = {
        {IMAGE_TYPE_RGB565, 64, 48, 16, 128, 6144},
        {IMAGE_TYPE_BGR24, 64, 48, 24, 192, 9216},
        {IMAGE_TYPE_BGRA, 1920, 1080, 32, 7680, 8294400},
        {IMAGE_TYPE_ARGB, 64, 48, 32, 256, 12288},
        {IMAGE_TYPE_YUYV422, 64, 48, 16, 128, 6144},
        {IMAGE_TYPE_8BPP, 5, 4, 8, 5, 20},
        {IMAGE_TYPE_I420, 640, 480, 12, 960, 460800},
        {IMAGE_TYPE_I420, 1280, 720, 12, 1920, 1382400},
        // Odd width: the row length and size are truncated to whole bytes.
        {IMAGE_TYPE_I420, 5, 3, 12, 7, 22},
        {IMAGE_TYPE_BGR24, 3, 1, 24, 9, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "type " << c.type << " " << c.width << "x" << c.height);
        Image_t_new img{};
        ASSERT_EQ(image_alloc(&img, static_cast<char>(c.type), c.width, c.height), 0);
        EXPECT_EQ(img.type, c.type);
        EXPECT_EQ(img.bpp, c.bpp);
        EXPECT_EQ(img.bytesperrow, c.bytesperrow);
        EXPECT_EQ(img.size, c.size);
        ASSERT_NE(img.data, nullptr);
        // Filling all size bytes shows the buffer is at least that large.
        memset(img.data, 0x5A, static_cast<size_t>(img.size));  // the whole buffer is ours
        // The ring has 15 slots, each sized to one frame, so writing a full frame occupies exactly
        // one slot.
        EXPECT_EQ(cb_get_size(&img.cb), 15);
        EXPECT_EQ(img.cb.buffsize, c.size);
        cb_write(&img.cb, img.data, static_cast<uint32_t>(img.size),
                 1);  // one whole frame fits a slot
        EXPECT_EQ(cb_get_occupancy(&img.cb), 1);
        // Dealloc zeroes data, size, width, height and type and releases the ring, but bpp keeps
        // its value.
        EXPECT_EQ(image_dealloc(&img), 0);
        EXPECT_EQ(img.data, nullptr);
        EXPECT_EQ(img.size, 0);
        EXPECT_EQ(img.width, 0);
        EXPECT_EQ(img.height, 0);
        EXPECT_EQ(img.type, 0);
        EXPECT_EQ(img.bpp, c.bpp);  // kept, as the record's users expect
        EXPECT_EQ(cb_get_size(&img.cb), 0);
    }
}

TEST(Image, StrideAndCallerSizeVariants) {
    Image_t_new img{};
    // A given stride replaces the computed one: 8192 × 1080 = 8847360 bytes instead of 1920 × 4 ×
    // 1080.
    ASSERT_EQ(image_alloc_w_stride(&img, IMAGE_TYPE_BGRA, 1920, 1080, 8192), 0);
    EXPECT_EQ(img.bytesperrow, 8192);
    EXPECT_EQ(img.size, 8847360);
    EXPECT_NE(img.data, nullptr);
    image_dealloc(&img);

    // Here the size of 5000 is taken as given and sizes the ring slots, while the row length is
    // still computed as 16 × 4 = 64.
    ASSERT_EQ(image_alloc_ptr(&img, IMAGE_TYPE_BGRA, 16, 16, 5000), 0);
    EXPECT_EQ(img.data, nullptr);  // the caller brings the buffer
    EXPECT_EQ(img.size, 5000);
    EXPECT_EQ(img.bytesperrow, 64);
    EXPECT_EQ(img.cb.buffsize, 5000);
    EXPECT_EQ(cb_get_size(&img.cb), 15);
    image_dealloc(&img);

    // The size of 320 matches 32 bytes × 10 rows rather than the computed 10 × 2 = 20 bytes a row.
    ASSERT_EQ(init_image(&img, IMAGE_TYPE_RGB565, 10, 10, 0, 32), 0);
    EXPECT_EQ(img.size, 320);
    image_dealloc(&img);
}

TEST(Image, RefusedTypesChangeOnlyTypeAndSize) {
    // Each refused type returns 1 and leaves no pixel buffer, bpp or ring, while type, width and
    // height are still stored; 255 comes back converted to signed char.
    for (int type : {4, 5, 9, 255, -1}) {
        SCOPED_TRACE(type);
        Image_t_new img{};
        EXPECT_EQ(image_alloc(&img, static_cast<char>(type), 64, 48), 1);
        EXPECT_EQ(img.type, static_cast<signed char>(type));
        EXPECT_EQ(img.width, 64);
        EXPECT_EQ(img.height, 48);
        EXPECT_EQ(img.data, nullptr);
        EXPECT_EQ(img.bpp, 0);
        EXPECT_EQ(cb_get_size(&img.cb), 0);
        EXPECT_EQ(image_dealloc(&img), 0);
    }
}

// Each case overflows an int or is not positive: 100000 × 100000 × 4 bytes, INT_MAX pixels × 4, an
// INT_MAX stride × 1080 rows, and widths of 0 and −640.
TEST(Image, SizeThatDoesNotFitIsRefused) {
    const struct {
        int width, height, stride;
    } cases[] = {
        {100000, 100000, 0}, {INT_MAX, 1, 0}, {1920, 1080, INT_MAX}, {0, 480, 0}, {-640, 480, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " stride " << c.stride);
        Image_t_new img{};
        EXPECT_EQ(image_alloc_w_stride(&img, IMAGE_TYPE_BGRA, c.width, c.height, c.stride), 1);
        EXPECT_EQ(img.data, nullptr);
        EXPECT_EQ(img.size, 0);
        EXPECT_EQ(cb_get_size(&img.cb), 0);
        EXPECT_EQ(image_dealloc(&img), 0);
    }
}

TEST(Image, DeallocOfZeroedRecordKeepsItZeroed) {
    Image_t_new img{};
    EXPECT_EQ(image_dealloc(&img), 0);
    const Image_t_new zero{};
    // Dealloc on an all-zero record returns 0 and leaves every byte zero.
    EXPECT_EQ(memcmp(&img, &zero, sizeof(img)), 0);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set when AddressSanitizer or ThreadSanitizer is active, detected through the GCC macros or the
// clang feature test.
#define KV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_SANITIZED 1
#endif
#endif

TEST(Image, AllocationFailureAnswersOne) {
#ifdef KV_SANITIZED
    GTEST_SKIP() << "a sanitizer's allocator aborts instead of failing";
#else
    // In a child with a small address space the picture's buffers cannot be had.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit rl {
            // Both the soft and the hard limit are 512 MiB.
            512ull << 20, 512ull << 20
        };
        setrlimit(RLIMIT_AS, &rl);
        Image_t_new img{};
        // 15 slots plus the buffer of 64 MB each: far above the limit.
        const int r = image_alloc(&img, IMAGE_TYPE_BGRA, 4096, 4096);
        const bool clean = img.data == nullptr && cb_get_size(&img.cb) == 0;
        image_dealloc(&img);
        // _exit ends the child without the test framework's exit handling; status 0 means the call
        // answered 1 and left nothing allocated.
        _exit(r == 1 && clean ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
