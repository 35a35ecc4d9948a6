// Public interface of the streaming server library. One library state per process.
//
// Lifecycle calls (init, cleanup, connect, disconnect) post a message to the library's state
// machine and answer at once; the outcome comes later through the callbacks. Setters and getters
// act at once on the caller's thread. Results: KELVANE_OK 0 (done, or nothing to do),
// KELVANE_ERROR 1, KELVANE_NOT_INITIALIZED 3; a setter that hands its value to a plug-in answers
// the plug-in's own result.
//
// Threads: every call may come from any host thread, and calls may overlap, except where a call
// says otherwise. "Not in RESET": the call answers 3 before the first init, after a cleanup has
// finished, and while a start-up that failed has left the library in RESET.
// Calls marked "takes a pipeline lock" may wait while a pipeline is being built or torn down,
// and must not be made from a callback: the network thread that runs receiver callbacks never
// waits on a pipeline lock.
//
// Expected order: init once; then connect, disconnect and the setters in any order; cleanup,
// after which the host waits for the RESET streaming state before init again; destroy last.
#ifndef KELVANE_LIBKELVANE_SERVER_H
#define KELVANE_LIBKELVANE_SERVER_H

#include <stdint.h>

#include <jansson.h>

#include "intelligent_mode.h"
#include "kelvane.h"

#ifdef __cplusplus
extern "C" {
#endif

// Host callbacks. The library calls them on its own threads, so a host must expect calls from
// two threads: streaming_state_changed_cb on the state-machine thread; receiver_state_changed_cb
// on the state-machine thread (CONNECTING, DISCONNECTING) or the network thread (CONNECTED,
// READY, DISCONNECTED). A member left NULL is not called. ip and reason are valid during the call
// only. The table stays the host's: the library keeps the pointer, not a copy, so it must outlive
// the library's use (until destroy, or until replaced). A callback may post disconnect and
// cleanup; it must not call connect (which waits for the state machine), init, destroy or a call
// that takes a pipeline lock.
typedef struct Streamer_Callback_t {
    int (*receiver_state_changed_cb)(char *ip, ClientConnectionState_t state, const char *reason);
    int (*streaming_state_changed_cb)(StreamingState_t state);
} Streamer_Callback_t;

// caps: bit 1 video, bit 2 audio (other bits are kept but unused). The first call creates the
// logger, the network host on UDP 8001 with its thread, and the state machine; a later call
// (after a cleanup) restarts the network host if the cleanup ended it and keeps the rest. Then
// posts INIT with caps and callbacks (which replace the table when the machine takes it up) and
// answers 0: the machine builds the pipelines only in RESET, so a second init while the library
// is in INIT or STREAMING answers 0 but is dropped by the machine (logged as an unknown
// message). 1 when the network host or its thread cannot be created (nothing is posted).
int kelvane_server_init(int caps, Streamer_Callback_t *callbacks);
// Posts CLEANUP (ends the receivers, the pipelines and the send threads; the machine then
// reports RESET) and answers 0; a capture that waits for the desktop is told to stop at once.
// 3 before the first init.
int kelvane_server_cleanup(void);
// Ends the library's threads and unloads its plug-ins, then destroys the state machine. Always 0
// (also before any init). The last call of a host: not from a callback or any library thread
// (it joins them), and not beside another call.
int kelvane_server_destroy(void);
// Posts CONNECT to the receiver at ip:port (ip is copied; it stays the caller's) and answers once
// the library's machine has started the connection (0, also when that receiver is in the table
// already) or could not (1: no transport slot, too many connects under way, the library not
// running, or no outcome within a few seconds); 1 when ip is NULL; 3 before the first init. The
// outcome of the connection comes through receiver_state_changed_cb. Not from a callback.
int kelvane_server_connect(const char *ip, int port);
// Posts DISCONNECT for ip:port (ip copied). 0; 1 when ip is NULL; 3 before the first init.
int kelvane_server_disconnect(const char *ip, int port);
// Replaces the callback table at once (NULL: no callbacks). Always 0. Kept as a pointer, as with
// init.
int kelvane_server_set_callbacks(Streamer_Callback_t *cb);

// Capture frames per second (30 after each start-up). Any state.
int kelvane_server_get_video_framerate(void);
// fps from 1 to 90: sets the capture period (1000 / fps ms) and hands "framerate" to the encode
// plug-in, answering its result. 1 for fps outside 1..90 or with no encode plug-in; 3 in RESET.
// Takes a pipeline lock (the encoder's).
int kelvane_server_set_video_framerate(int fps);
// The encode plug-in's quality level; -1 when no encode plug-in is
// loaded or it has no answer. Takes a pipeline lock (the encoder's).
int kelvane_server_get_video_encode_quality(void);
// Hands "quality" to the encode plug-in and answers its result (the encode plug-ins take levels
// 0 lowest .. 5 highest). 1 with no encode plug-in; 3 in RESET. Takes a pipeline lock.
int kelvane_server_set_video_encode_quality(int quality);
// Average capture and encode durations in whole ms; -1 when the plug-in is not loaded or has no
// answer. Take a pipeline lock (the capture's, the encoder's).
int kelvane_server_get_video_capture_latency(void);
int kelvane_server_get_video_encode_latency(void);
// Hands "resolution" as "WxH" to the encode plug-in, which fits it to the captured size (the
// current size changes nothing), and answers its result. 1 with no encode plug-in; 3 in RESET.
// Takes a pipeline lock (the encoder's).
int kelvane_server_set_encode_resolution(int width, int height);
// Whether video goes reliably (non-zero) or unsequenced to the receivers. Any state.
int kelvane_server_get_reliable_transport(void);
// Stores the value (any int, non-zero meaning on) for the next frames. 0; 3 in RESET.
int kelvane_server_set_reliable_transport(int enabled);
// 1 when audio is on, else 0. Any state.
int kelvane_server_get_audio_enabled(void);
// Builds (non-zero) or tears down (0) the audio pipeline and answers the outcome: 0 also when
// audio is already as asked; 1 when building or tearing down fails; 3 in RESET. Takes a
// pipeline lock (the library's lifecycle lock) and may take as long as a plug-in's start-up.
int kelvane_server_set_audio_enabled(int enabled);
// The buffering period in ms as the receivers get it (unsigned 16-bit). Any state.
int kelvane_server_get_buffering_period(void);
// Any value and any state: the 16-bit pattern is stored (a negative value thus reads back as
// its unsigned period) and, when it changed, pushed to the ready receivers. Always 0.
int kelvane_server_set_buffering_period(int16_t buffer_period);
// Jitter-buffer flags for the receivers (16 bits are kept); pushed to the ready receivers when
// they changed. 0; 3 in RESET.
int kelvane_server_set_video_jb_flags(int flags);
int kelvane_server_set_audio_jb_flags(int flags);
// Video cannot be switched off: 0 for non-zero, 1 (and a log line) for 0. Any state.
int kelvane_server_set_video_enabled(int enabled);
// Accepted and not used. Always 0.
int kelvane_server_set_av_offset(int16_t AVoffset);
// Writes the current streaming mode to *mode (when mode is not NULL). 0; 3 in RESET or while no
// mode manager exists.
int kelvane_server_get_streaming_mode(IMStreamingMode_t *mode);
// Applies a streaming mode (its frame rate, quality, buffering, audio and transport settings).
// 0; 1 for a value above IM_MODE_MANUAL; 3 in RESET. Takes a pipeline lock (the lifecycle lock).
int kelvane_server_set_streaming_mode(IMStreamingMode_t mode);
// The preset settings of IM_MODE_VIDEO, IM_MODE_WORK or IM_MODE_PRESENT: a copy owned by the
// library, made by the first call that finds a mode manager and valid for the rest of the
// process (the caller neither frees nor changes it). NULL for IM_MODE_MANUAL, any other value, and
// while no mode manager exists (before the first start-up, after a cleanup).
IMModeSpec_t *kelvane_server_get_mode_settings(IMStreamingMode_t mode);

// The library's state as text ("not initialized" before the first init): a new string the
// caller frees with free(). Any state.
char *kelvane_server_dump_state(void);
// The same as a new JSON object the caller releases with json_decref().
json_t *kelvane_server_json_dump_state(void);

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_LIBKELVANE_SERVER_H
