// Video and audio pipelines: module loading, the capture and encoder threads, the audio switch,
// display changes and tear-down.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "ks_record.h"
#include "utils/trace.h"

static bool streaming() {
    return ks->streaming_state.load() == STREAMING_STATE_STREAMING;
}

void ks_set_module_name(std::string *slot, Module_depr_t *module) {
    kv::ScopedLock guard(ks->info_lock);
    const char *name = module && module->loaded ? module_depr_get_name(module) : nullptr;
    slot->assign(name ? name : "");
}

// ---- video --------------------------------------------------------------------------------------

static void request_keyframe(int bits) {
    ks->keyframe_wanted.fetch_or(bits);
    ks->vid_encode_wake.signal();
}

void ks_request_keyframe() {
    request_keyframe(KS_KEYFRAME_ASKED);
}

void ks_request_fresh_keyframe() {
    request_keyframe(KS_KEYFRAME_ASKED | KS_KEYFRAME_FRESH);
}

void ks_keep_frame_sizes() {
    // The capture image is the encoder's input, rebuilt only with both video locks held
    // (do_capture_notify): the encoder lock is enough to read its size.
    const Image_t_new *image = &ks->video_capture_stage.record.raw_frame;
    kv::ScopedLock guard(ks->sizes_lock);
    ks->frame_sizes.width = image->width;
    ks->frame_sizes.height = image->height;
    ks->frame_sizes.enc_width = ks->video_encode_stage.record.encoded_nal.width;
    ks->frame_sizes.enc_height = ks->video_encode_stage.record.encoded_nal.height;
}

// Called with encoder_lock held, before a frame: requests that came close together in one
// stream get one key frame, so that a peer cannot make every frame of a co-receiver's one. A
// fresh request (the host's, never a peer's) is not held back: the key frame before it is of
// no use to those who asked.
static void apply_keyframe_request(video_encode_api_t *api)
    KV_REQUIRES(ks->video_encode_stage.lock) {
    const int wanted = ks->keyframe_wanted.load();
    if (!wanted) return;
    const uint32_t now = get_timestamp();
    const uint32_t stream = ks->streams_begun.load();
    if (!(wanted & KS_KEYFRAME_FRESH) && ks->keyframe_last != 0 && ks->keyframe_stream == stream &&
        now - ks->keyframe_last < KS_KEYFRAME_INTERVAL_MS)
        return;
    ks->keyframe_wanted.store(0);
    ks->keyframe_last = now;
    ks->keyframe_stream = stream;
    if (api->request_keyframe) api->request_keyframe(ks->video_encode_stage.rec());
    // Ahead of the frame this put encodes, whatever the module answered: a module that cannot
    // make a key frame does not keep the waiting receivers from the stream for good.
    ks_queue_key_mark();
}

// The ring reset asked for at the end of a stream, made by whichever video thread comes first,
// with no lock held on entry.
static void reset_video_ring_if_wanted() {
    if (!ks->vid_ring_reset_wanted.load()) return;
    kv::ScopedLock<kv::RecursiveMutex> cap(ks->video_capture_stage.lock);
    kv::ScopedLock<kv::RecursiveMutex> enc(ks->video_encode_stage.lock);
    if (!ks->vid_ring_reset_wanted.exchange(0)) return;
    ks_drain_ring(ks->video_capture_stage, ks->video_encode_stage);
    ks->vid_last_capture_ts.store(0);
    ks->vid_cap_max_occupancy.store(0);
}

extern "C" void video_capture_thread(void *user) {
    (void)user;
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Video capture thread created!");
    video_capture_api_t *api = ks->video_capture_stage.api.load();
    if (api && api->set_notify) api->set_notify(do_capture_notify);

    while (!ks->server_terminating.load() && !ks->video_shutdown.load()) {
        const uint32_t idle = ks->idle.ticket();
        if (!streaming()) {
            ks->idle.wait(idle, 1000);
            continue;
        }
        reset_video_ring_if_wanted();
        const uint32_t start = get_timestamp();
        int r;
        {
            kv::ScopedLock<kv::RecursiveMutex> guard(ks->video_capture_stage.lock);
            r = api->get(ks->video_capture_stage.rec());
            ks->vid_last_capture_ts.store(
                cb_get_most_recent_tstamp(&ks->video_capture_stage.record.raw_frame.cb));
            ks->vid_cap_max_occupancy.store(
                (uint32_t)cb_get_max_occupancy(&ks->video_capture_stage.record.raw_frame.cb));
        }
        ks->vid_encode_wake.signal();
        // A failed get (1) or a full ring (2) keeps the frame pace like a captured frame: only
        // 5 stops the thread.
        if (r == MODULE_STOP) break;
        // Sleep only the rest of the period; a get that took the whole period gets no sleep.
        const uint32_t delay = (uint32_t)ks->video_fps_delay.load();
        const uint32_t wait = delay - (get_timestamp() - start);
        if (wait > 0 && wait <= delay) sleep_ms((int)wait);
        kv::ScopedLock guard(ks->metrics_lock);
        benchmark_update_complex(&ks->video_capture, (long)(get_timestamp() - start), ks->logger,
                                 "video capture");
    }
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Video capture loop done!");
}

extern "C" void video_encoder_thread(void *user) {
    (void)user;
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Video encoder thread created");
    while (!ks->server_terminating.load() && !ks->video_shutdown.load()) {
        const uint32_t idle = ks->idle.ticket();
        if (!streaming()) {
            ks->idle.wait(idle, 1000);
            continue;
        }
        reset_video_ring_if_wanted();
        const uint32_t start = get_timestamp();
        const int64_t start_us = kv_trace_now_us();
        int r;
        {
            kv::ScopedLock<kv::RecursiveMutex> guard(ks->video_encode_stage.lock);
            video_encode_api_t *api = ks->video_encode_stage.api.load();
            apply_keyframe_request(api);
            r = api->put(ks->video_encode_stage.rec(), &ks->video_capture_stage.record.raw_frame);
            ks_keep_frame_sizes();
            if (r == 0)
                kv_trace_stamp_at(KV_TRACE_ENCODE_TAKEN,
                                  ks->video_encode_stage.record.encoded_nal.tstamp, start_us);
        }
        if (r == MODULE_NO_DATA) {
            // Waited with the lock released: a waiting setter or display change gets its turn
            // (the lock is not fair, and taking it straight back would starve them). Only the
            // capture thread's next frame or a stop gives it work, and each ends the wait at once.
            ks->vid_encode_wake.wait(kv::kWakeIdleMs);
            continue;
        }
        // The adaptation reads copies: the capture thread keeps updating its metrics.
        FPSMetrics_t capture_copy, encode_copy;
        {
            kv::ScopedLock guard(ks->metrics_lock);
            benchmark_update_complex(&ks->video_encode, (long)(get_timestamp() - start), ks->logger,
                                     "video encode");
            capture_copy = ks->video_capture;
            encode_copy = ks->video_encode;
        }
        VideoPipelineFeedback_t feedback = {&capture_copy, &encode_copy};
        if (IMManager_t *imm = ks->intelligent_mode.load()) {
            im_push_feedback(imm, IM_INPUT_VIDEO_PIPELINE_FEEDBACK, &feedback);
        }
    }
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Video encode loop done!");
}

// A stage's module loaded and inited: its table, or null with the stage left for the pipeline's
// stop to undo. A table without the stage's `work` call is not inited. `init` is given the
// table and the stage's record.
template <typename Stage, typename Api, typename Work, typename Init>
static Api *start_stage(Stage &stage, const kv::StageTexts &texts, char *path, const char *list,
                        const char *shown_list, Work Api::*work, Init init) {
    Api *api = stage.load(ks->logger, texts, path, list, shown_list);
    if (!api || !(api->*work)) return nullptr;
    // Before the stage is published or its thread started: no other thread has the record.
    return stage.init(ks->logger, texts, [&](Api *table) KV_NO_THREAD_SAFETY_ANALYSIS {
        return init(table, stage.rec());
    });
}

// The way back of one plug-in stage whose thread has ended: its table withdrawn, its name taken
// off the dumps, the module cleaned up where its init succeeded and unloaded.
template <typename Stage>
static void retire_stage(Stage &stage, const kv::StageTexts &texts, std::string *name) {
    stage.unpublish();
    ks_set_module_name(name, nullptr);
    stage.unload(ks->logger, texts);
}

static const kv::StageTexts kVideoCaptureTexts = {
    "[STA] Video capture modules load failed [modules_name: %s][module_path: %s]",
    "[STA] Loaded video capture module [name: %s]",
    "[STA] Video capture module init failed [module_name: %s]",
    "[STA] Failed to cleanup video capture!",
};

static const kv::StageTexts kVideoEncodeTexts = {
    "[STA] Video encode modules load failed [modules_name: %s][module_path: %s]",
    "[STA] Loaded video encode module [name: %s]",
    "[STA] Video encode module init failed [module_name: %s]",
    "[STA] Failed to cleanup video encode!",
};

// Ends the threads of a (possibly half-built) video pipeline and unloads its modules.
static void stop_video_pipeline() KV_REQUIRES(ks->lifecycle_lock) {
    // A capture module that waits for the desktop in its init (a display change on the capture
    // thread) gives up, so the join below ends.
    __atomic_store_n(&ks->video_capture_stage.record.stopping, 1, __ATOMIC_RELEASE);
    ks->video_shutdown.store(1);
    ks_wake_idle();
    ks->video_capture_stage.stop();
    ks->video_encode_stage.stop();

    // Tables are withdrawn under the stages' locks, so no setter, getter or display change can
    // reach a module that is going away; the modules' own cleanup runs without our locks (a
    // capture module's cleanup may wait for its own thread, which may wait for capture_lock).
    retire_stage(ks->video_encode_stage, kVideoEncodeTexts, &ks->vid_encode_name);
    retire_stage(ks->video_capture_stage, kVideoCaptureTexts, &ks->vid_capture_name);
    ks->vid_last_capture_ts.store(0);
}

extern "C" int ks_init_video_pipeline(char *modules_path) {
    kv::ScopedLock life(ks->lifecycle_lock);
    // Whatever an earlier failed start-up left goes first.
    stop_video_pipeline();
    ks->video_shutdown.store(0);
    // Cleared before cleanup_pending is read: a cleanup asked for meanwhile is not lost.
    __atomic_store_n(&ks->video_capture_stage.record.stopping, 0, __ATOMIC_SEQ_CST);
    if (ks->cleanup_pending.load())
        __atomic_store_n(&ks->video_capture_stage.record.stopping, 1, __ATOMIC_SEQ_CST);
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Initialize the video pipeline");

    video_capture_api_t *cap = start_stage(
        ks->video_capture_stage, kVideoCaptureTexts, modules_path, kv_video_modules_capture,
        kv_video_modules_capture, &video_capture_api_t::get,
        [](video_capture_api_t *api, VideoCapture_depr_t *rec) { return api->init(rec); });
    if (!cap) {
        stop_video_pipeline();
        return 1;
    }
    ks->video_capture_stage.publish(cap);
    ks_set_module_name(&ks->vid_capture_name, &ks->video_capture_stage.module);

    video_encode_api_t *enc =
        start_stage(ks->video_encode_stage, kVideoEncodeTexts, modules_path,
                    kv_video_modules_encode, kv_video_modules_encode, &video_encode_api_t::put,
                    [](video_encode_api_t *api, VideoEncode_depr_t *rec) {
                        return api->init(rec, &ks->video_capture_stage.record.raw_frame, ks);
                    });
    if (!enc) {
        stop_video_pipeline();
        return 1;
    }
    ks->video_encode_stage.publish(enc);
    {
        kv::ScopedLock<kv::RecursiveMutex> guard(ks->video_encode_stage.lock);
        if (enc->set_callback) enc->set_callback(ks->video_encode_stage.rec(), send_video_nal);
        ks_keep_frame_sizes();
    }
    ks_set_module_name(&ks->vid_encode_name, &ks->video_encode_stage.module);

    if (ks->video_capture_stage.start(video_capture_thread, ks) != 0 ||
        ks->video_encode_stage.start(video_encoder_thread, ks) != 0) {
        stop_video_pipeline();
        return 1;
    }
    return 0;
}

extern "C" int do_ks_video_cleanup(void) {
    kv::ScopedLock life(ks->lifecycle_lock);
    if (!(ks_get_caps() & KS_CAPS_VIDEO) && !ks->video_capture_stage.module.loaded &&
        !ks->video_encode_stage.module.loaded && !ks->video_capture_stage.thread.thread_id) {
        return 0;
    }
    stop_video_pipeline();
    return 0;
}

extern "C" int do_capture_notify(uint8_t flag) {
    if (!ks->video_capture_stage.api.load() || !ks->video_encode_stage.api.load()) return 1;
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Capture notify [flag: %d]", flag);
    if (flag != CAPTURE_NOTIFY_REINIT) return 0;
    if (!ks->video_encode_stage.running.load()) return 1;
    // A pipeline being torn down is not rebuilt: the capture reports its lost desktop as the
    // stop cuts its wait on the desktop, and a rebuild would wait on that desktop again.
    if (ks->video_shutdown.load() || ks->server_terminating.load()) return 1;
    kv::ScopedLock<kv::RecursiveMutex> cap_guard(ks->video_capture_stage.lock);
    kv::ScopedLock<kv::RecursiveMutex> guard(ks->video_encode_stage.lock);
    // Looked at again under the locks: a cleanup may have begun meanwhile.
    video_capture_api_t *cap = ks->video_capture_stage.api.load();
    video_encode_api_t *enc = ks->video_encode_stage.api.load();
    if (!cap || !enc || !ks->video_encode_stage.running.load()) return 1;
    // Their answers are not looked at, and the NAL callback is not given again: the encode
    // modules keep it across cleanup and init.
    if (enc->cleanup) enc->cleanup(ks->video_encode_stage.rec());
    if (cap->reinit) cap->reinit(ks->video_capture_stage.rec());
    enc->init(ks->video_encode_stage.rec(), &ks->video_capture_stage.record.raw_frame, nullptr);
    ks_keep_frame_sizes();
    return 0;
}

// ---- audio --------------------------------------------------------------------------------------

static void set_mute(const char *value) {
    kv::ScopedLock<kv::Mutex> guard(ks->audio_capture_stage.lock);
    audio_capture_api_t *api = ks->audio_capture_stage.api.load();
    if (api && api->set_param)
        api->set_param(ks->audio_capture_stage.rec(), "mute_speakers", value);
}

extern "C" void audio_capture_thread(void *user) {
    (void)user;
    StreamingState_t seen = ks->aud_start_state.load();
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Audio capture thread created!");
    audio_capture_api_t *api = ks->audio_capture_stage.api.load();
    while (!ks->server_terminating.load() && !ks->audio_shutdown.load()) {
        const uint32_t idle = ks->idle.ticket();
        if (streaming() && (ks_get_caps() & KS_CAPS_AUDIO)) {
            int r;
            {
                kv::ScopedLock<kv::Mutex> guard(ks->audio_capture_stage.lock);
                r = api->get(ks->audio_capture_stage.rec());
                ks->aud_last_capture_ts.store(
                    cb_get_most_recent_tstamp(&ks->audio_capture_stage.record.raw_frame.cb));
            }
            if (r == MODULE_STOP) break;
            if (r != MODULE_NO_DATA) ks->aud_encode_wake.signal();
            // A poll of the sound server, which hands nothing over in this process to wake us.
            if (r == MODULE_NO_DATA) sleep_ms(5);
        } else {
            ks->idle.wait(idle, 1000);
        }
        const StreamingState_t now = ks->streaming_state.load();
        if (now != seen) {
            if (now == STREAMING_STATE_STREAMING) {
                klog_generic(ks->logger, KLOG_LEVEL_INFO,
                             "[STA] Muting sound on the streaming machine!");
                set_mute("1");
            } else if (now == STREAMING_STATE_INIT) {
                klog_generic(ks->logger, KLOG_LEVEL_INFO,
                             "[STA] Un-muting sound on the streaming machine!");
                set_mute("0");
            }
            seen = now;
        }
    }
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Audio capture loop done!");
}

extern "C" void audio_encoder_thread(void *user) {
    (void)user;
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Audio encoder thread created!");
    audio_encode_api_t *api = ks->audio_encode_stage.api.load();
    while (!ks->server_terminating.load() && !ks->audio_shutdown.load()) {
        const uint32_t idle = ks->idle.ticket();
        if (streaming() && (ks_get_caps() & KS_CAPS_AUDIO)) {
            int r;
            {
                kv::ScopedLock<kv::Mutex> guard(ks->audio_encode_stage.lock);
                r = api->put(ks->audio_encode_stage.rec());
            }
            // Only the capture thread's next sound or a stop gives it work, and each ends the
            // wait at once.
            if (r == MODULE_NO_DATA) ks->aud_encode_wake.wait(kv::kWakeIdleMs);
        } else {
            ks->idle.wait(idle, 1000);
        }
    }
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Audio encode loop done!");
}

static const kv::StageTexts kAudioCaptureTexts = {
    "[STA] Audio capture module load failed [module_names: %s][modules_path: %s]!",
    "[STA] Loaded audio capture [module: %s]",
    "[STA] Audio capture init failed [name: %s]!",
    "[STA] Failed to cleanup audio capture module!",
};

static const kv::StageTexts kAudioEncodeTexts = {
    "[STA] Audio encode module load failed [module_names: %s][modules_path: %s]!",
    "[STA] Loaded audio encode [module: %s]",
    "[STA] Audio encode init failed [name: %s]!",
    "[STA] Failed to cleanup audio encode module!",
};

// Ends the audio threads and unloads the audio modules, whatever was built.
static void stop_audio_pipeline() {
    ks->audio_shutdown.store(1);
    ks_wake_idle();
    ks->audio_encode_stage.stop();
    ks->audio_capture_stage.stop();

    retire_stage(ks->audio_encode_stage, kAudioEncodeTexts, &ks->aud_encode_name);
    retire_stage(ks->audio_capture_stage, kAudioCaptureTexts, &ks->aud_capture_name);
    ks->aud_last_capture_ts.store(0);
}

extern "C" int ks_init_audio_pipeline(char *modules_path) {
    kv::ScopedLock life(ks->lifecycle_lock);
    stop_audio_pipeline();

    char list[256];
    size_t n = 0;
    while (n < sizeof(list) - 1 && kv_audio_modules_capture[n] &&
           !isspace((unsigned char)kv_audio_modules_capture[n])) {
        list[n] = kv_audio_modules_capture[n];
        ++n;
    }
    list[n] = '\0';

    audio_capture_api_t *cap = start_stage(
        ks->audio_capture_stage, kAudioCaptureTexts, modules_path, list, kv_audio_modules_capture,
        &audio_capture_api_t::get,
        [](audio_capture_api_t *api, AudioCapture_depr_t *rec) { return api->init(rec); });
    if (!cap) {
        stop_audio_pipeline();
        return 1;
    }
    ks->audio_capture_stage.publish(cap);
    ks_set_module_name(&ks->aud_capture_name, &ks->audio_capture_stage.module);

    // The audio encoder is given its callback before its init.
    audio_encode_api_t *enc =
        start_stage(ks->audio_encode_stage, kAudioEncodeTexts, modules_path,
                    kv_audio_modules_encode, kv_audio_modules_encode, &audio_encode_api_t::put,
                    [](audio_encode_api_t *api, AudioEncode_depr_t *rec) {
                        if (api->set_callback) api->set_callback(rec, send_audio_packet);
                        return api->init(rec, &ks->audio_capture_stage.record.raw_frame);
                    });
    if (!enc) {
        stop_audio_pipeline();
        return 1;
    }
    ks->audio_encode_stage.publish(enc);
    ks_set_module_name(&ks->aud_encode_name, &ks->audio_encode_stage.module);

    ks->audio_shutdown.store(0);
    // Taken here, not when the thread first runs: the caller's own mute (the audio switch) goes
    // by the state as it is now, so the thread must answer any change from it.
    ks->aud_start_state.store(ks->streaming_state.load());
    if (ks->audio_capture_stage.start(audio_capture_thread, ks) != 0 ||
        ks->audio_encode_stage.start(audio_encoder_thread, ks) != 0) {
        stop_audio_pipeline();
        return 1;
    }
    return 0;
}

extern "C" int do_ks_audio_cleanup(void) {
    kv::ScopedLock life(ks->lifecycle_lock);
    ks->audio_shutdown.store(1);
    ks_wake_idle();
    if (!(ks_get_caps() & KS_CAPS_AUDIO) && !ks->audio_capture_stage.module.loaded &&
        !ks->audio_encode_stage.module.loaded && !ks->audio_capture_stage.thread.thread_id) {
        return 0;
    }
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Un-muting sound on the streaming machine!");
    set_mute("0");
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Cleaning up the audio audio pipeline.");
    stop_audio_pipeline();
    return 0;
}

extern "C" int internal_server_set_av_caps(int caps) {
    kv::ScopedLock life(ks->lifecycle_lock);
    if (!ks_is_running()) return KELVANE_NOT_INITIALIZED;
    const int current = ks_get_caps();
    if ((caps & KS_CAPS_AUDIO) == (current & KS_CAPS_AUDIO)) return KELVANE_OK;

    const char *word;
    if (caps & KS_CAPS_AUDIO) {
        const int r = ks_init_audio_pipeline(ks->modules_path);
        if (r != 0) {
            klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Couldn't %s the audio pipeline.",
                         "initialize");
            return r;
        }
        ks_set_caps(ks_get_caps() | KS_CAPS_AUDIO);
        if (streaming()) {
            klog_generic(ks->logger, KLOG_LEVEL_INFO,
                         "[STA] Muting sound on the streaming machine!");
            set_mute("1");
        }
        word = "initialized";
    } else {
        if (streaming()) {
            klog_generic(ks->logger, KLOG_LEVEL_INFO,
                         "[STA] Un-muting sound on the streaming machine!");
            set_mute("0");
        }
        const int r = do_ks_audio_cleanup();
        ks_set_caps(ks_get_caps() & ~KS_CAPS_AUDIO);
        if (r != 0) {
            klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Couldn't %s the audio pipeline.",
                         "clean");
            return r;
        }
        word = "cleaned";
    }
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Successfully %s the audio pipeline.", word);
    ks_push_avsettings();
    return KELVANE_OK;
}

extern "C" void load_test_modules(void) {
    struct {
        const char *env;
        char *list;
    } lists[] = {
        {"KELVANE_MODULE_VIDEO_CAPTURE", kv_video_modules_capture},
        {"KELVANE_MODULE_VIDEO_ENCODE", kv_video_modules_encode},
        {"KELVANE_MODULE_AUDIO_CAPTURE", kv_audio_modules_capture},
        {"KELVANE_MODULE_AUDIO_ENCODE", kv_audio_modules_encode},
    };
    for (auto &l : lists) {
        const char *value = getenv(l.env);
        if (!value) continue;
        strncpy(l.list, value, 255);
        l.list[255] = '\0';
    }
}
