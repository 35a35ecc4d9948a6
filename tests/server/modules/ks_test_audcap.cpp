// Test audio capture: 10 ms elements of 48 kHz stereo float, produced at the real-time pace.
// Each element starts with its 32-bit element number.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ks_test_module.h"
#include "module_depr.h"
#include "plugin_exports.h"
#include "utils/time.h"

namespace {

// State shared between init and get: the running element number, the next due time in
// milliseconds, and one element's buffer.
uint32_t element_no = 0;
uint32_t next_due = 0;
std::vector<uint8_t> element;

int acap_init(AudioCapture_depr_t *rec) {
    // An init result of 1 from the control record fails before any set-up, so modules_inited is
    // not counted.
    if (ks_ctl()->acap_init_result.load() == 1) return 1;
    AudioFrame_t *f = &rec->raw_frame;
    f->channels = 2;
    f->sampling_rate = 48000;
    f->format = 4;
    f->frames = 480;
    // 480 frames × 2 channels × 4 bytes gives a 3840-byte element, which is 10 ms at 48 kHz.
    element.assign((size_t)(f->frames * f->channels * f->format), 0);
    cb_init(&f->cb, 200, (int)element.size());
    element_no = 0;
    next_due = 0;
    ks_ctl()->modules_inited.fetch_add(1);
    return 0;
}

int acap_get(AudioCapture_depr_t *rec) {
    const uint32_t now = get_timestamp();
    // The first get starts the clock. Each later get sleeps until its due time, which then moves
    // on 10 ms. The signed difference means a late call does not sleep.
    if (next_due == 0) next_due = now;
    if ((int32_t)(next_due - now) > 0) sleep_ms((int)(next_due - now));
    next_due += 10;
    ++element_no;
    // The element number fills the first four bytes. When the buffer is full the element is
    // dropped but still counted.
    memcpy(element.data(), &element_no, sizeof(element_no));
    if (!cb_is_full(&rec->raw_frame.cb)) {
        cb_write(&rec->raw_frame.cb, element.data(), (uint32_t)element.size(), get_timestamp());
    }
    ks_ctl()->acap_elements.fetch_add(1);
    return 0;
}

int acap_set_param(AudioCapture_depr_t *, const char *key, const char *value) {
    // Other keys are accepted and ignored. For mute_speakers, only 0 or 1 is taken; anything else
    // answers 1.
    if (strcmp(key, "mute_speakers") != 0) return 0;
    const int v = atoi(value);
    if (v != 0 && v != 1) return 1;
    ks_ctl()->acap_mute.store(v);
    ks_ctl()->acap_mute_calls.fetch_add(1);
    return 0;
}

int acap_noop(AudioCapture_depr_t *) {
    return 0;
}

int acap_cleanup(AudioCapture_depr_t *rec) {
    cb_cleanup(&rec->raw_frame.cb);
    ks_ctl()->modules_inited.fetch_sub(1);
    return 0;
}

audio_capture_api_t api = {.init = acap_init,
                           .lock = acap_noop,
                           .get = acap_get,
                           .unlock = acap_noop,
                           .set_param = acap_set_param,
                           .get_param = nullptr,
                           .cleanup = acap_cleanup};

Logger_t *logger = nullptr;
const plugin_exports::Plugin kPlugin = {
    "ks_test_audcap", MODULE_TYPE_AUDIO_CAPTURE, &api, &logger, KLOG_LEVEL_DEBUG, nullptr,
};

}  // namespace

KELVANE_PLUGIN_EXPORTS(kPlugin)
