// Test audio encoder: one encoded frame per 10 ms element, of a chosen size, starting with the
// element's number.
#include <string.h>

#include <vector>

#include "ks_test_module.h"
#include "module_depr.h"
#include "plugin_exports.h"

namespace {

// Set by aenc_set_callback; aenc_put calls it after each frame only when it is not null.
audio_encode_callback_f callback = nullptr;
std::vector<uint8_t> element;
std::vector<uint8_t> encoded;

int aenc_init(AudioEncode_depr_t *rec, AudioFrame_t *raw) {
    // An init result of 1 from the control record fails init before rec or the module count is
    // touched.
    if (ks_ctl()->aenc_init_result.load() == 1) return 1;
    rec->raw_frame = raw;
    // Holds one raw element, sized as the product of frames, channels and format (480 × 2 × 2
    // gives 1920 bytes); aenc_put reads into it, so init must come first.
    element.assign((size_t)(raw->frames * raw->channels * raw->format), 0);
    ks_ctl()->modules_inited.fetch_add(1);
    return 0;
}

int aenc_set_callback(AudioEncode_depr_t *, audio_encode_callback_f cb) {
    callback = cb;
    return 0;
}

int aenc_put(AudioEncode_depr_t *rec) {
    KsTestControl *c = ks_ctl();
    CircularBuffer_t *cb = &rec->raw_frame->cb;
    if (cb_is_empty(cb)) return MODULE_NO_DATA;
    uint32_t len = 0, ts = 0;
    cb_read(cb, element.data(), &len, &ts);
    // n counts from 1, so with every = 3 frames 3, 6 and 9 are 1491 bytes and the rest
    // aenc_frame_size.
    const int n = c->aenc_frames.fetch_add(1) + 1;
    const int every = c->aenc_oversize_every.load();
    const size_t size = (every > 0 && n % every == 0) ? 1491 : (size_t)c->aenc_frame_size.load();
    encoded.assign(size, 0xA5);
    // Only the first four bytes come from the element, fewer when size is under 4; the rest stay
    // 0xA5.
    memcpy(encoded.data(), element.data(), size < 4 ? size : 4);
    // Points into the shared buffer, which the next put reassigns.
    rec->encoded_frame.data = encoded.data();
    rec->encoded_frame.size = (uint32_t)size;
    rec->encoded_frame.type = 0;
    rec->encoded_frame.tstamp = ts;
    if (callback) callback(rec);
    return 0;
}

int aenc_cleanup(AudioEncode_depr_t *) {
    // Only the module count drops; callback and buffers are kept.
    ks_ctl()->modules_inited.fetch_sub(1);
    return 0;
}

audio_encode_api_t api = {.init = aenc_init,
                          .set_callback = aenc_set_callback,
                          .put = aenc_put,
                          .set_params = nullptr,
                          .get_params = nullptr,
                          .cleanup = aenc_cleanup};

Logger_t *logger = nullptr;
// Kind 4: no kind number is defined for audio encoders.
const plugin_exports::Plugin kPlugin = {
    "ks_test_audenc", 4, &api, &logger, KLOG_LEVEL_DEBUG, nullptr,
};

}  // namespace

KELVANE_PLUGIN_EXPORTS(kPlugin)
