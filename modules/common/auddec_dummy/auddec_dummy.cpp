// Audio decode plug-in that passes encoded audio frames through unchanged into the decoded ring
// (2 channels, 48 kHz, 480 sample frames an element), keeping their capture time stamps.
#include "../output_plugin.h"
#include "../plugin_exports.h"
#include "module_depr.h"

namespace {

// 512 slots: a long buffering period releases a few hundred 10 ms elements at once.
constexpr int kSlots = 512;
constexpr int kInputSlotBytes = 1500;  // largest audio payload a 1500-byte message can carry
constexpr int kChannels = 2;
constexpr int kRate = 48000;
constexpr int kFloatBytes = 4;
constexpr int kFrames = 480;
constexpr int kOutputSlotBytes = kChannels * kFloatBytes * kFrames;

Logger_t *g_logger = nullptr;

int dec_init(AudioDecode_depr_t *rec) {
    cb_init(&rec->encoded_frames, kSlots, kInputSlotBytes);
    rec->raw_frame.channels = kChannels;
    rec->raw_frame.sampling_rate = kRate;
    rec->raw_frame.format = kFloatBytes;
    rec->raw_frame.frames = kFrames;
    cb_init(&rec->raw_frame.cb, kSlots, kOutputSlotBytes);
    if (rec->encoded_frames.size < 1 || rec->raw_frame.cb.size < 1) {
        cb_cleanup(&rec->encoded_frames);
        cb_cleanup(&rec->raw_frame.cb);
        return 1;
    }
    return 0;
}

int dec_put(AudioDecode_depr_t *rec) {
    uint32_t len = 0, ts = 0;
    return output_plugin::pass_through(&rec->encoded_frames, &rec->raw_frame.cb, &len, &ts)
               ? 0
               : MODULE_NO_DATA;
}

int dec_set_param(AudioDecode_depr_t *, const char *, const char *) {
    return 0;
}

char *dec_get_param(AudioDecode_depr_t *, const char *) {
    return nullptr;
}

int dec_cleanup(AudioDecode_depr_t *rec) {
    cb_cleanup(&rec->encoded_frames);
    cb_cleanup(&rec->raw_frame.cb);
    return 0;
}

audio_decode_api_t g_api = {dec_init, dec_put, dec_set_param, dec_get_param, dec_cleanup};

const plugin_exports::Plugin kPlugin = {
    "auddec_dummy", 0, &g_api, &g_logger, KLOG_LEVEL_INFO, nullptr,
};

}  // namespace

KELVANE_PLUGIN_EXPORTS(kPlugin)
