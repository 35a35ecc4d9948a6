// Video display plug-in that appends every picture it takes from the decoded ring to a file
// (KELVANE_OUTPUT_DIR/display.h264: with a pass-through decoder, the Annex-B stream) and logs
// show, hide and its parameters as events.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "../output_plugin.h"
#include "../plugin_exports.h"
#include "module_depr.h"

namespace {

Logger_t *g_logger = nullptr;
FILE *g_out = nullptr;  // used by the display thread only (put), opened and closed around it
output_plugin::EventLog g_events;

int disp_init(VideoDisplay_depr_t *rec, Image_t_new *raw) {
    rec->raw_frame = raw;
    const std::string path = output_plugin::output_path("display.h264");
    g_out = fopen(path.c_str(), "wb");
    if (!g_out) {
        klog_generic(g_logger, KLOG_LEVEL_ERROR, "[MOD] Cannot open the display file [path: %s]",
                     path.c_str());
        return 1;
    }
    // Started afresh with the file, so that it describes only the frames the file holds.
    g_events.open("viddisp.events", true);
    return 0;
}

int disp_put(VideoDisplay_depr_t *rec) {
    if (!rec->raw_frame || cb_is_empty(&rec->raw_frame->cb)) return MODULE_NO_DATA;
    CircularBuffer_t *ring = &rec->raw_frame->cb;
    const int idx = cb_read_lock(ring);
    uint32_t len = 0, ts = 0;
    uint8_t *data = cb_read_direct(ring, &len, &ts);
    if (data && len && g_out) {
        fwrite(data, 1, len, g_out);
        fflush(g_out);
    }
    cb_read_unlock(ring, idx);
    if (!data) return MODULE_NO_DATA;
    g_events.add("frame", ts, len);
    return 0;
}

int disp_show(VideoDisplay_depr_t *) {
    g_events.add("show");
    return 0;
}

int disp_hide(VideoDisplay_depr_t *) {
    g_events.add("hide");
    return 0;
}

int disp_set_param(VideoDisplay_depr_t *, const char *key, const char *) {
    if (!key) return 1;
    const std::string event = std::string("param_") + key;
    g_events.add(event.c_str());
    return 0;
}

char *disp_get_param(VideoDisplay_depr_t *, const char *) {
    return nullptr;
}

int disp_cleanup(VideoDisplay_depr_t *rec) {
    if (g_out) fclose(g_out);
    g_out = nullptr;
    g_events.close();
    rec->raw_frame = nullptr;  // the picture belongs to the decoder
    return 0;
}

video_display_api_t g_api = {disp_init,      disp_put,       disp_show,   disp_hide,
                             disp_set_param, disp_get_param, disp_cleanup};

const plugin_exports::Plugin kPlugin = {
    "viddisp_write_file", 0, &g_api, &g_logger, KLOG_LEVEL_INFO, nullptr,
};

}  // namespace

KELVANE_PLUGIN_EXPORTS(kPlugin)
