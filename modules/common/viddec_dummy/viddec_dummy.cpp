// Video decode plug-in that passes encoded frames through unchanged: each frame of the input ring
// goes into the picture ring with its capture time stamp, and the frame-ready callback is told.
#include <string.h>

#include <atomic>

#include "../output_plugin.h"
#include "module_depr.h"

namespace {

constexpr int kInputSlots = 32;
constexpr int kSlotBytes = 2 * 1024 * 1024;  // holds any one encoded frame up to 1920x1088

Logger_t *g_logger = nullptr;
std::atomic<video_decode_callback_f> g_callback{nullptr};
output_plugin::EventLog g_events;

int dec_init(VideoDecode_depr_t *rec) {
    cb_init(&rec->encoded_frames, kInputSlots, kSlotBytes);
    if (rec->encoded_frames.size < 1) return 1;
    if (image_alloc_ptr(&rec->raw_frame, IMAGE_TYPE_I420, 1920, 1080, kSlotBytes)) {
        cb_cleanup(&rec->encoded_frames);
        return 1;
    }
    g_events.open("viddec.events");
    return 0;
}

int dec_put(VideoDecode_depr_t *rec) {
    if (cb_is_empty(&rec->encoded_frames) || cb_is_full(&rec->raw_frame.cb)) return MODULE_NO_DATA;
    const int idx = cb_read_lock(&rec->encoded_frames);
    uint32_t len = 0, ts = 0;
    uint8_t *data = cb_read_direct(&rec->encoded_frames, &len, &ts);
    if (data) cb_write(&rec->raw_frame.cb, data, len, ts);
    cb_read_unlock(&rec->encoded_frames, idx);
    if (!data) return MODULE_NO_DATA;
    g_events.add("decode", ts, len);
    if (video_decode_callback_f cb = g_callback.load()) cb(rec);
    return 0;
}

int dec_set_param(VideoDecode_depr_t *rec, const char *key, const char *) {
    if (key && strcmp(key, "flush") == 0) {
        cb_drain(&rec->encoded_frames);
        g_events.add("flush");
    }
    return 0;
}

char *dec_get_param(VideoDecode_depr_t *, const char *) {
    return nullptr;
}

int dec_set_callback(VideoDecode_depr_t *, video_decode_callback_f cb) {
    g_callback = cb;
    return 0;
}

int dec_cleanup(VideoDecode_depr_t *rec) {
    image_dealloc(&rec->raw_frame);
    cb_cleanup(&rec->encoded_frames);
    g_events.close();
    return 0;
}

video_decode_api_t g_api = {dec_init,      dec_put,          dec_set_param,
                            dec_get_param, dec_set_callback, dec_cleanup};

}  // namespace

KELVANE_MODULE_EXPORT int module_test(ModuleAttrib_t *, int, int) {
    return 0;
}

KELVANE_MODULE_EXPORT int module_load(ModuleAttrib_t *attrib) {
    return output_plugin::load_module(attrib, &g_logger, "viddec_dummy", &g_api);
}

KELVANE_MODULE_EXPORT int module_unload(ModuleAttrib_t *) {
    return output_plugin::unload_module(&g_logger);
}
