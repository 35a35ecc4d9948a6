// Media plug-in contract and the loader that finds, tests and loads plug-ins.
//
// A plug-in is lib<name>.so, built with hidden visibility, linked to the process's one
// libkelvane-utils, and exporting exactly module_test, module_load and module_unload.
//
// Threads, as the streaming libraries call a plug-in: the entry points, and each table's init
// and cleanup, run on the thread that builds or tears down the pipeline (the state-machine thread,
// or the host's thread in a library's destroy), never two at once for one plug-in. put and get
// run on the stage's own thread. The other slots may come from other threads while put or get
// runs (the host's setters, the receiver's display hand-over); the streamer makes those calls
// into its encoder and capture stages under that stage's lock, but a plug-in guards its own
// state against them itself. A callback a plug-in is
// given (encode, decode, notify, sync) is called during the slot that produced its data, on that
// slot's thread; it must not call the plug-in's init or cleanup.
//
// Answers: 0 done, 1 failed, and the MODULE_ codes below where a slot says so. A plug-in's
// exceptions never leave it.
#ifndef KELVANE_MODULE_DEPR_H
#define KELVANE_MODULE_DEPR_H

#include <stdint.h>

#include "utils/benchmark.h"
#include "utils/circular_buffer.h"
#include "utils/image.h"
#include "utils/log.h"

#ifdef __cplusplus
extern "C" {
#endif

// File-name suffix of every plug-in; default module lists are built from it.
#define KELVANE_MODULE_SUFFIX ".so"
// Module directory when KELVANE_MODULES is not set (relative to the working directory).
#define KELVANE_DEFAULT_MODULES_PATH "modules"

// Marks a plug-in's entry points: C linkage and visible despite -fvisibility=hidden.
#ifdef __cplusplus
#define KELVANE_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define KELVANE_MODULE_EXPORT __attribute__((visibility("default")))
#endif

// Module kinds written into ModuleAttrib_t.type (the loader does not check them).
#define MODULE_TYPE_VIDEO_CAPTURE 1
#define MODULE_TYPE_AUDIO_CAPTURE 2
#define MODULE_TYPE_VIDEO_ENCODE 3

// Result codes of the module functions besides 0 (success) and 1 (failure).
#define MODULE_NO_DATA 2  // nothing to do now: the caller sleeps and calls again
#define MODULE_STOP 5     // from a capture get: capturing is over

// Notify code of a capture module: the captured format changed, rebuild the pipeline.
#define CAPTURE_NOTIFY_REINIT 4

// EncodedNAL_t.type
#define NAL_FRAME_CONTINUE 0
#define NAL_FRAME_START 1
#define NAL_FRAME_END 2

// One chunk of encoded video, valid only during the video encode callback.
typedef struct EncodedNAL_t {
    int id;
    uint8_t *data;
    int size;
    int width;
    int height;
    int type;
    uint32_t tstamp;
} EncodedNAL_t;

// One encoded audio frame, valid only during the audio encode callback.
typedef struct EncodedAudio_t {
    uint8_t *data;
    uint32_t size;
    int type;
    uint32_t tstamp;
} EncodedAudio_t;

// Stage records: owned and zeroed by the streaming library, passed to the module's functions.
// What a module allocates into a record (its raw frame, say) is the module's, released by its
// cleanup.
typedef struct VideoCapture_depr_t {
    Image_t_new raw_frame;
    void *user;
    FPSMetrics_t metrics;
    // Non-zero while the host tears the stage down (read with __atomic_load_n): a module that
    // waits for its device inside init or reinit gives up and answers 1.
    int stopping;
} VideoCapture_depr_t;

typedef struct AudioCapture_depr_t {
    AudioFrame_t raw_frame;
    void *user;
    FPSMetrics_t metrics;
} AudioCapture_depr_t;

typedef struct VideoEncode_depr_t {
    Image_t_new *raw_frame;
    EncodedNAL_t encoded_nal;
    void *user;
    FPSMetrics_t metrics;
} VideoEncode_depr_t;

typedef struct AudioEncode_depr_t {
    AudioFrame_t *raw_frame;
    EncodedAudio_t encoded_frame;
    void *user;
    FPSMetrics_t metrics;
} AudioEncode_depr_t;

typedef struct VideoDecode_depr_t {
    CircularBuffer_t encoded_frames;
    Image_t_new raw_frame;
    void *user;
    FPSMetrics_t metrics;
} VideoDecode_depr_t;

typedef struct AudioDecode_depr_t {
    CircularBuffer_t encoded_frames;
    AudioFrame_t raw_frame;
    void *user;
    FPSMetrics_t metrics;
} AudioDecode_depr_t;

typedef struct VideoDisplay_depr_t {
    Image_t_new *raw_frame;
    void *user;
    FPSMetrics_t metrics;
} VideoDisplay_depr_t;

typedef struct AudioPlayback_depr_t {
    AudioFrame_t *raw_frame;
    FPSMetrics_t metrics;
} AudioPlayback_depr_t;

// Callbacks handed to modules.
typedef int (*module_notify_f)(uint8_t code);
typedef int (*video_encode_callback_f)(VideoEncode_depr_t *rec);
typedef int (*audio_encode_callback_f)(AudioEncode_depr_t *rec);
typedef int (*video_decode_callback_f)(VideoDecode_depr_t *rec);
typedef int (*audio_sync_callback_f)(uint32_t tstamp);

// Function tables, slots in this order. A NULL slot is not called. init answers 0 or 1. After a
// failed init the library may unload the module without calling cleanup, so what init leaves
// must be released by cleanup and by module_unload alike. After cleanup the stage may be inited
// again.
typedef struct video_capture_api_t {
    // Allocates rec->raw_frame for the captured format; gives up with 1 once rec->stopping is set.
    int (*init)(VideoCapture_depr_t *rec);
    // One frame into the raw frame's ring: 0, MODULE_NO_DATA (nothing new: call again later),
    // MODULE_STOP (capturing is over), 1 failed.
    int (*get)(VideoCapture_depr_t *rec);
    // Rebuilds the capture after CAPTURE_NOTIFY_REINIT; the raw frame may change size.
    int (*reinit)(VideoCapture_depr_t *rec);
    int (*set_param)(VideoCapture_depr_t *rec, const char *key, const char *value);
    // The module keeps the text until its cleanup; the caller does not free it.
    char *(*get_param)(VideoCapture_depr_t *rec, const char *key);
    // notify may be called on a thread of the plug-in's own (a display change), while get runs.
    int (*set_notify)(module_notify_f notify);
    int (*cleanup)(VideoCapture_depr_t *rec);
} video_capture_api_t;

typedef struct audio_capture_api_t {
    int (*init)(AudioCapture_depr_t *rec);
    int (*lock)(AudioCapture_depr_t *rec);
    int (*get)(AudioCapture_depr_t *rec);
    int (*unlock)(AudioCapture_depr_t *rec);
    int (*set_param)(AudioCapture_depr_t *rec, const char *key, const char *value);
    char *(*get_param)(AudioCapture_depr_t *rec, const char *key);
    int (*cleanup)(AudioCapture_depr_t *rec);
} audio_capture_api_t;

typedef struct video_encode_api_t {
    // raw (the capture's frame, which the module reads but does not own) and opaque are kept
    // until cleanup; sets rec->encoded_nal's width and height to the encode size.
    int (*init)(VideoEncode_depr_t *rec, Image_t_new *raw, void *opaque);
    // The last parameter set seen: *data stays the module's, valid until the next one or
    // cleanup; NULL and 0 when there is none yet. Always 0.
    int (*get_sps)(VideoEncode_depr_t *rec, uint8_t **data, int *len);
    int (*get_pps)(VideoEncode_depr_t *rec, uint8_t **data, int *len);
    int (*set_callback)(VideoEncode_depr_t *rec, video_encode_callback_f cb);
    // Encodes a frame of raw's ring, handing each chunk in rec->encoded_nal to the callback
    // (data valid during the call), the last with type NAL_FRAME_END. 0, MODULE_NO_DATA when the
    // ring is empty, else failed.
    int (*put)(VideoEncode_depr_t *rec, Image_t_new *raw);
    // Keys "quality" (levels 0 .. 5), "framerate" (frames per second), "resolution" ("WxH",
    // fitted to the raw frame) and "cur_nal"; 1 for another key or a value out of range.
    int (*set_param)(VideoEncode_depr_t *rec, const char *key, const char *value);
    // A new malloc'd text; the caller frees it with free(). NULL for an unknown key.
    char *(*get_param)(VideoEncode_depr_t *rec, const char *key);
    // The next frame encoded starts a new sequence (a key frame with its parameter sets).
    int (*request_keyframe)(VideoEncode_depr_t *rec);
    int (*cleanup)(VideoEncode_depr_t *rec);
} video_encode_api_t;

typedef struct audio_encode_api_t {
    int (*init)(AudioEncode_depr_t *rec, AudioFrame_t *raw);
    int (*set_callback)(AudioEncode_depr_t *rec, audio_encode_callback_f cb);
    int (*put)(AudioEncode_depr_t *rec);
    int (*set_params)(AudioEncode_depr_t *rec, const char *key, const char *value);
    void *(*get_params)(AudioEncode_depr_t *rec, const char *key);
    int (*cleanup)(AudioEncode_depr_t *rec);
} audio_encode_api_t;

typedef struct video_decode_api_t {
    int (*init)(VideoDecode_depr_t *rec);
    int (*put)(VideoDecode_depr_t *rec);
    int (*set_param)(VideoDecode_depr_t *rec, const char *key, const char *value);
    char *(*get_param)(VideoDecode_depr_t *rec, const char *key);
    int (*set_callback)(VideoDecode_depr_t *rec, video_decode_callback_f cb);
    int (*cleanup)(VideoDecode_depr_t *rec);
} video_decode_api_t;

typedef struct video_display_api_t {
    int (*init)(VideoDisplay_depr_t *rec, Image_t_new *raw);
    int (*put)(VideoDisplay_depr_t *rec);
    int (*show)(VideoDisplay_depr_t *rec);
    int (*hide)(VideoDisplay_depr_t *rec);
    int (*set_param)(VideoDisplay_depr_t *rec, const char *key, const char *value);
    char *(*get_param)(VideoDisplay_depr_t *rec, const char *key);
    int (*cleanup)(VideoDisplay_depr_t *rec);
} video_display_api_t;

typedef struct audio_decode_api_t {
    int (*init)(AudioDecode_depr_t *rec);
    int (*put)(AudioDecode_depr_t *rec);
    int (*set_param)(AudioDecode_depr_t *rec, const char *key, const char *value);
    char *(*get_param)(AudioDecode_depr_t *rec, const char *key);
    int (*cleanup)(AudioDecode_depr_t *rec);
} audio_decode_api_t;

typedef struct audio_playback_api_t {
    int (*init)(AudioPlayback_depr_t *rec, AudioFrame_t *raw);
    int (*put)(AudioPlayback_depr_t *rec);
    int (*set_param)(AudioPlayback_depr_t *rec, const char *key, const char *value);
    char *(*get_param)(AudioPlayback_depr_t *rec, const char *key);
    int (*set_sync_callback)(AudioPlayback_depr_t *rec, audio_sync_callback_f cb);
    int (*cleanup)(AudioPlayback_depr_t *rec);
} audio_playback_api_t;

// The module's table, static data of the module, valid until it is unloaded.
typedef union ModuleFunctionPtr_t {
    video_capture_api_t *video_capture;
    audio_capture_api_t *audio_capture;
    video_encode_api_t *video_encode;
    audio_encode_api_t *audio_encode;
    video_decode_api_t *video_decode;
    audio_decode_api_t *audio_decode;
    video_display_api_t *video_display;
    audio_playback_api_t *audio_playback;
    void *ptr;
} ModuleFunctionPtr_t;

// Filled by the module in module_load; zeroed by the loader before module_test.
typedef struct ModuleAttrib_t {
    uint8_t type;
    uint8_t major;
    uint8_t minor;
    ModuleFunctionPtr_t f;
    void *user;
} ModuleAttrib_t;

// The three entry points every plug-in exports.
typedef int (*module_load_f)(ModuleAttrib_t *attrib);
typedef int (*module_test_f)(ModuleAttrib_t *attrib, int major, int minor);
typedef int (*module_unload_f)(ModuleAttrib_t *attrib);

// Declared here with default visibility so that a plug-in's definitions are its only exports.
// Each is called once per load, in this order, on the loading thread.
// module_test answers 1 to reject the module (called first, with 1 and 0, before module_load);
// any other answer accepts it. A rejected module is released without module_unload, so its test
// leaves nothing open.
KELVANE_MODULE_EXPORT int module_test(ModuleAttrib_t *attrib, int major, int minor);
// Fills type, major 1, minor 0 and f. Its answer is not looked at.
KELVANE_MODULE_EXPORT int module_load(ModuleAttrib_t *attrib);
// Called before the library is released, after the table's cleanup; releases what the module
// still holds (the table's pointers die with the library).
KELVANE_MODULE_EXPORT int module_unload(ModuleAttrib_t *attrib);

// One loaded module, owned by a streaming library. Zeroed means empty. The loader functions below
// keep no state of their own: one Module_depr_t is used by one thread at a time.
typedef struct Module_depr_t {
    char *name;
    char *filename;
    uint8_t priority;
    void *lib;
    module_load_f mod_load;
    module_test_f mod_test;
    module_unload_f mod_unload;
    ModuleAttrib_t mod_attrib;
    uint8_t loaded;
    Logger_t *logger;
} Module_depr_t;

// The module directory: KELVANE_MODULES when set, else default_path (with a line saying so),
// then a line naming it; both through logger. Answers the environment's text or default_path,
// not copied (valid while the environment and default_path are).
char *module_depr_search_path(Logger_t *logger, char *default_path);

// Tries the comma-separated file names of list in order from directory (spaces after a comma are
// skipped; a path longer than 1023 bytes is refused with a line); the first that loads and
// passes its test wins. 0 loaded, 1 none (or a NULL argument), with m's name and file name NULL.
int module_depr_load_from_string(Module_depr_t *m, const char *directory, const char *list);
// Loads one module file (dlopen, the three entry points, module_test, then module_load) and opens
// the module's logger named name. 0 loaded: m owns the library, copies of name and path and the
// logger until module_depr_cleanup. 1 failed, with the reason logged: m is left empty (a NULL
// argument changes nothing).
int module_depr_init(Module_depr_t *m, const char *name, const char *path);
// Calls module_unload, closes the logger and releases the library and m's copies (its own cleanup
// slot must have run). 0 unloaded, 1 nothing was loaded (or m is NULL).
int module_depr_cleanup(Module_depr_t *m);
// The module's function table while loaded, else NULL. It lives in the library: not to be used
// after module_depr_cleanup.
void *module_depr_funcs(Module_depr_t *m);
// The entry's name and the path it was loaded from, owned by m (NULL when empty or m is NULL).
const char *module_depr_get_name(Module_depr_t *m);
const char *module_depr_get_path(Module_depr_t *m);

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_MODULE_DEPR_H
