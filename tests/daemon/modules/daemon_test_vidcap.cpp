// A video capture plug-in for the daemon tests whose init can hold the daemon's start-up: while
// KELVANE_TEST_VIDCAP_RELEASE names a file that does not exist yet, init waits for that file.
// With KELVANE_TEST_VIDCAP_STOPPABLE set it waits as a capture waiting for the desktop does,
// giving up once the host sets `stopping`; without, it stands for a start-up step that only
// takes long. Once released it captures a plain grey picture. While the file that
// KELVANE_TEST_VIDCAP_HOLD names exists, get does not return: a capture call waiting on a device
// that does not answer, which no stop can end. KELVANE_TEST_VIDCAP_LONGEST_MS sets how long a
// hold lasts at most (60 s without it).
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "module_depr.h"
#include "plugin_exports.h"
#include "utils/log.h"
#include "utils/time.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kPollMs = 5;
// A test that fails before it releases the start-up must not leave the daemon held for good.
constexpr uint32_t kLongestHoldMs = 60000;

Logger_t *logger = nullptr;

bool exists(const char *path) {
    return access(path, F_OK) == 0;
}

uint32_t longest_hold_ms() {
    const char *ms = getenv("KELVANE_TEST_VIDCAP_LONGEST_MS");
    return ms != nullptr ? static_cast<uint32_t>(strtoul(ms, nullptr, 10)) : kLongestHoldMs;
}

int cap_init(VideoCapture_depr_t *rec) {
    const char *release = getenv("KELVANE_TEST_VIDCAP_RELEASE");
    if (release != nullptr && !exists(release)) {
        const bool stoppable = getenv("KELVANE_TEST_VIDCAP_STOPPABLE") != nullptr;
        klog_generic(logger, KLOG_LEVEL_INFO, "[MOD] Start-up held");
        bool stop_seen = false;
        const uint32_t start = get_timestamp();
        while (!exists(release)) {
            if (!stop_seen && __atomic_load_n(&rec->stopping, __ATOMIC_ACQUIRE)) {
                stop_seen = true;
                klog_generic(logger, KLOG_LEVEL_INFO, "[MOD] Stop asked");
                if (stoppable) {
                    klog_generic(logger, KLOG_LEVEL_INFO, "[MOD] Stopped waiting for the desktop");
                    return 1;
                }
            }
            if (get_timestamp() - start >= longest_hold_ms()) {
                klog_generic(logger, KLOG_LEVEL_ERROR, "[MOD] Never released");
                return 1;
            }
            sleep_ms(kPollMs);
        }
        klog_generic(logger, KLOG_LEVEL_INFO, "[MOD] Start-up released");
    }
    if (image_alloc(&rec->raw_frame, IMAGE_TYPE_BGRA, kWidth, kHeight) != 0) return 1;
    memset(rec->raw_frame.data, 0x80, static_cast<size_t>(rec->raw_frame.size));
    return 0;
}

int cap_get(VideoCapture_depr_t *rec) {
    const char *hold = getenv("KELVANE_TEST_VIDCAP_HOLD");
    if (hold != nullptr && exists(hold)) {
        klog_generic(logger, KLOG_LEVEL_INFO, "[MOD] Capture held");
        const uint32_t start = get_timestamp();
        while (exists(hold) && get_timestamp() - start < longest_hold_ms())
            sleep_ms(kPollMs);
        klog_generic(logger, KLOG_LEVEL_INFO, "[MOD] Capture released");
    }
    Image_t_new *img = &rec->raw_frame;
    if (cb_is_full(&img->cb)) return MODULE_NO_DATA;
    cb_write(&img->cb, img->data, static_cast<uint32_t>(img->size), get_timestamp());
    return 0;
}

int cap_reinit(VideoCapture_depr_t *) {
    return 0;
}

int cap_cleanup(VideoCapture_depr_t *rec) {
    image_dealloc(&rec->raw_frame);
    return 0;
}

video_capture_api_t api = {.init = cap_init,
                           .get = cap_get,
                           .reinit = cap_reinit,
                           .set_param = nullptr,
                           .get_param = nullptr,
                           .set_notify = nullptr,
                           .cleanup = cap_cleanup};

const plugin_exports::Plugin kPlugin = {
    "daemon_test_vidcap", MODULE_TYPE_VIDEO_CAPTURE, &api, &logger, KLOG_LEVEL_DEBUG, nullptr,
};

}  // namespace

KELVANE_PLUGIN_EXPORTS(kPlugin)
