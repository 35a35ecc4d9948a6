// The server record, its public interface and the setters that act on the caller's thread.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ks_record.h"

KelVane_Server_t internal_ks;
KelVane_Server_t *ks = &internal_ks;

const char *client_state_name[6] = {
    "CLIENT_STATE_CONNECTING", "CLIENT_STATE_CONNECTED",     "CLIENT_STATE_HANDSHAKING",
    "CLIENT_STATE_READY",      "CLIENT_STATE_DISCONNECTING", "CLIENT_STATE_DISCONNECTED",
};

char kv_video_modules_capture[256] =
    "libvidcap_dxgi" KELVANE_MODULE_SUFFIX ",libvidcap_gdi" KELVANE_MODULE_SUFFIX;
char kv_video_modules_encode[256] =
    "libvidenc_qsv" KELVANE_MODULE_SUFFIX ",libvidenc_x264" KELVANE_MODULE_SUFFIX;
char kv_audio_modules_capture[256] = "libaudcap_wasapi" KELVANE_MODULE_SUFFIX;
char kv_audio_modules_encode[256] = "libaudenc_opus" KELVANE_MODULE_SUFFIX;
char kv_default_modules_path[256] = KELVANE_DEFAULT_MODULES_PATH;

// ---- helpers ------------------------------------------------------------------------------------

bool ks_is_running() {
    return ks->initialized.load() && ks->streaming_state.load() != STREAMING_STATE_RESET &&
           !ks->server_terminating.load();
}

void ks_report_receiver(const char *ip, ClientConnectionState_t state, const char *reason) {
    Streamer_Callback_t *cb = ks->callbacks.load();
    if (!cb || !cb->receiver_state_changed_cb) return;
    char copy[sizeof(((ConnClient_t *)nullptr)->ip)];
    snprintf(copy, sizeof(copy), "%s", ip ? ip : "");
    cb->receiver_state_changed_cb(copy, state, reason);
}

void ks_report_streaming(StreamingState_t state) {
    Streamer_Callback_t *cb = ks->callbacks.load();
    if (cb && cb->streaming_state_changed_cb) cb->streaming_state_changed_cb(state);
}

void ks_wake_idle() {
    ks->idle.wake_all();
    ks->vid_encode_wake.signal();
    ks->aud_encode_wake.signal();
}

int ks_get_caps() {
    return ks->caps_now.load();
}

void ks_set_caps(int caps) {
    {
        kv::ScopedLock guard(ks->clients_lock);
        ks->av_settings.caps = (uint8_t)caps;
        ks->caps_now.store(caps & 0xff);
    }
    // Sound switched on gives the audio threads work.
    ks->idle.wake_all();
}

// Creates the network host on UDP 8001 and starts the network thread, unless they exist.
int ks_start_network() {
    kv::ScopedLock guard(ks->net_lock);
    if (ks->relnet.load()) return 0;
    RelNet_t *relnet = relnet_create(KS_SERVER_PORT);
    if (!relnet) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR,
                     "[STA] Fatal error! Cannot initialize the network stack [port: %d]",
                     KS_SERVER_PORT);
        return 1;
    }
    ks->relnet.store(relnet);
    // Raised here, not by the thread itself, so that a quick cleanup cannot clear it first.
    ks->network_thread_running.store(1);
    if (threading_create_thread(&ks->incoming_network_thread, handle_incoming_network_msg, ks)) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] Unable to start networking thread");
        ks->network_thread_running.store(0);
        ks->relnet.store(nullptr);
        relnet_destroy(relnet);
        return 1;
    }
    return 0;
}

// The outgoing packet queues, with what they still hold, and the mode manager; called once the
// send threads have ended.
void ks_free_queues_and_modes() {
    Queue_t *video, *audio;
    IMManager_t *imm;
    {
        // Withdrawn first: readers without lifecycle_lock hold info_lock while they use them.
        kv::ScopedLock info(ks->info_lock);
        video = ks->video_network_out_queue.exchange(nullptr);
        audio = ks->audio_network_out_queue.exchange(nullptr);
        imm = ks->intelligent_mode.exchange(nullptr);
    }
    if (video) {
        pktqueue_flush(video, video_pkt_deallocator);
        pktqueue_cleanup(video);
    }
    if (audio) {
        pktqueue_flush(audio, audio_pkt_deallocator);
        pktqueue_cleanup(audio);
    }
    if (imm) im_cleanup(imm);
}

// Ends the network thread, which closes what is left and destroys the host.
// Under net_lock (which the network thread never takes), so that a host's init cannot start the
// next network thread in the same record while this one is being joined.
void ks_stop_network() {
    kv::ScopedLock guard(ks->net_lock);
    ks->network_thread_running.store(0);
    threading_cleanup_thread(&ks->incoming_network_thread);
}

// ---- lifecycle ----------------------------------------------------------------------------------

extern "C" int kelvane_server_init(int caps, Streamer_Callback_t *callbacks) {
    if (!ks->initialized.load()) {
        if (!ks->logger) ks->logger = klog_logger_create("libkelvane-server");
        if (ks_start_network()) return KELVANE_ERROR;
        klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Starting KELVANE [version: %s]",
                     KELVANE_SOFTWARE_VERSION);
        libks_sm_init();
        {
            kv::ScopedLock guard(ks->clients_lock);
            for (int i = 0; i < KS_MAX_CLIENTS; ++i)
                ks->clients[i] = nullptr;
            ks->num_clients_connected = 0;
        }
        libks_sm_start();
        ks->initialized.store(1);
    } else {
        klog_generic(ks->logger, KLOG_LEVEL_WARN,
                     "[STA] libkelvane already initialized. Skipping init now.");
        if (ks_start_network()) return KELVANE_ERROR;
    }
    ks_post(STRSM_MSG_INIT, (uint32_t)caps, callbacks);
    return KELVANE_OK;
}

// Stops a capture that waits for the desktop now: the machine may be inside that wait.
static void ks_stop_capture_waits() {
    ks->cleanup_pending.store(1);
    __atomic_store_n(&ks->video_capture_stage.record.stopping, 1, __ATOMIC_SEQ_CST);
}

extern "C" int kelvane_server_cleanup(void) {
    if (!__atomic_load_n(&ks_strsm, __ATOMIC_ACQUIRE)) return KELVANE_NOT_INITIALIZED;
    ks_stop_capture_waits();
    ks_post(STRSM_MSG_CLEANUP, 0, nullptr);
    return KELVANE_OK;
}

extern "C" int kelvane_server_destroy(void) {
    if (!ks->initialized.load() || !__atomic_load_n(&ks_strsm, __ATOMIC_ACQUIRE)) return KELVANE_OK;
    // A failed start-up leaves the network thread serving and the send threads idling; a host
    // that ends the library here must not leave them running into the process's exit. The
    // network thread goes first, as it posts to the machine.
    ks_stop_capture_waits();
    ks_stop_network();
    ks->server_terminating.store(1);
    ks_wake_idle();
    {
        kv::ScopedLock life(ks->lifecycle_lock);
        do_ks_video_cleanup();
        do_ks_audio_cleanup();
        ks_stop_sender(ks->video_send_stage, ks->video_network_out_queue);
        ks_stop_sender(ks->audio_send_stage, ks->audio_network_out_queue);
        ks_free_queues_and_modes();
    }
    libks_sm_destroy();
    return KELVANE_OK;
}

extern "C" int kelvane_server_connect(const char *ip, int port) {
    if (!__atomic_load_n(&ks_strsm, __ATOMIC_ACQUIRE)) return KELVANE_NOT_INITIALIZED;
    if (!ip) return KELVANE_ERROR;
    {
        kv::ScopedLock guard(ks->clients_lock);
        if (find_client(ip, port)) return KELVANE_OK;
    }
    // The machine makes the connection; its outcome is awaited (bounded), so that a connect
    // that cannot be started is answered as such. One request at a time.
    kv::ScopedLock one(ks->connect_lock);
    char *copy = strdup(ip);
    if (!copy) return KELVANE_ERROR;
    const uint32_t ticket = ks->connects_posted.load() + 1;
    if (!ks_post(STRSM_MSG_CONNECT, (uint32_t)port, copy)) {
        free(copy);
        return KELVANE_ERROR;
    }
    ks->connects_posted.store(ticket);
    const uint32_t start = get_timestamp();
    while (static_cast<int32_t>(ks->connects_handled.load() - ticket) < 0) {
        if (get_timestamp() - start >= KS_CONNECT_WAIT_MS) return KELVANE_ERROR;
        sleep_ms(2);
    }
    return ks->connect_started.load() ? KELVANE_OK : KELVANE_ERROR;
}

extern "C" int kelvane_server_disconnect(const char *ip, int port) {
    if (!__atomic_load_n(&ks_strsm, __ATOMIC_ACQUIRE)) return KELVANE_NOT_INITIALIZED;
    if (!ip) return KELVANE_ERROR;
    ks_post_address_message(STRSM_MSG_DISCONNECT, ip, port);
    return KELVANE_OK;
}

extern "C" int kelvane_server_set_callbacks(Streamer_Callback_t *cb) {
    ks->callbacks.store(cb);
    return KELVANE_OK;
}

// ---- settings -----------------------------------------------------------------------------------

// Reads an integer from a module's text; -1 when there is none.
static int read_int(const char *text) {
    int value = -1;
    if (!text || sscanf(text, "%d", &value) != 1) return -1;
    return value;
}

// An integer the encoder reports (the text is ours to free); -1 when there is none.
static int encoder_int_param(const char *name) {
    kv::ScopedLock<kv::RecursiveMutex> guard(ks->video_encode_stage.lock);
    video_encode_api_t *api = ks->video_encode_stage.api.load();
    if (!api || !api->get_param) return -1;
    char *text = api->get_param(ks->video_encode_stage.rec(), name);
    int value = read_int(text);
    free(text);
    return value;
}

// Under the encoder lock: a display change may be re-creating the encoder.
static int set_encoder_param(const char *name, const char *text) {
    kv::ScopedLock<kv::RecursiveMutex> guard(ks->video_encode_stage.lock);
    video_encode_api_t *api = ks->video_encode_stage.api.load();
    if (!api || !api->set_param) return KELVANE_ERROR;
    const int r = api->set_param(ks->video_encode_stage.rec(), name, text);
    ks_keep_frame_sizes();  // "resolution" changes the encode size
    return r;
}

extern "C" int kelvane_server_get_video_framerate(void) {
    return ks->video_fps.load();
}

// The frame-rate path shared by the host and the adaptation: only the encoder lock is taken.
extern "C" int kelvane_server_set_video_framerate(int fps) {
    if (!ks_is_running()) return KELVANE_NOT_INITIALIZED;
    klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[-] Setting video framerate to [fps: %d]", fps);
    if (!ks->video_encode_stage.api.load() || fps < 1 || fps > 90) return KELVANE_ERROR;
    char text[16];
    snprintf(text, sizeof(text), "%d", fps);
    kv::ScopedLock<kv::RecursiveMutex> guard(ks->video_encode_stage.lock);
    video_encode_api_t *api = ks->video_encode_stage.api.load();
    if (!api) return KELVANE_ERROR;
    ks->video_fps.store(fps);
    ks->video_fps_delay.store(1000 / fps);
    if (!api->set_param) return KELVANE_ERROR;
    return api->set_param(ks->video_encode_stage.rec(), "framerate", text);
}

extern "C" int kelvane_server_get_video_encode_quality(void) {
    return encoder_int_param("quality");
}

extern "C" int kelvane_server_set_video_encode_quality(int quality) {
    if (!ks_is_running()) return KELVANE_NOT_INITIALIZED;
    if (!ks->video_encode_stage.api.load()) return KELVANE_ERROR;
    klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[-] Setting video encode quality to [quality: %d]",
                 quality);
    char text[16];
    snprintf(text, sizeof(text), "%d", quality);
    return set_encoder_param("quality", text);
}

extern "C" int kelvane_server_get_video_capture_latency(void) {
    kv::ScopedLock<kv::RecursiveMutex> guard(ks->video_capture_stage.lock);
    video_capture_api_t *api = ks->video_capture_stage.api.load();
    if (!api || !api->get_param) return -1;
    // The capture module keeps its text.
    return read_int(api->get_param(ks->video_capture_stage.rec(), "latency"));
}

extern "C" int kelvane_server_get_video_encode_latency(void) {
    return encoder_int_param("latency");
}

// Unlike frame rate and quality, passed without the encoder lock: the encode modules take their
// own lock around a resolution change.
extern "C" int kelvane_server_set_encode_resolution(int width, int height) {
    if (!ks_is_running()) return KELVANE_NOT_INITIALIZED;
    char text[32];
    snprintf(text, sizeof(text), "%dx%d", width, height);
    return set_encoder_param("resolution", text);
}

extern "C" int kelvane_server_get_reliable_transport(void) {
    return ks->reliable_transport.load();
}

extern "C" int kelvane_server_set_reliable_transport(int enabled) {
    if (!ks_is_running()) return KELVANE_NOT_INITIALIZED;
    klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[-] Setting reliable transport [enabled: %d]",
                 enabled);
    ks->reliable_transport.store(enabled);
    return KELVANE_OK;
}

extern "C" int kelvane_server_get_audio_enabled(void) {
    return (ks_get_caps() & KS_CAPS_AUDIO) ? 1 : 0;
}

extern "C" int kelvane_server_set_audio_enabled(int enabled) {
    if (!ks_is_running()) return KELVANE_NOT_INITIALIZED;
    klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[STA] Setting audio enabled [enabled: %d]",
                 enabled);
    int caps = ks_get_caps();
    caps = enabled ? (caps | KS_CAPS_AUDIO) : (caps & ~KS_CAPS_AUDIO);
    return internal_server_set_av_caps(caps);
}

extern "C" int kelvane_server_get_buffering_period(void) {
    kv::ScopedLock guard(ks->clients_lock);
    return ks->av_settings.buffer_period;
}

extern "C" int kelvane_server_set_buffering_period(int16_t buffer_period) {
    klog_generic(ks->logger, KLOG_LEVEL_DEBUG,
                 "[-] Setting buffer period to to [buffer_period: %d]", buffer_period);
    {
        kv::ScopedLock guard(ks->clients_lock);
        // The signed value against the stored unsigned one: a negative period never equals it,
        // so it is always stored (as its 16-bit pattern) and pushed.
        if ((int)buffer_period == (int)ks->av_settings.buffer_period) return KELVANE_OK;
        ks->av_settings.buffer_period = (uint16_t)buffer_period;
    }
    // A receiver drops every frame it holds at a new period, the key frame among them: what it
    // gets next must begin with one, not wait for the encoder's next periodic key frame.
    if (ks_push_avsettings()) ks_request_fresh_keyframe();
    return KELVANE_OK;
}

static int set_jb_flags(int flags, bool video) {
    if (!ks_is_running()) return KELVANE_NOT_INITIALIZED;
    {
        kv::ScopedLock guard(ks->clients_lock);
        uint16_t &stored = video ? ks->av_settings.video_jb_flags : ks->av_settings.audio_jb_flags;
        if (flags == (int)stored) return KELVANE_OK;
        klog_generic(ks->logger, KLOG_LEVEL_DEBUG,
                     video ? "[-] Setting video_jb_flags [flags: %d]"
                           : "[-] Setting audio_jb_flags [flags: %d]",
                     flags);
        stored = (uint16_t)flags;
    }
    ks_push_avsettings();
    return KELVANE_OK;
}

extern "C" int kelvane_server_set_video_jb_flags(int flags) {
    return set_jb_flags(flags, true);
}

extern "C" int kelvane_server_set_audio_jb_flags(int flags) {
    return set_jb_flags(flags, false);
}

extern "C" int kelvane_server_set_video_enabled(int enabled) {
    if (enabled) return KELVANE_OK;
    klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] Disabling video is not supported yet");
    return KELVANE_ERROR;
}

extern "C" int kelvane_server_set_av_offset(int16_t AVoffset) {
    (void)AVoffset;
    return KELVANE_OK;
}

extern "C" int kelvane_server_get_streaming_mode(IMStreamingMode_t *mode) {
    if (!ks_is_running()) return KELVANE_NOT_INITIALIZED;
    kv::ScopedLock info(ks->info_lock);
    IMManager_t *imm = ks->intelligent_mode.load();
    if (!imm || !ks_is_running()) return KELVANE_NOT_INITIALIZED;
    if (mode) *mode = im_get_current_mode(imm);
    return KELVANE_OK;
}

extern "C" int kelvane_server_set_streaming_mode(IMStreamingMode_t mode) {
    if (!ks_is_running()) return KELVANE_NOT_INITIALIZED;
    kv::ScopedLock life(ks->lifecycle_lock);
    IMManager_t *imm = ks->intelligent_mode.load();
    if (!imm || !ks_is_running()) return KELVANE_NOT_INITIALIZED;
    return im_set_mode(imm, mode);
}

// The preset mode settings live as long as the process: a host reads them after the call, and
// a cleanup may free the manager meanwhile.
extern "C" IMModeSpec_t *kelvane_server_get_mode_settings(IMStreamingMode_t mode) {
    static kv::Mutex copy_lock;
    static IMRangeSetting_t ranges[3][3] KV_GUARDED_BY(copy_lock);
    static IMToggleSetting_t toggles[3][2] KV_GUARDED_BY(copy_lock);
    static IMModeSpec_t specs[3] KV_GUARDED_BY(copy_lock);
    if ((unsigned)mode >= IM_MODE_MANUAL) return nullptr;
    kv::ScopedLock info(ks->info_lock);
    IMManager_t *imm = ks->intelligent_mode.load();
    if (!imm) return nullptr;
    IMModeSpec_t *mode_spec = im_get_mode_spec(imm, mode);
    if (!mode_spec) return nullptr;
    kv::ScopedLock guard(copy_lock);
    IMModeSpec_t *out = &specs[mode];
    if (!out->fps) {
        ranges[mode][0] = *mode_spec->fps;
        ranges[mode][1] = *mode_spec->quality;
        ranges[mode][2] = *mode_spec->buffer;
        toggles[mode][0] = *mode_spec->audio;
        toggles[mode][1] = *mode_spec->reliable_transport;
        out->fps = &ranges[mode][0];
        out->quality = &ranges[mode][1];
        out->buffer = &ranges[mode][2];
        out->audio = &toggles[mode][0];
        out->reliable_transport = &toggles[mode][1];
    }
    return out;
}
