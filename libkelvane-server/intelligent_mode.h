// Streaming modes: preset bundles of frame rate, quality, buffering, audio and delivery, and the
// capture frame-rate adaptation that runs while a preset mode is active.
#ifndef KELVANE_INTELLIGENT_MODE_H
#define KELVANE_INTELLIGENT_MODE_H

#include <stdint.h>

#include "protocol.h"
#include "utils/benchmark.h"
#include "utils/log.h"

#ifdef __cplusplus
extern "C" {
#endif

// Values index IMManager_t.modes and streaming_mode_names; IM_MODE_MANUAL has no spec and stops
// both adaptations.
typedef enum IMStreamingMode_t {
    IM_MODE_VIDEO = 0,
    IM_MODE_WORK = 1,
    IM_MODE_PRESENT = 2,
    IM_MODE_MANUAL = 3,
} IMStreamingMode_t;

// Inclusive bounds: the adaptations clamp to min and max.
typedef struct IMRangeSetting_t {
    int default_val;
    int min;
    int max;
} IMRangeSetting_t;

typedef struct IMToggleSetting_t {
    int enabled;
} IMToggleSetting_t;

// Each member is a separate allocation freed by free_mode; one NULL member makes the whole mode
// ignored.
typedef struct IMModeSpec_t {
    IMRangeSetting_t *fps;
    IMRangeSetting_t *quality;
    IMRangeSetting_t *buffer;
    IMToggleSetting_t *audio;
    IMToggleSetting_t *reliable_transport;
} IMModeSpec_t;

// im_push_feedback takes the first two (network with no effect) and returns 1 for the rest.
typedef enum IMInput_t {
    IM_INPUT_NETWORK_FEEDBACK = 0,
    IM_INPUT_VIDEO_PIPELINE_FEEDBACK = 1,
    IM_INPUT_WIFI_FEEDBACK = 2,
    IM_INPUT_JITTERBUFF_FEEDBACK = 3,
} IMInput_t;

// Indexes IMManager_t.modifiers; IM_NUM_OUTPUTS must equal the number of values.
typedef enum IMOutput_t {
    IM_OUTPUT_CAPTURE_FRAMERATE = 0,
    IM_OUTPUT_ENCODE_QUALITY = 1,
    IM_OUTPUT_JITTERBUFF_PERIOD = 2,
    IM_OUTPUT_AUDIO = 3,
    IM_OUTPUT_RELIABLE_TRANSPORT = 4,
} IMOutput_t;

#define IM_NUM_OUTPUTS 5
#define IM_NUM_MODES 4

// Owned by the manager once registered and freed with free. set is needed to drive an output; the
// framerate and quality adaptations also need get.
typedef struct IMModifier_t {
    int (*get)(void);
    int (*set)(int value);
} IMModifier_t;

// current_mode is read and written with atomic builtins so it can be read while im_set_mode stores
// it; modes[IM_MODE_MANUAL] stays NULL.
typedef struct IMManager_t {
    IMStreamingMode_t current_mode;
    Logger_t *logger;
    IMModifier_t *modifiers[IM_NUM_OUTPUTS];
    IMModeSpec_t *modes[IM_NUM_MODES];
} IMManager_t;

// Timings of the video pipeline handed to the adaptation after each encode.
typedef struct VideoPipelineFeedback_t {
    FPSMetrics_t *capture_metrics;
    FPSMetrics_t *encode_metrics;
} VideoPipelineFeedback_t;

extern const char *streaming_mode_names[IM_NUM_MODES];

IMManager_t *im_init(void);
int im_cleanup(IMManager_t *imm);
int im_register_modifier(IMManager_t *imm, IMOutput_t output, IMModifier_t *modifier);
int im_set_mode(IMManager_t *imm, IMStreamingMode_t mode);
IMModeSpec_t *im_get_mode_spec(IMManager_t *imm, IMStreamingMode_t mode);
IMStreamingMode_t im_get_current_mode(IMManager_t *imm);
int im_push_feedback(IMManager_t *imm, IMInput_t input, void *value);

IMRangeSetting_t *internal_create_range_setting(int min, int max, int default_val);
IMToggleSetting_t *internal_create_toggle_setting(int enabled);
IMModeSpec_t *init_video_mode(void);
IMModeSpec_t *init_work_mode(void);
IMModeSpec_t *init_present_mode(void);

void process_video_pipeline_feedback(IMManager_t *imm, VideoPipelineFeedback_t *feedback);
void process_network_feedback(IMManager_t *imm, NMNetFeedback *feedback);

// Registers the server's five setter pairs with the server record's manager.
void init_intelligent_mode_modifiers(void);

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_INTELLIGENT_MODE_H
