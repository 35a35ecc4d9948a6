// Test video capture: a moving pattern of known bytes. Each frame starts with its 32-bit frame
// number; every further byte is (frame number + offset) & 0xff.
#include <string.h>

#include <atomic>

#include "ks_test_module.h"
#include "module_depr.h"
#include "plugin_exports.h"
#include "utils/time.h"

namespace {

// Set on the capture thread, used from other threads too.
std::atomic<module_notify_f> notify_cb{nullptr};
uint32_t frame_no = 0;
uint32_t last_stamp = 0;

int alloc(VideoCapture_depr_t *rec, int w, int h) {
    return image_alloc(&rec->raw_frame, IMAGE_TYPE_BGRA, w, h);
}

int cap_init(VideoCapture_depr_t *rec) {
    if (ks_ctl()->cap_init_result.load() == 1) return 1;
    frame_no = 0;
    const int r = alloc(rec, ks_ctl()->cap_width.load(), ks_ctl()->cap_height.load());
    if (r == 0) ks_ctl()->modules_inited.fetch_add(1);
    return r;
}

int cap_get(VideoCapture_depr_t *rec) {
    KsTestControl *c = ks_ctl();
    if (c->cap_get_delay_ms.load() > 0) sleep_ms(c->cap_get_delay_ms.load());
    if (c->cap_hold.load()) {
        c->cap_held.store(1);
        while (c->cap_hold.load())
            sleep_ms(1);
        c->cap_held.store(0);
    }
    const int stop = c->cap_stop_after.load();
    if (stop > 0 && (int)frame_no >= stop) return MODULE_STOP;
    ++frame_no;
    // Each frame in a millisecond of its own, unless the test asks for a repeat.
    const int repeat = c->cap_repeat_stamp_every.load();
    if (repeat <= 0 || frame_no % (uint32_t)repeat != 0 || last_stamp == 0) {
        while (get_timestamp() == last_stamp)
            sleep_ms(1);
        last_stamp = get_timestamp();
    }
    Image_t_new *img = &rec->raw_frame;
    memcpy(img->data, &frame_no, sizeof(frame_no));
    for (int i = 4; i < img->size; ++i)
        img->data[i] = (uint8_t)(frame_no + i);
    if (!cb_is_full(&img->cb)) cb_write(&img->cb, img->data, (uint32_t)img->size, last_stamp);
    c->cap_frames.fetch_add(1);
    module_notify_f notify = notify_cb.load();
    if (c->cap_notify_in_get_at.load() == (int)frame_no && notify) {
        // As a lost duplication is reported: from inside get, with the capture lock held.
        c->cap_notify_result.store(notify(CAPTURE_NOTIFY_REINIT));
    }
    return 0;
}

int cap_reinit(VideoCapture_depr_t *rec) {
    KsTestControl *c = ks_ctl();
    const int w = c->cap_reinit_width.load() ? c->cap_reinit_width.load() : rec->raw_frame.width;
    const int h = c->cap_reinit_height.load() ? c->cap_reinit_height.load() : rec->raw_frame.height;
    image_dealloc(&rec->raw_frame);
    c->cap_reinits.fetch_add(1);
    return alloc(rec, w, h);
}

char *cap_get_param(VideoCapture_depr_t *, const char *key) {
    static char latency[] = "7";
    return strcmp(key, "latency") == 0 ? latency : nullptr;
}

int cap_set_notify(module_notify_f f) {
    notify_cb = f;
    return 0;
}

int cap_cleanup(VideoCapture_depr_t *rec) {
    image_dealloc(&rec->raw_frame);
    notify_cb = nullptr;
    ks_ctl()->modules_inited.fetch_sub(1);
    return 0;
}

video_capture_api_t api = {.init = cap_init,
                           .get = cap_get,
                           .reinit = cap_reinit,
                           .set_param = nullptr,
                           .get_param = cap_get_param,
                           .set_notify = cap_set_notify,
                           .cleanup = cap_cleanup};

Logger_t *logger = nullptr;
const plugin_exports::Plugin kPlugin = {
    "ks_test_vidcap", MODULE_TYPE_VIDEO_CAPTURE, &api, &logger, KLOG_LEVEL_DEBUG, nullptr,
};

}  // namespace

KELVANE_PLUGIN_EXPORTS(kPlugin)

// Lets a test report a display change as the capture module's own window thread would.
KELVANE_MODULE_EXPORT int ks_test_vidcap_notify(uint8_t code) {
    module_notify_f notify = notify_cb.load();
    return notify ? notify(code) : -1;
}
