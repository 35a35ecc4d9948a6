#ifndef KELVANE_UTILS_IMAGE_H
#define KELVANE_UTILS_IMAGE_H

#include <stdint.h>

#include "utils/circular_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

enum ImageType {
    IMAGE_TYPE_RGB565 = 0,
    IMAGE_TYPE_BGR24 = 1,
    IMAGE_TYPE_BGRA = 2,
    IMAGE_TYPE_ARGB = 3,
    IMAGE_TYPE_YUYV422 = 6,
    IMAGE_TYPE_8BPP = 7,
    IMAGE_TYPE_I420 = 8,
};

typedef struct Image_t_new {
    int type;
    uint8_t *data;
    int size;
    int width;
    int height;
    int bpp;
    int bytesperrow;
    struct {
        uint8_t *Y;
        uint8_t *U;
        uint8_t *V;
    } yuv;
    CircularBuffer_t cb; /* 15 slots of size bytes */
} Image_t_new;

typedef struct AudioFrame_t {
    int channels;
    int sampling_rate;
    int format; /* bytes per sample; 4 = 32-bit float */
    int frames; /* sample frames per ring element */
    CircularBuffer_t cb;
} AudioFrame_t;

/* All answer 0 when done, 1 for a type that is not an image type, a size that does not fit
   or a failed allocation (the record is then left without buffer and ring). */
int image_alloc(Image_t_new *img, char type, int width, int height);
int image_alloc_w_stride(Image_t_new *img, char type, int width, int height, int stride);
int image_alloc_ptr(Image_t_new *img, char type, int width, int height, int size);
int init_image(Image_t_new *img, char type, int width, int height, int size, int stride);
int image_dealloc(Image_t_new *img);

#ifdef __cplusplus
}
#endif

#endif
