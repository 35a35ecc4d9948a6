// Video decode plug-in that passes encoded frames through unchanged: each frame of the input ring
// goes into the picture ring with its capture time stamp, and the frame-ready callback is told.
#include <string.h>

#include <atomic>

#include "../output_plugin.h"
#include "../plugin_exports.h"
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
    g_events.open("viddec.events", false);
    return 0;
}

int dec_put(VideoDecode_depr_t *rec) {
    uint32_t len = 0, ts = 0;
    if (!output_plugin::pass_through(&rec->encoded_frames, &rec->raw_frame.cb, &len, &ts))
        return MODULE_NO_DATA;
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

const plugin_exports::Plugin kPlugin = {
    "viddec_dummy", 0, &g_api, &g_logger, KLOG_LEVEL_INFO, nullptr,
};

}  // namespace

KELVANE_PLUGIN_EXPORTS(kPlugin)
