// A working video capture plug-in; built twice (TM_ID "a" and "b") so the tests can tell which
// entry of a list was loaded.
#include <cstdio>
#include <cstring>

#include "module_depr.h"
#include "plugin_exports.h"
#include "utils/time.h"

namespace {

Logger_t *logger;
int tested;           // module_test ran and no module_load followed yet
int blank_at_test;    // module_test saw an unfilled record
int load_after_test;  // module_load came after a module_test
char text[128];

int vc_init(VideoCapture_depr_t *rec) {
    return image_alloc(&rec->raw_frame, IMAGE_TYPE_BGRA, 8, 4);
}

int vc_get(VideoCapture_depr_t *rec) {
    if (cb_is_full(&rec->raw_frame.cb)) return MODULE_NO_DATA;
    std::memset(rec->raw_frame.data, 0x5a, rec->raw_frame.size);
    cb_write(&rec->raw_frame.cb, rec->raw_frame.data, rec->raw_frame.size, get_timestamp());
    return 0;
}

char *vc_get_param(VideoCapture_depr_t *, const char *key) {
    if (std::strcmp(key, "id") == 0) {
        std::snprintf(text, sizeof(text), "%s", TM_ID);
    } else if (std::strcmp(key, "calls") == 0) {
        std::snprintf(text, sizeof(text), "%d %d", blank_at_test, load_after_test);
    } else if (std::strcmp(key, "get_timestamp") == 0) {
        std::snprintf(text, sizeof(text), "%p", reinterpret_cast<void *>(&get_timestamp));
    } else if (std::strcmp(key, "logger") == 0) {
        std::snprintf(text, sizeof(text), "%d", logger != nullptr);
    } else {
        return nullptr;
    }
    return text;
}

int vc_cleanup(VideoCapture_depr_t *rec) {
    return image_dealloc(&rec->raw_frame);
}

video_capture_api_t table = {vc_init, vc_get, nullptr, nullptr, vc_get_param, nullptr, vc_cleanup};

const plugin_exports::Plugin kPlugin = {
    "tm_good_" TM_ID, MODULE_TYPE_VIDEO_CAPTURE, &table, &logger, KLOG_LEVEL_INFO, nullptr,
};

}  // namespace

KELVANE_MODULE_EXPORT int module_test(ModuleAttrib_t *attrib, int major, int minor) {
    tested = 1;
    blank_at_test = attrib->type == 0 && attrib->f.ptr == nullptr;
    return (major == 1 && minor == 0) ? 0 : 1;
}

KELVANE_MODULE_EXPORT int module_load(ModuleAttrib_t *attrib) {
    load_after_test = tested;
    tested = 0;
    return plugin_exports::load(attrib, kPlugin);
}

KELVANE_MODULE_EXPORT int module_unload(ModuleAttrib_t *) {
    return plugin_exports::unload(kPlugin);
}
