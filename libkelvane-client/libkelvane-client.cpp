// The receiver record and its public interface.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kc_record.h"
#include "nm_send.h"

KelVane_Receiver_t internal_ks_recv;
KelVane_Receiver_t *ks = &internal_ks_recv;

const char *client_state_name[6] = {
    "CLIENT_STATE_CONNECTING", "CLIENT_STATE_CONNECTED",     "CLIENT_STATE_HANDSHAKING",
    "CLIENT_STATE_READY",      "CLIENT_STATE_DISCONNECTING", "CLIENT_STATE_DISCONNECTED",
};

char kv_default_modules_path[256] = KELVANE_DEFAULT_MODULES_PATH;
char kv_video_module_decode[256] = "libviddec_dummy" KELVANE_MODULE_SUFFIX;
char kv_video_module_display[256] = "libviddisp_write_file" KELVANE_MODULE_SUFFIX;
// The streamer sends Opus, so the default decodes it; the pass-through decoder stays for hosts
// that feed raw samples.
char kv_audio_module_decode[256] = "libauddec_opus" KELVANE_MODULE_SUFFIX;
char kv_audio_module_playback[256] = "libaudplay_write_file" KELVANE_MODULE_SUFFIX;

bool kc_post(uint32_t type, uint32_t val1, uint32_t val2, void *obj) {
    return strsm_machine_post(&kc_strsm_slot, type, val1, val2, obj) != 0;
}

bool kc_audio_on() {
    return (ks->caps.load() & KC_CAPS_AUDIO) != 0;
}

bool kc_video_on() {
    return (ks->caps.load() & KC_CAPS_VIDEO) != 0;
}

JB_t *kc_master_jb() {
    return (kc_audio_on() && ks->jb_aud.is_master.load()) ? &ks->jb_aud : &ks->jb_vid;
}

extern "C" JB_t *jb_get_master(void) {
    return kc_master_jb();
}

extern "C" int kelvane_client_init(Callback_t *callbacks, Image_t *image) {
    (void)image;
    try {
        if (!ks->logger) ks->logger = klog_logger_create("libkelvane-client");
        klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] libkelvane-client [version: %s]",
                     KELVANE_SOFTWARE_VERSION);
        if (!callbacks || !callbacks->client_connection_state || !callbacks->streaming_state ||
            !callbacks->protocol_mismatch) {
            klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] All callbacks must be set");
            return KELVANE_ERROR;
        }
        if (kc_strsm) return KELVANE_ERROR;  // one start per process
        ks->callbacks = callbacks;
        libkc_sm_init();
        if (!kc_strsm) return KELVANE_ERROR;
        libkc_sm_start();
        kc_post(STRSM_MSG_INIT, 0, 0, nullptr);
        return KELVANE_OK;
    } catch (...) {
        return KELVANE_ERROR;
    }
}

extern "C" int kelvane_client_connect(char *address, int port) {
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Connecting to [IP: %s][port: %d]",
                 address ? address : "", port);
    // The port travels as a 16-bit value, as the message field carries it.
    kc_post(STRSM_MSG_CONNECT, static_cast<uint16_t>(port), 0, address);
    return KELVANE_OK;
}

extern "C" int kelvane_client_disconnect(char *address, int port) {
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Disconnecting to [IP: %s][port: %d]",
                 address ? address : "", port);
    kc_post(STRSM_MSG_DISCONNECT, static_cast<uint16_t>(port), 0, address);
    return KELVANE_OK;
}

extern "C" int kelvane_client_cleanup(void) {
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Cleaning up...");
    kc_post(STRSM_MSG_CLEANUP, 0, 0, nullptr);
    return KELVANE_OK;
}

extern "C" int kelvane_client_destroy(void) {
    try {
        libkc_sm_destroy();
        // Pipelines that no cleanup took down (the host destroys without one, or its cleanup
        // came while a stream that did not end held the machine) are taken down here, on the
        // host's thread now that the machine's has ended: the plug-ins' cleanup finishes what
        // they write.
        if (ks->pipelines_live.load()) {
            klog_generic(ks->logger, KLOG_LEVEL_WARN,
                         "[STA] Destroyed before the cleanup. Cleaning up now.");
            do_kc_client_cleanup();
            ks->streaming_state = STREAMING_STATE_RESET;
        }
        ks->network_thread_running = 0;
        threading_cleanup_thread(&ks->incoming_network_thread);
    } catch (...) {
    }
    return KELVANE_OK;
}

extern "C" int kelvane_client_sync(uint32_t ts) {
    jb_update_audio_ref(kc_master_jb(), ts);
    return 0;
}

extern "C" int kelvane_client_send_settings(int width, int height, int enc_width, int enc_height) {
    kv::ScopedLock guard(ks->kc_lock);
    RChannel_t *chan = ks->channel.load();
    if (!chan) return 0;
    NMSetVideoParamsPayload p{static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                              static_cast<uint32_t>(enc_width), static_cast<uint32_t>(enc_height),
                              0};
    nm_send(chan, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_SET_VIDEO_PARAMS, &p,
            cp_NMSetVideoParamsPayload);
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Sent video settings[IP: %s]",
                 chan->address.ip);
    return 0;
}

extern "C" int kelvane_client_set_resolution(int width, int height, int send) {
    if (send) kelvane_client_send_settings(width, height, width, height);
    return 0;
}
