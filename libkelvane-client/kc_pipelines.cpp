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
// How soon a module that answered 2 with input waiting ("not yet": a player waiting for the
// element's due time) is asked again.
constexpr int kVideoNoDataMs = 10;
constexpr int kAudioNoDataMs = 5;
constexpr int kFrameLogEvery = 200;

// Decode rings made by the stand-ins hold one encoded frame per slot; see video_frame_ready.
std::atomic<uint32_t> g_video_frames_written{0};

// A streamer that sends more frames than the decoder takes fills its ring on every release.
KlogBudget g_video_full_lines{"Video CB is full, so we must drop this.", "[BUF]"};
KlogBudget g_audio_full_lines{"Audio CB is full, so we must drop this.", "[BUF]"};

bool streaming() {
    return ks->streaming_state.load() == STREAMING_STATE_STREAMING;
}

// The wait after a put that answered 2; `input` is the ring the module reads, which the stage that
// feeds it fills without this stage's lock (a ring takes one writer and one reader). With it
// empty, only that stage can give the module work, and it signals every time, as does every stop
// and change of state (kc_wake_outputs).
void wait_for_work(kv::Waker &wake, const CircularBuffer_t *input, int not_yet_ms) {
    wake.wait(cb_is_empty(input) ? kv::kWakeIdleMs : not_yet_ms);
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

// Empties a ring with the lock of the stage that reads it held.
template <typename Stage>
void drain([[maybe_unused]] Stage &reader, CircularBuffer_t *ring) KV_REQUIRES(reader.lock) {
    cb_reset(ring);
    cb_drain(ring);
}

}  // namespace

// Without the stage's lock: a player takes pause beside its put.
void kc_playback_pause(const char *value) {
    audio_playback_api_t *p = ks->audio_playback_stage.api.load();
    if (p && p->set_param) p->set_param(&ks->audio_playback_stage.record, "pause", value);
}

// ---- building -----------------------------------------------------------------------------------

const kv::StageTexts kc_video_decode_texts = {"[STA] Video decode module init failed!", nullptr,
                                              "[STA] Video decoder init failed!",
                                              "[STA] Failed to cleanup video decode!"};
// The display's init failure is printed, not logged, as the system has always done for it.
const kv::StageTexts kc_video_display_texts = {"[STA] Video display module init failed!", nullptr,
                                               nullptr,
                                               "[STA] Failed to cleanup video display module!"};
const kv::StageTexts kc_audio_decode_texts = {"[STA] Audio decode module init failed!", nullptr,
                                              "[STA] Audio decode init failed!",
                                              "[STA] Failed to cleanup audio decode module!"};
const kv::StageTexts kc_audio_playback_texts = {"[STA] Audio playback module init failed!", nullptr,
                                                "[STA] Audio playback init failed!",
                                                "[STA] Failed to cleanup audio playback module!"};

namespace {

// Loads and inits one stage's module; its table, or null with the stage left for the undo.
// `init` is given the table and the stage's record.
template <typename Stage, typename Init>
auto start_stage(Stage &stage, const kv::StageTexts &texts, char *path, const char *list,
                 Init init) {
    auto *api = stage.load(ks->logger, texts, path, list, list);
    if (!api) return api;
    // Before the stage is published or its thread started: no other thread has the record.
    return stage.init(ks->logger, texts, [&](auto *table) KV_NO_THREAD_SAFETY_ANALYSIS {
        return init(table, stage.rec());
    });
}

// Ends the threads of a pipeline's two stages: the stop flag is lowered for them alone (each
// pipeline is built before the next one's threads start), and raised again.
template <typename First, typename Second>
void stop_threads(First &first, Second &second) {
    if (!first.thread.thread_id && !second.thread.thread_id) return;
    ks->dont_stop = 0;
    kc_wake_outputs();
    first.stop();
    second.stop();
    ks->dont_stop = 1;
}

// Undoes what a failed audio build made, newest first: its threads end, a module whose init
// succeeded is cleaned up and every module loaded is unloaded, so that a failed start-up leaves
// no library mapped and the next one starts from empty records. Cleanup cannot do it: it skips
// audio once audio is off.
void undo_audio_pipeline() {
    stop_threads(ks->audio_playback_stage, ks->audio_decode_stage);
    jb_cleanup(&ks->jb_aud);
    ks->audio_playback_stage.retire(ks->logger, kc_audio_playback_texts);
    ks->audio_decode_stage.retire(ks->logger, kc_audio_decode_texts);
    ks->aud_decode_inited = 0;
}

}  // namespace

extern "C" int kc_init_audio_pipeline(char *modules_path) {
    audio_decode_api_t *dec = start_stage(
        ks->audio_decode_stage, kc_audio_decode_texts, modules_path, kv_audio_module_decode,
        [](audio_decode_api_t *api, AudioDecode_depr_t *rec) { return api->init(rec); });
    if (!dec) {
        undo_audio_pipeline();
        return 1;
    }
    ks->audio_decode_stage.publish(dec);
    ks->aud_decode_inited = 1;
    audio_playback_api_t *play = start_stage(
        ks->audio_playback_stage, kc_audio_playback_texts, modules_path, kv_audio_module_playback,
        [](audio_playback_api_t *api, AudioPlayback_depr_t *rec) {
            return api->init(rec, &ks->audio_decode_stage.record.raw_frame);
        });
    if (!play) {
        undo_audio_pipeline();
        return 1;
    }
    ks->audio_playback_stage.publish(play);
    ks->jb_aud_callbacks =
        JB_callbacks_t{audio_frame_ready, nullptr, nullptr, flush_circular_buffers};
    jb_init(&ks->jb_aud, ks->logger, &ks->jb_aud_callbacks, JITTERBUFFER_AUDIO, nullptr);
    jb_set_frame_timeout(&ks->jb_aud, KC_AUDIO_JB_TIMEOUT);
    {
        kv::ScopedLock<kv::Mutex> guard(ks->audio_playback_stage.lock);
        play->set_sync_callback(ks->audio_playback_stage.rec(), kelvane_client_sync);
    }
    // The caller turns audio off when this fails, and cleanup then leaves audio alone: undone
    // here.
    if (ks->audio_decode_stage.start(audio_decode_thread, nullptr) ||
        ks->audio_playback_stage.start(audio_playback_thread, nullptr)) {
        undo_audio_pipeline();
        return 1;
    }
    ks->jb_dumpable = ks->jb_dumpable.load() | KC_CAPS_AUDIO;
    return 0;
}

// A failed video build is undone by the caller's do_kc_video_cleanup.
extern "C" int kc_init_video_pipeline(char *modules_path) {
    video_decode_api_t *dec = start_stage(
        ks->video_decode_stage, kc_video_decode_texts, modules_path, kv_video_module_decode,
        [](video_decode_api_t *api, VideoDecode_depr_t *rec) { return api->init(rec); });
    if (!dec) return 1;
    ks->video_decode_stage.publish(dec);
    ks->vid_decode_inited = 1;
    video_display_api_t *disp = start_stage(
        ks->video_display_stage, kc_video_display_texts, modules_path, kv_video_module_display,
        [](video_display_api_t *api, VideoDisplay_depr_t *rec) {
            return api->init(rec, &ks->video_decode_stage.record.raw_frame);
        });
    if (!disp) {
        if (ks->video_display_stage.module.loaded) printf("video display init failed!\n");
        return 1;
    }
    ks->video_display_stage.publish(disp);
    {
        kv::ScopedLock<kv::Mutex> guard(ks->video_decode_stage.lock);
        dec->set_callback(ks->video_decode_stage.rec(), video_decode_frame_ready);
    }
    ks->jb_vid_callbacks =
        JB_callbacks_t{video_frame_ready, nullptr, video_jb_stats, flush_circular_buffers};
    jb_init(&ks->jb_vid, ks->logger, &ks->jb_vid_callbacks, JITTERBUFFER_VIDEO,
            kc_audio_on() ? ks->jb_aud.sync : nullptr);
    const char *env = getenv("KELVANE_JB_TIMEOUT");
    const int timeout = env ? atoi(env) : KC_DEFAULT_JB_TIMEOUT;
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[BUF] Jitterbuffer frame [timeout: %d]", timeout);
    jb_set_frame_timeout(&ks->jb_vid, timeout);
    ks->jb_dumpable = ks->jb_dumpable.load() | KC_CAPS_VIDEO;
    if (ks->video_decode_stage.start(video_decode_thread, nullptr) ||
        ks->video_display_stage.start(video_display_thread, nullptr))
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

extern "C" void kc_wake_outputs(void) {
    ks->idle.wake_all();
    ks->vid_decode_wake.signal();
    ks->vid_display_wake.signal();
    ks->aud_decode_wake.signal();
    ks->aud_play_wake.signal();
}

// ---- threads ------------------------------------------------------------------------------------

// Each thread takes an idle ticket before it looks at the state, so that a change made between
// the look and the wait ends the wait.

extern "C" void video_decode_thread(void *) {
    while (ks->dont_stop.load()) {
        const uint32_t idle = ks->idle.ticket();
        if (!streaming()) {
            ks->idle.wait(idle, kIdleMs);
            continue;
        }
        int r = MODULE_NO_DATA;
        {
            kv::ScopedLock<kv::Mutex> guard(ks->video_decode_stage.lock);
            if (video_decode_api_t *d = ks->video_decode_stage.api.load())
                r = d->put(ks->video_decode_stage.rec());
        }
        if (r == 0) {
            kv_trace_stamp(KV_TRACE_DECODED, cb_get_least_recent_tstamp(
                                                 &ks->video_decode_stage.record.encoded_frames));
            ks->vid_display_wake.signal();
        }
        // The next released frame ends the wait at once.
        if (r == MODULE_NO_DATA)
            wait_for_work(ks->vid_decode_wake, &ks->video_decode_stage.record.encoded_frames,
                          kVideoNoDataMs);
    }
}

extern "C" void video_display_thread(void *) {
    while (ks->dont_stop.load()) {
        const uint32_t idle = ks->idle.ticket();
        int r = MODULE_NO_DATA;
        {
            kv::ScopedLock<kv::Mutex> guard(ks->video_display_stage.lock);
            if (video_display_api_t *d = ks->video_display_stage.api.load())
                r = d->put(ks->video_display_stage.rec());
        }
        if (r == 0)
            kv_trace_stamp(KV_TRACE_DISPLAYED,
                           cb_get_least_recent_tstamp(&ks->video_decode_stage.record.raw_frame.cb));
        if (r == 0 && !ks->first_frame_disp.load()) {
            ks->first_frame_disp_tstamp = get_timestamp() - ks->start_streaming_tstamp.load();
            ks->first_frame_disp = 1;
        }
        if (r == MODULE_NO_DATA) {
            if (streaming())  // the next decoded picture ends the wait at once
                wait_for_work(ks->vid_display_wake, &ks->video_decode_stage.record.raw_frame.cb,
                              kVideoNoDataMs);
            else
                ks->idle.wait(idle, kIdleMs);
        }
    }
}

extern "C" void audio_decode_thread(void *) {
    while (ks->dont_stop.load()) {
        const uint32_t idle = ks->idle.ticket();
        if (!streaming() || !kc_audio_on() || !ks->aud_decode_inited.load()) {
            ks->idle.wait(idle, kIdleMs);
            continue;
        }
        int r = MODULE_NO_DATA;
        {
            kv::ScopedLock<kv::Mutex> guard(ks->audio_decode_stage.lock);
            if (audio_decode_api_t *d = ks->audio_decode_stage.api.load())
                r = d->put(ks->audio_decode_stage.rec());
        }
        if (r == 0) ks->aud_play_wake.signal();
        // The next released sound ends the wait at once.
        if (r == MODULE_NO_DATA)
            wait_for_work(ks->aud_decode_wake, &ks->audio_decode_stage.record.encoded_frames,
                          kAudioNoDataMs);
    }
}

extern "C" void audio_playback_thread(void *) {
    while (ks->dont_stop.load()) {
        const uint32_t idle = ks->idle.ticket();
        const StreamingState_t seen = ks->streaming_state.load();
        if (seen == STREAMING_STATE_STREAMING && kc_audio_on()) {
            int r = MODULE_NO_DATA;
            {
                kv::ScopedLock<kv::Mutex> guard(ks->audio_playback_stage.lock);
                if (audio_playback_api_t *p = ks->audio_playback_stage.api.load())
                    r = p->put(ks->audio_playback_stage.rec());
            }
            // The next decoded sound ends the wait at once.
            if (r == MODULE_NO_DATA)
                wait_for_work(ks->aud_play_wake, &ks->audio_decode_stage.record.raw_frame.cb,
                              kAudioNoDataMs);
        } else {
            ks->idle.wait(idle, kIdleMs);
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
        CircularBuffer_t *vr = &ks->video_decode_stage.record.encoded_frames;
        CircularBuffer_t *ar = &ks->audio_decode_stage.record.encoded_frames;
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
    if (write_frame(jb, frame, &ks->video_decode_stage.record.encoded_frames,
                    "[BUF] Video CB is full, so we must drop this.\n", g_video_full_lines))
        ks->feedback_stats.total_frame_size += size;
    ks->vid_decode_wake.signal();
}

extern "C" void audio_frame_ready(JB_t *jb, JB_frame_t *frame) {
    write_frame(jb, frame, &ks->audio_decode_stage.record.encoded_frames,
                "[BUF] Audio CB is full, so we must drop this.\n", g_audio_full_lines);
    ks->aud_decode_wake.signal();
}

extern "C" int video_decode_frame_ready(VideoDecode_depr_t *) {
    if (kc_audio_on()) {
        kc_playback_pause("0");
        ks->first_audio_frame_playback = 1;
    }
    {
        kv::ScopedLock<kv::Mutex> guard(ks->video_display_stage.lock);
        if (video_display_api_t *d = ks->video_display_stage.api.load())
            d->set_param(ks->video_display_stage.rec(), "dismiss", "");
    }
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
    {
        kv::ScopedLock<kv::Mutex> guard(ks->audio_decode_stage.lock);
        drain(ks->audio_decode_stage, &ks->audio_decode_stage.record.encoded_frames);
    }
    {
        kv::ScopedLock<kv::Mutex> guard(ks->audio_playback_stage.lock);
        drain(ks->audio_playback_stage, &ks->audio_decode_stage.record.raw_frame.cb);
    }
}

extern "C" void flush_video_circular_buffers(void) {
    {
        kv::ScopedLock<kv::Mutex> guard(ks->video_decode_stage.lock);
        drain(ks->video_decode_stage, &ks->video_decode_stage.record.encoded_frames);
    }
    {
        kv::ScopedLock<kv::Mutex> guard(ks->video_display_stage.lock);
        drain(ks->video_display_stage, &ks->video_decode_stage.record.raw_frame.cb);
    }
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

// show and hide go without the stage's lock: a display module takes them beside its put.

extern "C" void show_stream(void) {
    if (video_display_api_t *d = ks->video_display_stage.api.load())
        d->show(&ks->video_display_stage.record);
}

extern "C" void hide_stream(void) {
    if (video_display_api_t *d = ks->video_display_stage.api.load())
        d->hide(&ks->video_display_stage.record);
    {
        kv::ScopedLock<kv::Mutex> guard(ks->video_decode_stage.lock);
        if (video_decode_api_t *d = ks->video_decode_stage.api.load())
            d->set_param(ks->video_decode_stage.rec(), "flush", "");
    }
    {
        kv::ScopedLock<kv::Mutex> guard(ks->video_display_stage.lock);
        if (video_display_api_t *d = ks->video_display_stage.api.load())
            d->set_param(ks->video_display_stage.rec(), "clear_bg", "");
    }
}
