/*
 * Sets up an Image_t_new from a pixel type and dimensions. It works out bits per pixel, row length
 * and byte size, allocates the pixel buffer unless the caller passes a size, and attaches a ring
 * of 15 slots, each as large as the picture. The three image_alloc calls only choose which of size
 * and stride init_image receives.
 */
#include "utils/image.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kImageRingSlots = 15;

// Bits per pixel for each supported type; 0 marks a type that init_image refuses.
int bits_per_pixel(int type) {
    switch (type) {
        case IMAGE_TYPE_RGB565:
            return 16;
        case IMAGE_TYPE_BGR24:
            return 24;
        case IMAGE_TYPE_BGRA:
            return 32;
        case IMAGE_TYPE_ARGB:
            return 32;
        case IMAGE_TYPE_YUYV422:
            return 16;
        case IMAGE_TYPE_8BPP:
            return 8;
        case IMAGE_TYPE_I420:
            return 12;
        default:
            return 0;
    }
}

bool fits_int(int64_t v) {
    return v >= INT_MIN && v <= INT_MAX;
}

}  // namespace

extern "C" int init_image(Image_t_new *img, char type, int width, int height, int size,
                          int stride) {
    img->type = static_cast<signed char>(type);
    img->width = width;
    img->height = height;
    const int bpp = bits_per_pixel(img->type);
    if (bpp == 0) return 1;
    img->bpp = bpp;

    // 64-bit arithmetic so that a picture too large for an int is refused, not wrapped.
    const int64_t row = static_cast<int64_t>(width) * bpp / 8;
    int64_t bytes;
    bool own_buffer = true;
    // A given size wins over a stride, which wins over the packed size. For example, I420 at
    // 640x480 packed is 640 * 480 * 12 / 8 = 460800 bytes, with 960-byte rows.
    if (size != 0) {
        bytes = size;
        own_buffer = false;
    } else if (stride != 0) {
        bytes = static_cast<int64_t>(height) * stride;
    } else {
        bytes = static_cast<int64_t>(width) * height * bpp / 8;
    }
    if (!fits_int(row) || bytes < 1 || bytes > INT_MAX) {
        img->data = nullptr;
        img->size = 0;
        return 1;
    }

    // bytesperrow is the stride only when the stride decided the size. With a given size it stays
    // the packed row length and data stays null.
    img->bytesperrow = (size == 0 && stride != 0) ? stride : static_cast<int>(row);
    img->size = static_cast<int>(bytes);
    img->data = nullptr;
    if (own_buffer) {
        img->data = static_cast<uint8_t *>(malloc(static_cast<size_t>(bytes)));
        if (!img->data) {
            img->size = 0;
            return 1;
        }
    }
    // Each ring slot takes the full picture size, so one slot holds one frame.
    cb_init(&img->cb, kImageRingSlots, img->size);
    if (!img->cb.elems) {
        free(img->data);
        img->data = nullptr;
        img->size = 0;
        return 1;
    }
    return 0;
}

extern "C" int image_alloc(Image_t_new *img, char type, int width, int height) {
    return init_image(img, type, width, height, 0, 0);
}

extern "C" int image_alloc_w_stride(Image_t_new *img, char type, int width, int height,
                                    int stride) {
    return init_image(img, type, width, height, 0, stride);
}

extern "C" int image_alloc_ptr(Image_t_new *img, char type, int width, int height, int size) {
    return init_image(img, type, width, height, size, 0);
}

extern "C" int image_dealloc(Image_t_new *img) {
    free(img->data);
    img->data = nullptr;
    img->width = 0;
    img->height = 0;
    img->size = 0;
    img->type = 0;
    cb_cleanup(&img->cb);
    return 0;
}
