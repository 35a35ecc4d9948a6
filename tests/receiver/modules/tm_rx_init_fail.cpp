// A receiver output plug-in that loads but whose init fails; built once per kind (TM_RX_KIND 1
// video decode, 2 video display, 3 audio decode, 4 audio playback). Every other slot answers
// "nothing to do", so a library that used the plug-in after its failed init would go unnoticed
// only by the unload check of its test.
#include "module_depr.h"
#include "utils/log.h"

namespace {

Logger_t *logger;

int refuse() {
    klog_generic(logger, KLOG_LEVEL_INFO, "[MOD] tm_rx_init_fail %d init refused", TM_RX_KIND);
    return 1;
}

template <typename Rec>
int no_data(Rec *) {
    return MODULE_NO_DATA;
}
template <typename Rec>
int set_param(Rec *, const char *, const char *) {
    return 0;
}
template <typename Rec>
char *get_param(Rec *, const char *) {
    return nullptr;
}

#if TM_RX_KIND == 1
video_decode_api_t table = {[](VideoDecode_depr_t *) { return refuse(); },
                            no_data<VideoDecode_depr_t>,
                            set_param<VideoDecode_depr_t>,
                            get_param<VideoDecode_depr_t>,
                            [](VideoDecode_depr_t *, video_decode_callback_f) { return 0; },
                            no_data<VideoDecode_depr_t>};
#elif TM_RX_KIND == 2
video_display_api_t table = {[](VideoDisplay_depr_t *, Image_t_new *) { return refuse(); },
                             no_data<VideoDisplay_depr_t>,
                             no_data<VideoDisplay_depr_t>,
                             no_data<VideoDisplay_depr_t>,
                             set_param<VideoDisplay_depr_t>,
                             get_param<VideoDisplay_depr_t>,
                             no_data<VideoDisplay_depr_t>};
#elif TM_RX_KIND == 3
audio_decode_api_t table = {[](AudioDecode_depr_t *) { return refuse(); },
                            no_data<AudioDecode_depr_t>, set_param<AudioDecode_depr_t>,
                            get_param<AudioDecode_depr_t>, no_data<AudioDecode_depr_t>};
#else
audio_playback_api_t table = {[](AudioPlayback_depr_t *, AudioFrame_t *) { return refuse(); },
                              no_data<AudioPlayback_depr_t>,
                              set_param<AudioPlayback_depr_t>,
                              get_param<AudioPlayback_depr_t>,
                              [](AudioPlayback_depr_t *, audio_sync_callback_f) { return 0; },
                              no_data<AudioPlayback_depr_t>};
#endif

}  // namespace

int module_test(ModuleAttrib_t *, int major, int minor) {
    return (major == 1 && minor == 0) ? 0 : 1;
}

int module_load(ModuleAttrib_t *attrib) {
    logger = klog_logger_create("tm_rx_init_fail");
    attrib->type = 0;
    attrib->major = 1;
    attrib->minor = 0;
    attrib->f.ptr = &table;
    return 0;
}

int module_unload(ModuleAttrib_t *) {
    klog_logger_close(logger);
    logger = nullptr;
    return 0;
}
