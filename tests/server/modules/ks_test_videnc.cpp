// Test video encoder: passes each raw frame through unchanged, cut into chunks of known sizes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "ks_test_module.h"
#include "module_depr.h"
#include "plugin_exports.h"
#include "utils/time.h"

namespace {

video_encode_callback_f callback = nullptr;
std::vector<uint8_t> frame;
// request_keyframe sets it and enc_put clears it with exchange, so only the first put after a
// request records a key stamp.
std::atomic<bool> key_asked{false};  // the next frame put is a key frame

int enc_init(VideoEncode_depr_t *rec, Image_t_new *raw, void *opaque) {
    KsTestControl *c = ks_ctl();
    // Counted before the failure check, so failed inits count here but never in modules_inited.
    c->enc_inits.fetch_add(1);
    if (c->enc_init_result.load() == 1) return 1;
    rec->raw_frame = raw;
    rec->user = opaque;
    // A nonzero size in the control record overrides the raw image. Because the "resolution"
    // parameter stores there too, a later init keeps that size.
    rec->encoded_nal.width = c->enc_res_width.load() ? c->enc_res_width.load() : raw->width;
    rec->encoded_nal.height = c->enc_res_height.load() ? c->enc_res_height.load() : raw->height;
    c->modules_inited.fetch_add(1);
    return 0;
}

int enc_set_callback(VideoEncode_depr_t *, video_encode_callback_f cb) {
    callback = cb;
    return 0;
}

void emit(VideoEncode_depr_t *rec, uint8_t *data, int size, int type, uint32_t ts) {
    rec->encoded_nal.data = data;
    rec->encoded_nal.size = size;
    rec->encoded_nal.type = type;
    rec->encoded_nal.tstamp = ts;
    if (callback) callback(rec);
}

int enc_put(VideoEncode_depr_t *rec, Image_t_new *raw) {
    KsTestControl *c = ks_ctl();
    if (cb_is_empty(&raw->cb)) return MODULE_NO_DATA;
    uint32_t len = 0, ts = 0;
    // The frame is copied out under the read lock, so the chunking below works on its own copy
    // after unlock.
    const int idx = cb_read_lock(&raw->cb);
    uint8_t *p = cb_read_direct(&raw->cb, &len, &ts);
    frame.assign(p, p + len);
    cb_read_unlock(&raw->cb, idx);
    if (key_asked.exchange(false)) {
        const int n = c->enc_key_count.load();
        // The stamps form a ring of 64 slots indexed by count % 64, so the 65th key frame
        // overwrites slot 0.
        c->enc_key_stamps[n % 64].store(ts);
        c->enc_key_count.store(n + 1);
    }
    if (c->enc_put_delay_ms.load() > 0) sleep_ms(c->enc_put_delay_ms.load());

    int offset = 0, last = 0, k = 0;
    const int total = (int)frame.size();
    // If the sizes were 100 and 200, a 250-byte frame goes out as 100 bytes with NAL_FRAME_START,
    // then 150 with NAL_FRAME_CONTINUE. The loop stops once offset reaches total.
    for (int size : kKsTestChunkSizes) {
        if (offset >= total) break;
        last = size < total - offset ? size : total - offset;
        emit(rec, frame.data() + offset, last, k++ == 0 ? NAL_FRAME_START : NAL_FRAME_CONTINUE, ts);
        offset += last;
    }
    // Bytes left after every listed size go out as one further continue chunk.
    if (offset < total) {
        last = total - offset;
        emit(rec, frame.data() + offset, last, NAL_FRAME_CONTINUE, ts);
    }
    // The end record keeps the last chunk's size, as the software encoder leaves it.
    emit(rec, frame.data(), last, NAL_FRAME_END, ts);
    // Counted only after the end record has been emitted.
    c->enc_frames.fetch_add(1);
    return 0;
}

int enc_set_param(VideoEncode_depr_t *rec, const char *key, const char *value) {
    KsTestControl *c = ks_ctl();
    if (strcmp(key, "framerate") == 0) {
        c->enc_last_framerate.store(atoi(value));
    } else if (strcmp(key, "quality") == 0) {
        c->enc_quality.store(atoi(value));
    } else if (strcmp(key, "resolution") == 0) {
        int w = 0, h = 0;
        // The value must parse as two numbers such as "1280x720". Otherwise 1 is returned and
        // nothing changes.
        if (sscanf(value, "%dx%d", &w, &h) != 2) return 1;
        rec->encoded_nal.width = w;
        rec->encoded_nal.height = h;
        c->enc_res_width.store(w);
        c->enc_res_height.store(h);
    } else {
        // Unknown keys fail with 1.
        return 1;
    }
    return 0;
}

char *enc_get_param(VideoEncode_depr_t *, const char *key) {
    KsTestControl *c = ks_ctl();
    char text[32];
    if (strcmp(key, "quality") == 0) {
        // A negative quality counts as never set.
        if (c->enc_quality.load() < 0) return nullptr;
        snprintf(text, sizeof(text), "%d", c->enc_quality.load());
    } else if (strcmp(key, "latency") == 0) {
        snprintf(text, sizeof(text), "3");
    } else if (strcmp(key, "framerate") == 0) {
        snprintf(text, sizeof(text), "%d", c->enc_last_framerate.load());
    } else {
        return nullptr;
    }
    // Each call returns its own strdup copy of the text.
    return strdup(text);
}

uint32_t last_keyframe = 0;

int enc_request_keyframe(VideoEncode_depr_t *) {
    KsTestControl *c = ks_ctl();
    const uint32_t now = get_timestamp();
    // The first request only records its time. Later ones lower enc_keyframe_min_gap_ms to the
    // smallest gap: requests at 1000 and 1040 store 40 if the stored value was higher.
    if (c->enc_keyframes.fetch_add(1) > 0 && last_keyframe != 0) {
        const int gap = (int)(now - last_keyframe);
        if (gap < c->enc_keyframe_min_gap_ms.load()) c->enc_keyframe_min_gap_ms.store(gap);
    }
    last_keyframe = now;
    key_asked.store(true);
    return 0;
}

int enc_cleanup(VideoEncode_depr_t *) {
    ks_ctl()->enc_cleanups.fetch_add(1);
    ks_ctl()->modules_inited.fetch_sub(1);
    // Only the frame copy is dropped; the callback and key_asked stay as they were.
    frame.clear();
    return 0;
}

video_encode_api_t api = {.init = enc_init,
                          .get_sps = nullptr,
                          .get_pps = nullptr,
                          .set_callback = enc_set_callback,
                          .put = enc_put,
                          .set_param = enc_set_param,
                          .get_param = enc_get_param,
                          .request_keyframe = enc_request_keyframe,
                          .cleanup = enc_cleanup};

Logger_t *logger = nullptr;
const plugin_exports::Plugin kPlugin = {
    "ks_test_videnc", MODULE_TYPE_VIDEO_ENCODE, &api, &logger, KLOG_LEVEL_DEBUG, nullptr,
};

}  // namespace

KELVANE_PLUGIN_EXPORTS(kPlugin)
