// Streaming modes and the capture frame-rate adaptation.
#include "intelligent_mode.h"

#include <stdlib.h>

#include <atomic>

#include "ks_record.h"
#include "utils/kelvane_math.h"
#include "utils/time.h"

// Indexed by IMStreamingMode_t value, so the order must follow the enum: names[2] is
// "IM_MODE_PRESENT".
const char *streaming_mode_names[IM_NUM_MODES] = {"IM_MODE_VIDEO", "IM_MODE_WORK",
                                                  "IM_MODE_PRESENT", "IM_MODE_MANUAL"};

// Time of the adaptation's last frame-rate change; one value for the process.
static std::atomic<uint32_t> last_change{0};

// Relaxed load: only the mode value itself is read atomically; it orders nothing else, and in the
// code shown modes[] is written only by im_init and im_cleanup.
static IMStreamingMode_t load_mode(IMManager_t *imm) {
    return __atomic_load_n(&imm->current_mode, __ATOMIC_RELAXED);
}

// Arguments come as min, max, default, unlike make_mode's default-first list; they are stored as
// given, with no check that default lies in min..max. NULL on allocation failure.
extern "C" IMRangeSetting_t *internal_create_range_setting(int min, int max, int default_val) {
    IMRangeSetting_t *r = (IMRangeSetting_t *)calloc(1, sizeof(IMRangeSetting_t));
    if (!r) return nullptr;
    r->default_val = default_val;
    r->min = min;
    r->max = max;
    return r;
}

extern "C" IMToggleSetting_t *internal_create_toggle_setting(int enabled) {
    IMToggleSetting_t *t = (IMToggleSetting_t *)calloc(1, sizeof(IMToggleSetting_t));
    if (t) t->enabled = enabled;
    return t;
}

// Each setting is its own allocation; one that fails leaves its member NULL instead of failing the
// spec, and mode_complete then makes the mode ignored. The buffer range is fixed: min, max and
// default all take the buffer argument.
static IMModeSpec_t *make_mode(int fps_def, int fps_min, int fps_max, int q_def, int q_min,
                               int q_max, int buffer, int audio, int reliable) {
    IMModeSpec_t *m = (IMModeSpec_t *)calloc(1, sizeof(IMModeSpec_t));
    if (!m) return nullptr;
    m->fps = internal_create_range_setting(fps_min, fps_max, fps_def);
    m->quality = internal_create_range_setting(q_min, q_max, q_def);
    m->buffer = internal_create_range_setting(buffer, buffer, buffer);
    m->audio = internal_create_toggle_setting(audio);
    m->reliable_transport = internal_create_toggle_setting(reliable);
    return m;
}

// free(NULL) does nothing, so a partly built spec is released the same way as a complete one.
static void free_mode(IMModeSpec_t *m) {
    if (!m) return;
    free(m->fps);
    free(m->quality);
    free(m->buffer);
    free(m->audio);
    free(m->reliable_transport);
    free(m);
}

// Checked before any setting is dereferenced: im_set_mode and both feedback handlers skip a mode
// whose spec or any setting is NULL.
static bool mode_complete(const IMModeSpec_t *m) {
    return m && m->fps && m->quality && m->buffer && m->audio && m->reliable_transport;
}

// 24 fps by default, adaptable in 10..24; quality 3 in 0..3; buffering 2500; audio and reliable
// transport on.
extern "C" IMModeSpec_t *init_video_mode(void) {
    return make_mode(24, 10, 24, 3, 0, 3, 2500, 1, 1);
}

// 20 fps in 10..20, quality 2 in 0..2, no buffering, audio off, reliable on.
extern "C" IMModeSpec_t *init_work_mode(void) {
    return make_mode(20, 10, 20, 2, 0, 2, 0, 0, 1);
}

// Frame rate pinned at 10 (min equals max, so the adaptation cannot move it), quality 4 in 0..4,
// buffering 500, audio and reliable on.
extern "C" IMModeSpec_t *init_present_mode(void) {
    return make_mode(10, 10, 10, 4, 0, 4, 500, 1, 1);
}

// calloc leaves current_mode at 0 (IM_MODE_VIDEO), every modifier NULL and modes[IM_MODE_MANUAL]
// NULL; no preset is applied here, so outputs keep their values until im_set_mode.
extern "C" IMManager_t *im_init(void) {
    IMManager_t *imm = (IMManager_t *)calloc(1, sizeof(IMManager_t));
    if (!imm) return nullptr;
    imm->logger = klog_logger_create("intelligent-mode");
    imm->modes[IM_MODE_VIDEO] = init_video_mode();
    imm->modes[IM_MODE_WORK] = init_work_mode();
    imm->modes[IM_MODE_PRESENT] = init_present_mode();
    klog_generic(imm->logger, KLOG_LEVEL_DEBUG, "[INT] Initialized intelligent mode");
    return imm;
}

// Frees the registered modifier structs (not the functions they point at) and every mode spec; the
// manager is gone afterwards.
extern "C" int im_cleanup(IMManager_t *imm) {
    if (!imm) return 0;
    klog_generic(imm->logger, KLOG_LEVEL_DEBUG, "[INT] Cleaning up intelligent mode");
    klog_logger_close(imm->logger);
    for (int i = 0; i < IM_NUM_OUTPUTS; ++i)
        free(imm->modifiers[i]);
    for (int i = 0; i < IM_NUM_MODES; ++i)
        free_mode(imm->modes[i]);
    free(imm);
    return 0;
}

// Takes ownership: an earlier modifier for the same output is freed, and the new one is freed by
// im_cleanup. For an out-of-range output it returns 1 and keeps nothing, so the caller still owns
// modifier.
extern "C" int im_register_modifier(IMManager_t *imm, IMOutput_t output, IMModifier_t *modifier) {
    if ((unsigned)output >= IM_NUM_OUTPUTS) {
        klog_generic(imm ? imm->logger : nullptr, KLOG_LEVEL_ERROR,
                     "[INT] im_register_modifier failed: undefined output specified");
        return 1;
    }
    free(imm->modifiers[output]);
    imm->modifiers[output] = modifier;
    return 0;
}

// No modifier or no setter leaves the output untouched; the setter's result is dropped.
static void apply(IMManager_t *imm, IMOutput_t output, int value) {
    IMModifier_t *m = imm->modifiers[output];
    if (m && m->set) m->set(value);
}

extern "C" int im_set_mode(IMManager_t *imm, IMStreamingMode_t mode) {
    if ((unsigned)mode > IM_MODE_MANUAL) {
        klog_generic(imm->logger, KLOG_LEVEL_ERROR, "[INT] Invalid mode - [mode: %d]", (int)mode);
        return 1;
    }
    klog_generic(imm->logger, KLOG_LEVEL_DEBUG, "[INT] Changing streaming mode to [mode: %s]",
                 streaming_mode_names[mode]);
    // Manual stores the mode without touching any output. A preset pushes its defaults in this
    // order: framerate, quality, audio, buffering period, reliable transport, toggles as their
    // enabled value.
    if (mode != IM_MODE_MANUAL && mode_complete(imm->modes[mode])) {
        IMModeSpec_t *mode_spec = imm->modes[mode];
        apply(imm, IM_OUTPUT_CAPTURE_FRAMERATE, mode_spec->fps->default_val);
        apply(imm, IM_OUTPUT_ENCODE_QUALITY, mode_spec->quality->default_val);
        apply(imm, IM_OUTPUT_AUDIO, mode_spec->audio->enabled);
        apply(imm, IM_OUTPUT_JITTERBUFF_PERIOD, mode_spec->buffer->default_val);
        apply(imm, IM_OUTPUT_RELIABLE_TRANSPORT, mode_spec->reliable_transport->enabled);
    }
    // Stored even when an incomplete spec applied nothing; the adaptation then sees the mode but
    // mode_complete stops it.
    __atomic_store_n(&imm->current_mode, mode, __ATOMIC_RELAXED);
    return 0;
}

// NULL for manual, out-of-range modes and a NULL manager; the spec stays owned by the manager.
extern "C" IMModeSpec_t *im_get_mode_spec(IMManager_t *imm, IMStreamingMode_t mode) {
    if (!imm || (unsigned)mode >= IM_MODE_MANUAL) return nullptr;
    return imm->modes[mode];
}

extern "C" IMStreamingMode_t im_get_current_mode(IMManager_t *imm) {
    return load_mode(imm);
}

// Manual drops all feedback with 0. Network feedback is accepted and ignored here; only video
// pipeline feedback reaches an adaptation. Other inputs return 1.
extern "C" int im_push_feedback(IMManager_t *imm, IMInput_t input, void *value) {
    if (load_mode(imm) == IM_MODE_MANUAL) return 0;
    switch (input) {
        case IM_INPUT_NETWORK_FEEDBACK:
            return 0;
        case IM_INPUT_VIDEO_PIPELINE_FEEDBACK:
            process_video_pipeline_feedback(imm, (VideoPipelineFeedback_t *)value);
            return 0;
        default:
            klog_generic(imm->logger, KLOG_LEVEL_ERROR, "[INT] Unsupported input: %d", (int)input);
            return 1;
    }
}

extern "C" void process_video_pipeline_feedback(IMManager_t *imm,
                                                VideoPipelineFeedback_t *feedback) {
    if (!feedback || !feedback->capture_metrics || !feedback->encode_metrics) return;
    const IMStreamingMode_t mode = load_mode(imm);
    if ((unsigned)mode >= IM_MODE_MANUAL || !mode_complete(imm->modes[mode])) return;
    const IMModeSpec_t *mode_spec = imm->modes[mode];
    const FPSMetrics_t *c = feedback->capture_metrics;
    const FPSMetrics_t *e = feedback->encode_metrics;

    const uint32_t now = get_timestamp();
    // At most one change per 1000 units of get_timestamp for the whole process, as last_change is
    // shared by every manager. The signed difference survives wrap: last 0xFFFFFF00, now
    // 0x00000100 gives 512, still too soon.
    if ((int32_t)(now - last_change.load()) < 1000) return;
    if (c->numms < 5 || e->numms < 5) return;
    // Before the first report of a window the averages are 0: no rate can be told yet.
    if (c->avgms <= 0.0f || e->avgms <= 0.0f) return;
    // avgms is taken as milliseconds per frame and truncated: 41 gives 24 fps, 50 gives 20.
    const int capture_fps = (int)(1000.0f / c->avgms);
    const int encode_fps = (int)(1000.0f / e->avgms);

    IMModifier_t *fps = imm->modifiers[IM_OUTPUT_CAPTURE_FRAMERATE];
    if (!fps || !fps->set || !fps->get) return;
    // Capture 25, encode 20: the rate drops straight to 20, or to the mode's minimum if encode is
    // slower (encode 8 in video mode sets 10). The change is recorded even if the value set equals
    // the current one.
    if (capture_fps > encode_fps) {
        const int rate = k_max(encode_fps, mode_spec->fps->min);
        klog_generic(imm->logger, KLOG_LEVEL_DEBUG,
                     "[STA] Lowering capture rate to [capture_fps: %d]", rate);
        fps->set(rate);
        last_change.store(now);
    } else if (encode_fps > capture_fps + 1) {
        const int current = fps->get();
        if (current < mode_spec->fps->max) {
            fps->set(current + 1);
            klog_generic(imm->logger, KLOG_LEVEL_DEBUG,
                         "[STA] Increasing capture framerate to [capture_fps: %d]", current + 1);
            last_change.store(now);
        }
    }
}

// No rate limit: each call moves quality one step, down when lost is non-zero, else up, clamped to
// the mode's range. Work mode at 0 with loss sets 0 again.
extern "C" void process_network_feedback(IMManager_t *imm, NMNetFeedback *feedback) {
    if (!imm || !feedback) return;
    const IMStreamingMode_t mode = load_mode(imm);
    if ((unsigned)mode >= IM_MODE_MANUAL || !mode_complete(imm->modes[mode])) return;
    IMModifier_t *q = imm->modifiers[IM_OUTPUT_ENCODE_QUALITY];
    if (!q || !q->get || !q->set) return;
    const IMModeSpec_t *mode_spec = imm->modes[mode];
    const int current = q->get();
    int next;
    if (feedback->lost != 0) {
        next = k_max(current - 1, mode_spec->quality->min);
        klog_generic(imm->logger, KLOG_LEVEL_DEBUG,
                     "[STA] Decreasing encode quality from [quality: %d] to [quality: %d] based on "
                     "network conditions",
                     current, next);
    } else {
        next = k_min(current + 1, mode_spec->quality->max);
        klog_generic(imm->logger, KLOG_LEVEL_DEBUG,
                     "[STA] Increasing encode quality from [quality: %d] to [quality: %d] based on "
                     "network conditions",
                     current, next);
    }
    q->set(next);
}

// The buffering-period setter takes a 16-bit value; the modifier slot an int.
static int set_buffering_period_modifier(int value) {
    // The cast keeps the low 16 bits; the preset buffer values 0, 500 and 2500 fit.
    return kelvane_server_set_buffering_period((int16_t)value);
}

extern "C" void init_intelligent_mode_modifiers(void) {
    // Nothing happens when the server record has no manager.
    ks_register_modifiers(ks->intelligent_mode.load());
}

void ks_register_modifiers(IMManager_t *imm) {
    if (!imm) return;
    struct {
        IMOutput_t output;
        int (*get)(void);
        int (*set)(int);
    } table[] = {
        {IM_OUTPUT_CAPTURE_FRAMERATE, kelvane_server_get_video_framerate,
         kelvane_server_set_video_framerate},
        {IM_OUTPUT_ENCODE_QUALITY, kelvane_server_get_video_encode_quality,
         kelvane_server_set_video_encode_quality},
        {IM_OUTPUT_JITTERBUFF_PERIOD, kelvane_server_get_buffering_period,
         set_buffering_period_modifier},
        {IM_OUTPUT_RELIABLE_TRANSPORT, kelvane_server_get_reliable_transport,
         kelvane_server_set_reliable_transport},
        {IM_OUTPUT_AUDIO, kelvane_server_get_audio_enabled, kelvane_server_set_audio_enabled},
    };
    // Each call allocates new structs and registration frees the old ones, so calling again is
    // harmless; a row whose calloc fails keeps that output's earlier modifier.
    for (auto &row : table) {
        IMModifier_t *m = (IMModifier_t *)calloc(1, sizeof(IMModifier_t));
        if (!m) continue;
        m->get = row.get;
        m->set = row.set;
        if (im_register_modifier(imm, row.output, m) != 0) free(m);
    }
}
