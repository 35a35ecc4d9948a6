// A video capture plug-in for the stage tests: its init and cleanup only count themselves, so
// that a test sees which of them a stage called, also after the plug-in is unloaded.
#include "module_depr.h"
#include "plugin_exports.h"
#include "tm_stage.h"

namespace {

Logger_t *logger;

TmStageCalls *calls_of(VideoCapture_depr_t *rec) {
    return static_cast<TmStageCalls *>(rec->user);
}

int vc_init(VideoCapture_depr_t *rec) {
    calls_of(rec)->inits++;
    return calls_of(rec)->fail_init ? 1 : 0;
}

int vc_cleanup(VideoCapture_depr_t *rec) {
    calls_of(rec)->cleanups++;
    return 0;
}

video_capture_api_t table = {vc_init, nullptr, nullptr, nullptr, nullptr, nullptr, vc_cleanup};

const plugin_exports::Plugin kPlugin = {
    "tm_stage", MODULE_TYPE_VIDEO_CAPTURE, &table, &logger, KLOG_LEVEL_INFO, nullptr,
};

}  // namespace

KELVANE_PLUGIN_EXPORTS(kPlugin)
