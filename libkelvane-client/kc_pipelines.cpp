// The four output pipelines: loading their modules, their threads, the jitter-buffer callbacks
// that feed the decode rings, pause and resume of playback, ring flushes, show and hide.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kc_record.h"
#include "utils/log_budget.h"
#include "utils/time.h"
#include "utils/trace.h"

namespace {

constexpr int kIdleMs = 1000;
constexpr int kVideoNoDataMs = 10;
constexpr int kAudioNoDataMs = 5;
constexpr int kIdleSliceMs = 20;
constexpr int kFrameLogEvery = 200;

// Decode rings made by the stand-ins hold one encoded frame per slot; see video_frame_ready.
std::atomic<uint32_t> g_video_frames_written{0};

// A streamer that sends more frames than the decoder takes fills its ring on every release.
KlogBudget g_video_full_lines{"Video CB is full, so we must drop this.", "[BUF]"};
KlogBudget g_audio_full_lines{"Audio CB is full, so we must drop this.", "[BUF]"};

// Waits up to ms, in slices, ending early when the pipelines stop or the streaming state
// changes; the pipeline threads look at both at least this often.
void idle_wait(int ms) {
    const StreamingState_t seen = ks->streaming_state.load();
    for (int waited = 0; waited < ms; waited += kIdleSliceMs) {
        if (!ks->dont_stop.load() || ks->streaming_state.load() != seen) return;
        sleep_ms(kIdleSliceMs);
    }
}

bool streaming() {
    return ks->streaming_state.load() == STREAMING_STATE_STREAMING;
}

// Writes a released frame into a decode ring in place; drops it when the ring is full or the
// frame would not fit one slot (a truncated frame would be corrupt data).
bool write_frame(JB_t *jb, JB_frame_t *frame, CircularBuffer_t *ring, const char *full_line,
                 KlogBudget &full_lines) {
    if (ring->size < 1) return false;
    if (cb_is_full(ring)) {
        if (full_lines.allow(ks->logger))
            klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "%s", full_line);
        return false;
    }
    if (frame->total_frame_size > static_cast<uint32_t>(ring->buffsize)) {
        static KlogBudget oversized_lines{"Frame larger than a decoder slot", "[BUF]"};
        if (oversized_lines.allow(ks->logger))
            klog_generic(ks->logger, KLOG_LEVEL_DEBUG,
                         "[BUF] Frame larger than a decoder slot, dropped [size: %u][slot: %d]",
                         frame->total_frame_size, ring->buffsize);
        return false;
    }
    const int idx = cb_write_lock(ring);
    uint32_t capacity = 0;
    uint8_t *slot = cb_write_direct(ring, &capacity, frame->capture_tstamp);
    uint32_t len = capacity;
    if (jb_get_data(jb, frame, reinterpret_cast<char *>(slot), &len) != 0) len = 0;
    cb_write_unlock(ring, idx, len);
    return true;
}

void drain(CircularBuffer_t *ring) {
    cb_reset(ring);
    cb_drain(ring);
}

}  // namespace

void kc_playback_pause(const char *value) {
    audio_playback_api_t *p = ks->aud_playback_api.load();
    if (p && p->set_param) p->set_param(&ks->aud_playback, "pause", value);
}

// ---- building -----------------------------------------------------------------------------------

namespace {

// One stage of the undo: the module's cleanup when its init succeeded, then the unload.
template <typename Api, typename Record>
void undo_stage(Module_depr_t *module, bool inited, Record *record) {
    if (inited) {
        auto *api = static_cast<Api *>(module_depr_funcs(module));
        if (api) api->cleanup(record);
    }
    if (module->loaded) module_depr_cleanup(module);
}

// Undoes what a failed pipeline build made, newest first: a module whose init succeeded is
// cleaned up, every module loaded is unloaded (whether its table was published or not), so that
// a failed start-up leaves no library mapped and the next one starts from empty records. Cleanup
// cannot do it: it skips audio once audio is off and unloads only plug-ins it can see in use.
void undo_audio_pipeline(bool decode_inited, bool playback_inited) {
    ks->aud_playback_api = nullptr;
    ks->aud_decode_api = nullptr;
    undo_stage<audio_playback_api_t>(&ks->aud_playback_module, playback_inited, &ks->aud_playback);
    undo_stage<audio_decode_api_t>(&ks->aud_decode_module, decode_inited, &ks->aud_decode);
    ks->aud_decode_inited = 0;
}

// The display is the last step of the video build, so its init never needs undoing.
void undo_video_pipeline(bool decode_inited) {
    ks->vid_display_api = nullptr;
    ks->vid_decode_api = nullptr;
    if (ks->vid_display_module.loaded) module_depr_cleanup(&ks->vid_display_module);
    undo_stage<video_decode_api_t>(&ks->vid_decode_module, decode_inited, &ks->vid_decode);
    ks->vid_decode_inited = 0;
}

}  // namespace

extern "C" int kc_init_audio_pipeline(char *modules_path) {
    if (module_depr_load_from_string(&ks->aud_decode_module, modules_path,
                                     kv_audio_module_decode)) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] Audio decode module init failed!");
        return 1;
    }
    auto *dec = static_cast<audio_decode_api_t *>(module_depr_funcs(&ks->aud_decode_module));
    if (!dec || dec->init(&ks->aud_decode) == 1) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] Audio decode init failed!");
        undo_audio_pipeline(false, false);
        return 1;
    }
    ks->aud_decode_api = dec;
    ks->aud_decode_inited = 1;
    if (module_depr_load_from_string(&ks->aud_playback_module, modules_path,
                                     kv_audio_module_playback)) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] Audio playback module init failed!");
        undo_audio_pipeline(true, false);
        return 1;
    }
    auto *play = static_cast<audio_playback_api_t *>(module_depr_funcs(&ks->aud_playback_module));
    if (!play || play->init(&ks->aud_playback, &ks->aud_decode.raw_frame) == 1) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] Audio playback init failed!");
        undo_audio_pipeline(true, false);
        return 1;
    }
    ks->aud_playback_api = play;
    ks->jb_aud_callbacks =
        JB_callbacks_t{audio_frame_ready, nullptr, nullptr, flush_circular_buffers};
    jb_init(&ks->jb_aud, ks->logger, &ks->jb_aud_callbacks, JITTERBUFFER_AUDIO, nullptr);
    jb_set_frame_timeout(&ks->jb_aud, KC_AUDIO_JB_TIMEOUT);
    play->set_sync_callback(&ks->aud_playback, kelvane_client_sync);
    if (threading_create_thread(&ks->auddec_thread, audio_decode_thread, nullptr) ||
        threading_create_thread(&ks->audplay_thread, audio_playback_thread, nullptr)) {
        // The caller turns audio off, and cleanup then leaves audio alone: undone here. Audio is
        // built first, so no other pipeline thread runs yet and the stop flag ends only ours.
        ks->dont_stop = 0;
        threading_cleanup_thread(&ks->auddec_thread);
        threading_cleanup_thread(&ks->audplay_thread);
        ks->dont_stop = 1;
        jb_cleanup(&ks->jb_aud);
        undo_audio_pipeline(true, true);
        return 1;
    }
    ks->jb_dumpable = ks->jb_dumpable.load() | KC_CAPS_AUDIO;
    return 0;
}

extern "C" int kc_init_video_pipeline(char *modules_path) {
    if (module_depr_load_from_string(&ks->vid_decode_module, modules_path,
                                     kv_video_module_decode)) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] Video decode module init failed!");
        return 1;
    }
    auto *dec = static_cast<video_decode_api_t *>(module_depr_funcs(&ks->vid_decode_module));
    if (!dec || dec->init(&ks->vid_decode) == 1) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] Video decoder init failed!");
        undo_video_pipeline(false);
        return 1;
    }
    ks->vid_decode_api = dec;
    ks->vid_decode_inited = 1;
    if (module_depr_load_from_string(&ks->vid_display_module, modules_path,
                                     kv_video_module_display)) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] Video display module init failed!");
        undo_video_pipeline(true);
        return 1;
    }
    auto *disp = static_cast<video_display_api_t *>(module_depr_funcs(&ks->vid_display_module));
    if (!disp || disp->init(&ks->vid_display, &ks->vid_decode.raw_frame) == 1) {
        // Printed, not logged, as the system has always done for this one.
        printf("video display init failed!\n");
        undo_video_pipeline(true);
        return 1;
    }
    ks->vid_display_api = disp;
    dec->set_callback(&ks->vid_decode, video_decode_frame_ready);
    ks->jb_vid_callbacks =
        JB_callbacks_t{video_frame_ready, nullptr, video_jb_stats, flush_circular_buffers};
    jb_init(&ks->jb_vid, ks->logger, &ks->jb_vid_callbacks, JITTERBUFFER_VIDEO,
            kc_audio_on() ? ks->jb_aud.sync : nullptr);
    const char *env = getenv("KELVANE_JB_TIMEOUT");
    const int timeout = env ? atoi(env) : KC_DEFAULT_JB_TIMEOUT;
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[BUF] Jitterbuffer frame [timeout: %d]", timeout);
    jb_set_frame_timeout(&ks->jb_vid, timeout);
    ks->jb_dumpable = ks->jb_dumpable.load() | KC_CAPS_VIDEO;
    if (threading_create_thread(&ks->viddec_thread, video_decode_thread, nullptr) ||
        threading_create_thread(&ks->viddisp_thread, video_display_thread, nullptr))
        return 1;
    return 0;
}

extern "C" void load_test_modules(void) {
    struct {
        const char *env;
        char *list;
    } lists[] = {{"KELVANE_MODULE_VIDEO_DECODE", kv_video_module_decode},
                 {"KELVANE_MODULE_VIDEO_DISPLAY", kv_video_module_display},
                 {"KELVANE_MODULE_AUDIO_DECODE", kv_audio_module_decode},
                 {"KELVANE_MODULE_AUDIO_PLAYBACK", kv_audio_module_playback}};
    for (auto &l : lists)
        if (const char *v = getenv(l.env)) snprintf(l.list, 256, "%s", v);
}

// ---- threads ------------------------------------------------------------------------------------

extern "C" void video_decode_thread(void *) {
    while (ks->dont_stop.load()) {
        if (!streaming()) {
            idle_wait(kIdleMs);
            continue;
        }
        int r = MODULE_NO_DATA;
        threading_lock_thread(&ks->viddec_thread);
        if (video_decode_api_t *d = ks->vid_decode_api.load()) r = d->put(&ks->vid_decode);
        threading_unlock_thread(&ks->viddec_thread);
        if (r == 0) {
            kv_trace_stamp(KV_TRACE_DECODED,
                           cb_get_least_recent_tstamp(&ks->vid_decode.encoded_frames));
            ks->vid_display_wake.signal();
        }
        // The idle bound; the next released frame ends the wait at once.
        if (r == MODULE_NO_DATA) ks->vid_decode_wake.wait(kVideoNoDataMs);
    }
}

extern "C" void video_display_thread(void *) {
    while (ks->dont_stop.load()) {
        int r = MODULE_NO_DATA;
        threading_lock_thread(&ks->viddisp_thread);
        if (video_display_api_t *d = ks->vid_display_api.load()) r = d->put(&ks->vid_display);
        threading_unlock_thread(&ks->viddisp_thread);
        if (r == 0)
            kv_trace_stamp(KV_TRACE_DISPLAYED,
                           cb_get_least_recent_tstamp(&ks->vid_decode.raw_frame.cb));
        if (r == 0 && !ks->first_frame_disp.load()) {
            ks->first_frame_disp_tstamp = get_timestamp() - ks->start_streaming_tstamp.load();
            ks->first_frame_disp = 1;
        }
        if (r == MODULE_NO_DATA) {
            if (streaming())
                ks->vid_display_wake.wait(kVideoNoDataMs);  // idle bound; a decode ends it
            else
                idle_wait(kIdleMs);
        }
    }
}

extern "C" void audio_decode_thread(void *) {
    while (ks->dont_stop.load()) {
        if (!streaming() || !kc_audio_on() || !ks->aud_decode_inited.load()) {
            idle_wait(kIdleMs);
            continue;
        }
        int r = MODULE_NO_DATA;
        threading_lock_thread(&ks->auddec_thread);
        if (audio_decode_api_t *d = ks->aud_decode_api.load()) r = d->put(&ks->aud_decode);
        threading_unlock_thread(&ks->auddec_thread);
        if (r == 0) ks->aud_play_wake.signal();
        // The idle bound; the next released sound ends the wait at once.
        if (r == MODULE_NO_DATA) ks->aud_decode_wake.wait(kAudioNoDataMs);
    }
}

extern "C" void audio_playback_thread(void *) {
    while (ks->dont_stop.load()) {
        const StreamingState_t seen = ks->streaming_state.load();
        if (seen == STREAMING_STATE_STREAMING && kc_audio_on()) {
            int r = MODULE_NO_DATA;
            threading_lock_thread(&ks->audplay_thread);
            if (audio_playback_api_t *p = ks->aud_playback_api.load())
                r = p->put(&ks->aud_playback);
            threading_unlock_thread(&ks->audplay_thread);
            // The idle bound; the next decoded sound ends the wait at once.
            if (r == MODULE_NO_DATA) ks->aud_play_wake.wait(kAudioNoDataMs);
        } else {
            idle_wait(kIdleMs);
        }
        const StreamingState_t now = ks->streaming_state.load();
        if (now != seen && kc_audio_on() && now != STREAMING_STATE_STREAMING)
            kc_playback_pause("1");
    }
}

// ---- jitter-buffer callbacks (maintenance threads, buffer lock held) ----------------------------

extern "C" void video_frame_ready(JB_t *jb, JB_frame_t *frame) {
    const uint32_t n = ++g_video_frames_written;
    if (n % kFrameLogEvery == 0) {
        CircularBuffer_t *vr = &ks->vid_decode.encoded_frames;
        CircularBuffer_t *ar = &ks->aud_decode.encoded_frames;
        klog_generic(
            ks->logger, KLOG_LEVEL_DEBUG, "[BUF] Video JB: [F: %02d][PTS: %4.2f s][VCB: %02d]",
            ks->jb_vid.num_frames.load(), ks->jb_vid.last_released_capture_tstamp.load() / 1000.0,
            __atomic_load_n(&vr->end, __ATOMIC_RELAXED) -
                __atomic_load_n(&vr->start, __ATOMIC_RELAXED));
        klog_generic(
            ks->logger, KLOG_LEVEL_DEBUG, "[BUF] Audio JB: [F: %02d][PTS: %4.2f s][ACB: %02d]",
            ks->jb_aud.num_frames.load(), ks->jb_aud.last_released_capture_tstamp.load() / 1000.0,
            __atomic_load_n(&ar->end, __ATOMIC_RELAXED) -
                __atomic_load_n(&ar->start, __ATOMIC_RELAXED));
        klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[BUF] A/V SYNC: [VPTS-APTS: %2.2f]",
                     (static_cast<double>(jb->last_released_capture_tstamp.load()) -
                      ks->jb_aud.last_released_capture_tstamp.load()) /
                         1000.0);
    }
    const uint32_t size = frame->total_frame_size;
    kv_trace_stamp(KV_TRACE_RELEASED, frame->capture_tstamp);
    if (write_frame(jb, frame, &ks->vid_decode.encoded_frames,
                    "[BUF] Video CB is full, so we must drop this.\n", g_video_full_lines))
        ks->feedback_stats.total_frame_size += size;
    ks->vid_decode_wake.signal();
}

extern "C" void audio_frame_ready(JB_t *jb, JB_frame_t *frame) {
    write_frame(jb, frame, &ks->aud_decode.encoded_frames,
                "[BUF] Audio CB is full, so we must drop this.\n", g_audio_full_lines);
    ks->aud_decode_wake.signal();
}

extern "C" int video_decode_frame_ready(VideoDecode_depr_t *) {
    if (kc_audio_on()) {
        kc_playback_pause("0");
        ks->first_audio_frame_playback = 1;
    }
    threading_lock_thread(&ks->viddisp_thread);
    if (video_display_api_t *d = ks->vid_display_api.load())
        d->set_param(&ks->vid_display, "dismiss", "");
    threading_unlock_thread(&ks->viddisp_thread);
    return 0;
}

extern "C" void buffering_notification(int action) {
    if (action == 1)
        klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[BUF] Streaming paused due to buffering.");
    else if (action == 0)
        klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[BUF] Buffering complete, streaming resumed.");
}

extern "C" void audio_pause(int flag) {
    if (!kc_audio_on()) return;
    if (flag == 1)
        kc_playback_pause("1");
    else if (flag == 0)
        kc_playback_pause("0");
}

// ---- ring flushes: each ring is drained under the lock of the thread that reads it -------------

extern "C" void flush_audio_circular_buffers(void) {
    threading_lock_thread(&ks->auddec_thread);
    drain(&ks->aud_decode.encoded_frames);
    threading_unlock_thread(&ks->auddec_thread);
    threading_lock_thread(&ks->audplay_thread);
    drain(&ks->aud_decode.raw_frame.cb);
    threading_unlock_thread(&ks->audplay_thread);
}

extern "C" void flush_video_circular_buffers(void) {
    threading_lock_thread(&ks->viddec_thread);
    drain(&ks->vid_decode.encoded_frames);
    threading_unlock_thread(&ks->viddec_thread);
    threading_lock_thread(&ks->viddisp_thread);
    drain(&ks->vid_decode.raw_frame.cb);
    threading_unlock_thread(&ks->viddisp_thread);
}

extern "C" void flush_circular_buffers(void) {
    if (kc_audio_on() && ks->aud_decode_inited.load()) {
        klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[STA] Flushing audio CBs");
        flush_audio_circular_buffers();
    }
    klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[STA] Flushing video CBs");
    if (ks->vid_decode_inited.load()) flush_video_circular_buffers();
}

// ---- display ------------------------------------------------------------------------------------

extern "C" void show_stream(void) {
    if (video_display_api_t *d = ks->vid_display_api.load()) d->show(&ks->vid_display);
}

extern "C" void hide_stream(void) {
    if (video_display_api_t *d = ks->vid_display_api.load()) d->hide(&ks->vid_display);
    threading_lock_thread(&ks->viddec_thread);
    if (video_decode_api_t *d = ks->vid_decode_api.load())
        d->set_param(&ks->vid_decode, "flush", "");
    threading_unlock_thread(&ks->viddec_thread);
    threading_lock_thread(&ks->viddisp_thread);
    if (video_display_api_t *d = ks->vid_display_api.load())
        d->set_param(&ks->vid_display, "clear_bg", "");
    threading_unlock_thread(&ks->viddisp_thread);
}
