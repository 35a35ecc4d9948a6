// Software H.264 encode plug-in: each captured frame is converted by libswscale into planar
// I420 at the encode size and encoded by x264 in constant-rate-factor mode.
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <x264.h>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "module_depr.h"
#include "utils/benchmark.h"
#include "utils/circular_buffer.h"
#include "utils/image.h"
#include "utils/kelvane_math.h"
#include "utils/log.h"
#include "utils/threading.h"
#include "utils/time.h"

namespace {

constexpr const char *kModuleName = "videnc_x264";
constexpr int kParamTextSize = 50;
// x264_encoder_reconfig is retried this often, 1 ms apart, before the setting is refused.
constexpr int kReconfigTries = 10;

// Quality level (0 lowest .. 5 highest) to x264 rate factor. Quality is applied as a constant
// rate factor, never as a bit rate: the module has no bit-rate mode, by design.
constexpr float kv_x264_rf_constants[6] = {44.0f, 38.0f, 32.0f, 28.0f, 25.0f, 20.0f};

struct videnc_x264_internal {
    x264_t *encoder;
    x264_picture_t pic_in;
    x264_picture_t pic_out;
    x264_param_t param;
    int nal_cnt;
    SwsContext *swsCtx;
    uint8_t *sps_data;
    int sps_data_size;
    uint8_t *pps_data;
    int pps_data_size;
    int linesize[4];
    uint8_t *data[4];
    video_encode_callback_f callback;
    Logger_t *logger;
    Lock_t lock;
    // The lock lives from module_load to module_unload, so callers on other threads
    // (key-frame requests, resolution changes) can always take it, also between a
    // cleanup and the next init.
    std::atomic<bool> lock_ready;
    bool initialised;    // between init and cleanup
    bool pic_allocated;  // pic_in holds x264's planes
    int src_width;       // what swsCtx was made for
    int src_height;
    int src_type;
    bool drop_logged;  // one log line per run of dropped frames
};

videnc_x264_internal internal_x264;

// x264's own messages go to the module logger instead of standard error.
void internal_x264_log(void *, int level, const char *fmt, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, fmt, args);
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        text[--len] = '\0';
    klog_generic(internal_x264.logger, level == X264_LOG_ERROR ? KLOG_LEVEL_ERROR : KLOG_LEVEL_WARN,
                 "[MOD] [x264: %s]", text);
}

class ModuleLock {
  public:
    ModuleLock() { threading_lock(&internal_x264.lock); }
    ~ModuleLock() { threading_unlock(&internal_x264.lock); }
    ModuleLock(const ModuleLock &) = delete;
    ModuleLock &operator=(const ModuleLock &) = delete;
};

// Made by module_load (or by an init without it), before any other thread calls in.
void internal_ensure_lock() {
    if (!internal_x264.lock_ready) {
        threading_create_lock(&internal_x264.lock);
        internal_x264.lock_ready = true;
    }
}

bool internal_lock_ready() {
    return internal_x264.lock_ready;
}

AVPixelFormat image_type_to_sws_pixfmt(int type) {
    switch (type) {
        case IMAGE_TYPE_RGB565:
            return AV_PIX_FMT_RGB565LE;
        case IMAGE_TYPE_BGR24:
            return AV_PIX_FMT_BGR24;
        case IMAGE_TYPE_BGRA:
            return AV_PIX_FMT_BGRA;
        case IMAGE_TYPE_ARGB:
            return AV_PIX_FMT_ARGB;
        case IMAGE_TYPE_YUYV422:
            return AV_PIX_FMT_YUYV422;
        case IMAGE_TYPE_I420:
            return AV_PIX_FMT_YUV420P;
        default:
            return AV_PIX_FMT_NONE;
    }
}

// Source planes of a frame at p. Answers the bytes the scaler reads, or 0 for a type without a
// plane layout.
long image_data_to_x264_data(const Image_t_new *raw, uint8_t *p) {
    auto &s = internal_x264;
    for (int i = 0; i < 4; ++i) {
        s.data[i] = nullptr;
        s.linesize[i] = 0;
    }
    const long w = raw->width;
    const long h = raw->height;
    switch (raw->type) {
        case IMAGE_TYPE_RGB565:
        case IMAGE_TYPE_BGR24:
        case IMAGE_TYPE_BGRA:
        case IMAGE_TYPE_ARGB:
            s.data[0] = p;
            s.linesize[0] = raw->bytesperrow;
            return static_cast<long>(raw->bytesperrow) * (h - 1) + w * raw->bpp / 8;
        case IMAGE_TYPE_I420: {
            s.data[0] = p;
            s.linesize[0] = raw->width;
            s.data[1] = p + w * h;
            s.linesize[1] = raw->width / 2;
            s.data[2] = p + w * h + (w * h) / 4;
            s.linesize[2] = raw->width / 2;
            // The scaler reads ceil(w/2) x ceil(h/2) chroma samples per plane.
            const long cw = (w + 1) / 2;
            const long ch = (h + 1) / 2;
            return w * h + (w * h) / 4 + (w / 2) * (ch - 1) + cw;
        }
        default:
            return 0;
    }
}

// Clear the low four bits, then limit to [min, max].
int check_picture_dimension(int value, int min, int max) {
    value &= ~15;
    return k_max(k_min(value, max), min);
}

int internal_scaled_dimension(int source, float factor) {
    const double v = static_cast<double>(source) * static_cast<double>(factor);
    if (!(v > -2147483648.0 && v < 2147483648.0)) return 0;
    return static_cast<int>(v);
}

// IEEE quotient, also for a zero divisor (a wanted height of 0 gives an infinite aspect ratio).
double internal_quotient(double a, double b) {
    if (b != 0) return a / b;
    if (a == 0) return std::numeric_limits<double>::quiet_NaN();
    return a > 0 ? std::numeric_limits<double>::infinity()
                 : -std::numeric_limits<double>::infinity();
}

// The system's encode-resolution rule: source sw x sh, wanted tw x th.
void internal_encode_resolution(int sw, int sh, int tw, int th, int *out_w, int *out_h) {
    const int tw_c = tw > 1920 ? 1920 : tw;
    const int th_c = th > 1080 ? 1080 : th;
    const double scale_w = internal_quotient(tw_c, sw);
    const double scale_h = internal_quotient(th_c, sh);
    const double t_ar = internal_quotient(tw_c, th_c);
    const double f_ar = internal_quotient(sw, sh);
    klog_generic(internal_x264.logger, KLOG_LEVEL_INFO,
                 "[MOD] scaling variables [scale_W: %f] [scale_H: %f][tAR: %f] [fAR: %f]", scale_w,
                 scale_h, t_ar, f_ar);
    // All four are quotients of ints, so they fit a float (or are infinite or not a number).
    float factor = static_cast<float>(t_ar) > static_cast<float>(f_ar)
                       ? static_cast<float>(scale_h)
                       : static_cast<float>(scale_w);
    if (factor > 1.0f) factor = 1.0f;
    const int w = check_picture_dimension(internal_scaled_dimension(sw, factor), 16, 1920);
    const int h = check_picture_dimension(internal_scaled_dimension(sh, factor), 16, 1080);
    klog_generic(internal_x264.logger, KLOG_LEVEL_INFO,
                 "[MOD] [source_res: %dx%d] [encode_res: %dx%d] [scaling_factor: %.2f]", sw, sh, w,
                 h, static_cast<double>(factor));
    *out_w = w;
    *out_h = h;
}

// Despite its name this sets up constant-rate-factor mode (X264_RC_CRF), which is what the
// streamer is meant to run; 23 is not one of the quality levels, so "quality" reads as none
// until a level is set.
void apply_cqp_x264_settings(x264_param_t *p) {
    p->i_threads = 1;
    p->i_keyint_max = 250;
    p->i_scenecut_threshold = 40;
    p->b_intra_refresh = 0;
    p->i_bframe_adaptive = 1;
    p->b_deblocking_filter = 1;
    p->rc.i_rc_method = X264_RC_CRF;
    p->rc.i_bitrate = 0;
    p->rc.f_rf_constant = 23.0f;
    p->rc.i_vbv_max_bitrate = 0;
    p->rc.i_vbv_buffer_size = 0;
    p->i_fps_num = 30;
    p->i_fps_den = 1;
    p->i_slice_max_size = 0;
    p->b_cabac = 1;
    p->rc.i_aq_mode = 1;
    p->b_annexb = 1;
}

void internal_free_encoder() {
    auto &s = internal_x264;
    if (s.pic_allocated) {
        x264_picture_clean(&s.pic_in);
        s.pic_allocated = false;
    }
    if (s.swsCtx) {
        sws_freeContext(s.swsCtx);
        s.swsCtx = nullptr;
    }
    if (s.encoder) {
        x264_encoder_close(s.encoder);
        s.encoder = nullptr;
    }
}

// Scaler, encoder and input picture for raw at the encode size in param. Called with the
// module lock held; answers 0, or 1 with nothing left open.
int internal_open_encoder(const Image_t_new *raw, AVPixelFormat fmt) {
    auto &s = internal_x264;
    const int w = s.param.i_width;
    const int h = s.param.i_height;
    // Packed RGB chroma is read at full width and then scaled: swscale's half-width RGB reader
    // has no vector code and costs about as much again as the rest of the conversion.
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(fmt);
    const int flags = desc && (desc->flags & AV_PIX_FMT_FLAG_RGB)
                          ? SWS_BILINEAR | SWS_FULL_CHR_H_INP
                          : SWS_BILINEAR;
    s.swsCtx = sws_getContext(raw->width, raw->height, fmt, w, h, AV_PIX_FMT_YUV420P, flags,
                              nullptr, nullptr, nullptr);
    s.src_width = raw->width;
    s.src_height = raw->height;
    s.src_type = raw->type;
    if (s.swsCtx) s.encoder = x264_encoder_open(&s.param);
    if (s.encoder) s.pic_allocated = x264_picture_alloc(&s.pic_in, X264_CSP_I420, w, h) == 0;
    s.drop_logged = false;
    if (!s.pic_allocated) {
        klog_generic(s.logger, KLOG_LEVEL_ERROR,
                     "[MOD] Failed to create the encoder [source_res: %dx%d] [encode_res: %dx%d]",
                     raw->width, raw->height, w, h);
        internal_free_encoder();
        return 1;
    }
    return 0;
}

void internal_replace_copy(uint8_t **dst, int *dst_size, const uint8_t *src, int size) {
    free(*dst);
    *dst = nullptr;
    *dst_size = 0;
    if (size <= 0) return;
    *dst = static_cast<uint8_t *>(malloc(static_cast<size_t>(size)));
    if (*dst) {
        memcpy(*dst, src, static_cast<size_t>(size));
        *dst_size = size;
    }
}

void videnc_x264_set_sps_pps(const x264_nal_t *nal) {
    auto &s = internal_x264;
    if (nal->i_type == NAL_SPS)
        internal_replace_copy(&s.sps_data, &s.sps_data_size, nal->p_payload, nal->i_payload);
    else if (nal->i_type == NAL_PPS)
        internal_replace_copy(&s.pps_data, &s.pps_data_size, nal->p_payload, nal->i_payload);
}

// Applies param to the open encoder. Without an encoder the new values wait in param for the
// next one. Called with the module lock held.
int internal_reconfigure() {
    auto &s = internal_x264;
    if (!s.encoder) return 0;
    int rc = x264_encoder_reconfig(s.encoder, &s.param);
    for (int tries = 1; rc != 0 && tries < kReconfigTries; ++tries) {
        sleep_ms(1);
        rc = x264_encoder_reconfig(s.encoder, &s.param);
    }
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] [x264_reconfig_return_val: %d]", rc);
    return rc == 0 ? 0 : 1;
}

// Re-creates scaler, encoder and input picture for the wanted size. Module lock held.
int configure_encoding_context(Image_t_new *raw, int *width, int *height) {
    auto &s = internal_x264;
    int w = 0;
    int h = 0;
    internal_encode_resolution(raw->width, raw->height, *width, *height, &w, &h);
    s.param.i_width = w;
    s.param.i_height = h;
    *width = w;
    *height = h;
    const AVPixelFormat fmt = image_type_to_sws_pixfmt(raw->type);
    if (fmt == AV_PIX_FMT_NONE) {
        klog_generic(s.logger, KLOG_LEVEL_ERROR, "[MOD] Unsupported image type [type: %d]",
                     raw->type);
        return 1;
    }
    internal_free_encoder();
    return internal_open_encoder(raw, fmt);
}

int videnc_x264_init(VideoEncode_depr_t *rec, Image_t_new *raw, void *user) {
    auto &s = internal_x264;
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Video capture init called");
    if (!rec || !raw) return 1;
    rec->user = user;
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Setting user pointer to: %p", user);

    internal_ensure_lock();
    ModuleLock guard;
    // Whatever an earlier init left (cleanup normally released it).
    internal_free_encoder();
    internal_replace_copy(&s.sps_data, &s.sps_data_size, nullptr, 0);
    internal_replace_copy(&s.pps_data, &s.pps_data_size, nullptr, 0);
    rec->raw_frame = raw;

    x264_param_default_preset(&s.param, "ultrafast", "zerolatency");
    x264_param_apply_profile(&s.param, "high");
    apply_cqp_x264_settings(&s.param);
    s.param.i_log_level = X264_LOG_WARNING;
    s.param.pf_log = internal_x264_log;
    s.param.p_log_private = nullptr;

    int w = 0;
    int h = 0;
    internal_encode_resolution(raw->width, raw->height, raw->width, raw->height, &w, &h);
    s.param.i_width = w;
    s.param.i_height = h;

    int rc = 0;
    const AVPixelFormat fmt = image_type_to_sws_pixfmt(raw->type);
    if (fmt == AV_PIX_FMT_NONE)
        klog_generic(s.logger, KLOG_LEVEL_ERROR, "[MOD] Unsupported image type [type: %d]",
                     raw->type);
    else
        rc = internal_open_encoder(raw, fmt);

    rec->encoded_nal.width = w;
    rec->encoded_nal.height = h;
    rec->encoded_nal.tstamp = 0;
    s.initialised = true;
    return rc;
}

int videnc_x264_get_sps(VideoEncode_depr_t *, uint8_t **buf, int *size) {
    auto &s = internal_x264;
    if (buf) *buf = nullptr;
    if (size) *size = 0;
    if (!internal_lock_ready()) return 0;
    ModuleLock guard;
    if (buf) *buf = s.sps_data;
    if (size) *size = s.sps_data_size;
    return 0;
}

int videnc_x264_get_pps(VideoEncode_depr_t *, uint8_t **buf, int *size) {
    auto &s = internal_x264;
    if (buf) *buf = nullptr;
    if (size) *size = 0;
    if (!internal_lock_ready()) return 0;
    ModuleLock guard;
    if (buf) *buf = s.pps_data;
    if (size) *size = s.pps_data_size;
    return 0;
}

int videnc_x264_set_callback(VideoEncode_depr_t *, video_encode_callback_f cb) {
    auto &s = internal_x264;
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Setting the NAL sending callback to: %p",
                 reinterpret_cast<void *>(cb));
    if (!internal_lock_ready()) return 1;
    ModuleLock guard;
    s.callback = cb;
    return 0;
}

int videnc_x264_put(VideoEncode_depr_t *rec, Image_t_new *raw) {
    auto &s = internal_x264;
    const uint32_t t0 = get_timestamp();
    if (!rec || !raw) return 1;
    if (cb_is_empty(&raw->cb)) return MODULE_NO_DATA;

    int rc = 0;
    {
        // Held through the callbacks too: the chunks live in the encoder, which a resolution
        // change on another thread would otherwise close under them.
        if (!internal_lock_ready()) return 1;
        ModuleLock guard;
        const int idx = cb_read_lock(&raw->cb);
        uint32_t len = 0;
        uint8_t *p = cb_read_direct(&raw->cb, &len, &rec->encoded_nal.tstamp);
        if (!p) {
            cb_read_unlock(&raw->cb, idx);
            return MODULE_NO_DATA;
        }

        const long need = image_data_to_x264_data(raw, p);
        if (need == 0) {
            klog_generic(s.logger, KLOG_LEVEL_ERROR, "[MOD] [unsupported_img_format: %d]",
                         raw->type);
            cb_read_unlock(&raw->cb, idx);
            return 1;
        }
        if (!s.pic_allocated || static_cast<long>(len) < need || raw->width != s.src_width ||
            raw->height != s.src_height || raw->type != s.src_type) {
            if (!s.drop_logged)
                klog_generic(s.logger, KLOG_LEVEL_ERROR,
                             "[MOD] Frame dropped [encoder: %d] [frame: %dx%d type %d, %u bytes]",
                             s.pic_allocated ? 1 : 0, raw->width, raw->height, raw->type, len);
            s.drop_logged = true;
            cb_read_unlock(&raw->cb, idx);
            return 1;
        }
        s.drop_logged = false;
        sws_scale(s.swsCtx, s.data, s.linesize, 0, raw->height, s.pic_in.img.plane,
                  s.pic_in.img.i_stride);
        cb_read_unlock(&raw->cb, idx);

        s.nal_cnt = 0;
        rec->encoded_nal.id = 0;
        rec->encoded_nal.type = NAL_FRAME_START;

        x264_nal_t *nals = nullptr;
        int count = 0;
        rc = x264_encoder_encode(s.encoder, &nals, &count, &s.pic_in, &s.pic_out);
        if (s.pic_in.i_type == X264_TYPE_IDR) s.pic_in.i_type = X264_TYPE_AUTO;
        if (rc < 0) count = 0;

        for (int i = 0; i < count; ++i) {
            const x264_nal_t &nal = nals[i];
            if (nal.i_payload == 0) continue;
            rec->encoded_nal.id = s.nal_cnt;
            rec->encoded_nal.data = nal.p_payload;
            rec->encoded_nal.size = nal.i_payload;
            if (nal.i_type == NAL_SPS || nal.i_type == NAL_PPS) videnc_x264_set_sps_pps(&nal);
            if (s.callback) s.callback(rec);
            rec->encoded_nal.type = NAL_FRAME_CONTINUE;
            s.nal_cnt++;
        }
        rec->encoded_nal.id = s.nal_cnt;
        rec->encoded_nal.type = NAL_FRAME_END;
        if (s.callback) s.callback(rec);
        // Under the lock, so "latency" can be read from another thread.
        benchmark_update(&rec->metrics, static_cast<long>(get_timestamp() - t0), s.logger);
    }
    return rc < 0 ? 1 : 0;
}

int videnc_x264_set_param(VideoEncode_depr_t *rec, const char *key, const char *value) {
    auto &s = internal_x264;
    if (!value) value = "";
    if (key && strcmp(key, "cur_nal") == 0) {
        if (!internal_lock_ready()) return 1;
        ModuleLock guard;
        s.nal_cnt = k_read_int(value, nullptr);
        return 0;
    }
    if (key && strcmp(key, "quality") == 0) {
        const int q = k_read_int(value, nullptr);
        if (q < 0 || q > 5) {
            klog_generic(s.logger, KLOG_LEVEL_ERROR,
                         "[MOD] Invalid value for setting encoder - [quality: %d]", q);
            return 1;
        }
        if (!internal_lock_ready()) return 1;
        ModuleLock guard;
        const float previous = s.param.rc.f_rf_constant;
        s.param.rc.f_rf_constant = kv_x264_rf_constants[q];
        if (internal_reconfigure() != 0) {
            s.param.rc.f_rf_constant = previous;
            return 1;
        }
        return 0;
    }
    if (key && strcmp(key, "resolution") == 0) {
        int w = 0;
        int h = 0;
        k_read_size(value, &w, &h);
        if (!internal_lock_ready()) return 1;
        ModuleLock guard;
        // Compared with the current encode size, not with what the size rule would give: a
        // request whose text differs rebuilds the encoder even when the size comes out the same.
        if (w == s.param.i_width && h == s.param.i_height) return 0;
        // Between cleanup and init the picture record is being rebuilt by the capture module.
        if (!s.initialised || !rec || !rec->raw_frame) return 1;
        const int rc = configure_encoding_context(rec->raw_frame, &w, &h);
        if (rc == 0) {
            rec->encoded_nal.width = w;
            rec->encoded_nal.height = h;
        }
        return rc;
    }
    if (key && strcmp(key, "framerate") == 0) {
        if (!internal_lock_ready()) return 1;
        ModuleLock guard;
        const int num = s.param.i_fps_num;
        const int den = s.param.i_fps_den;
        if (x264_param_parse(&s.param, "fps", value) != 0) {
            s.param.i_fps_num = num;
            s.param.i_fps_den = den;
            return 1;
        }
        if (internal_reconfigure() != 0) {
            s.param.i_fps_num = num;
            s.param.i_fps_den = den;
            return 1;
        }
        return 0;
    }
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Error: Not yet implemented.");
    return 1;
}

char *videnc_x264_get_param(VideoEncode_depr_t *rec, const char *key) {
    auto &s = internal_x264;
    if (!key) return nullptr;
    if (strcmp(key, "quality") == 0) {
        if (!internal_lock_ready()) return nullptr;
        ModuleLock guard;
        for (int q = 0; q < 6; ++q) {
            if (kv_x264_rf_constants[q] == s.param.rc.f_rf_constant) {
                char *text = static_cast<char *>(malloc(kParamTextSize));
                if (text) snprintf(text, kParamTextSize, "%d", q);
                return text;
            }
        }
        return nullptr;
    }
    if (strcmp(key, "framerate") == 0) {
        long fps = 0;
        {
            if (!internal_lock_ready()) return nullptr;
            ModuleLock guard;
            // x264 keeps a parsed rate as a fraction (60 becomes 60000/1000).
            fps = s.param.i_fps_den > 0
                      ? std::lround(static_cast<double>(s.param.i_fps_num) / s.param.i_fps_den)
                      : s.param.i_fps_num;
        }
        char *text = static_cast<char *>(malloc(kParamTextSize));
        if (text) snprintf(text, kParamTextSize, "%ld", fps);
        return text;
    }
    if (strcmp(key, "latency") == 0) {
        if (!rec) return nullptr;
        double avg = 0;
        {
            if (!internal_lock_ready()) return nullptr;
            ModuleLock guard;
            avg = rec->metrics.avgms;
        }
        // A decimal fraction, unlike every other module's whole milliseconds; callers read its
        // leading integer.
        char *text = static_cast<char *>(malloc(kParamTextSize));
        if (text) snprintf(text, kParamTextSize, "%f", avg);
        return text;
    }
    return nullptr;
}

int videnc_x264_request_keyframe(VideoEncode_depr_t *) {
    auto &s = internal_x264;
    if (!internal_lock_ready()) return 1;
    ModuleLock guard;
    klog_generic(s.logger, KLOG_LEVEL_INFO, "[MOD] Keyframe scheduled.");
    // Without an open encoder the next one starts with an IDR frame anyway.
    if (s.pic_allocated) s.pic_in.i_type = X264_TYPE_IDR;
    return 0;
}

int videnc_x264_cleanup(VideoEncode_depr_t *rec) {
    auto &s = internal_x264;
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Video encode cleanup called");
    if (!internal_lock_ready()) return 0;
    ModuleLock guard;
    internal_replace_copy(&s.sps_data, &s.sps_data_size, nullptr, 0);
    internal_replace_copy(&s.pps_data, &s.pps_data_size, nullptr, 0);
    if (rec) rec->encoded_nal.data = nullptr;
    internal_free_encoder();
    s.initialised = false;
    return 0;
}

video_encode_api_t videnc_x264_api = {
    videnc_x264_init,    videnc_x264_get_sps,   videnc_x264_get_pps,   videnc_x264_set_callback,
    videnc_x264_put,     videnc_x264_set_param, videnc_x264_get_param, videnc_x264_request_keyframe,
    videnc_x264_cleanup,
};

}  // namespace

KELVANE_MODULE_EXPORT int module_load(ModuleAttrib_t *attrib) {
    auto &s = internal_x264;
    internal_ensure_lock();
    if (attrib) {
        attrib->type = MODULE_TYPE_VIDEO_ENCODE;
        attrib->major = 1;
        attrib->minor = 0;
        attrib->f.video_encode = &videnc_x264_api;
    }
    if (!s.logger) s.logger = klog_logger_create(kModuleName);
    klog_generic(s.logger, KLOG_LEVEL_INFO,
                 "[MOD] Video encode module is loaded: [video_encode_module_name: %s]",
                 kModuleName);
    return 0;
}

KELVANE_MODULE_EXPORT int module_test(ModuleAttrib_t *, int major, int minor) {
    klog_generic(internal_x264.logger, KLOG_LEVEL_DEBUG,
                 "[MOD] Module test called with minimum version of [version: %d.%d]", major, minor);
    return 0;
}

KELVANE_MODULE_EXPORT int module_unload(ModuleAttrib_t *) {
    auto &s = internal_x264;
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Module unloaded!");
    if (s.lock_ready) {
        {
            // A pipeline torn down without its cleanup still leaves nothing behind.
            ModuleLock guard;
            internal_free_encoder();
            internal_replace_copy(&s.sps_data, &s.sps_data_size, nullptr, 0);
            internal_replace_copy(&s.pps_data, &s.pps_data_size, nullptr, 0);
            s.initialised = false;
        }
        threading_cleanup_lock(&s.lock);
        s.lock_ready = false;
    }
    klog_logger_close(s.logger);
    s.logger = nullptr;
    return 0;
}
