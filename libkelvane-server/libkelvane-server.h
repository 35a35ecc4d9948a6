// Public interface of the streaming server library.
//
// Lifecycle calls post to the library's state machine and report their outcome through the
// callbacks; setters and getters act at once on the caller's thread. Results: KELVANE_OK 0,
// KELVANE_ERROR 1, KELVANE_NOT_INITIALIZED 3.
#ifndef KELVANE_LIBKELVANE_SERVER_H
#define KELVANE_LIBKELVANE_SERVER_H

#include <stdint.h>

#include <jansson.h>

#include "intelligent_mode.h"
#include "kelvane.h"

#ifdef __cplusplus
extern "C" {
#endif

// Host callbacks. The library calls them on its own threads (state machine and network), so a
// host must expect calls from two threads. ip is valid during the call only.
typedef struct Streamer_Callback_t {
    int (*receiver_state_changed_cb)(char *ip, ClientConnectionState_t state, const char *reason);
    int (*streaming_state_changed_cb)(StreamingState_t state);
} Streamer_Callback_t;

// caps: bit 1 video, bit 2 audio.
int kelvane_server_init(int caps, Streamer_Callback_t *callbacks);
int kelvane_server_cleanup(void);
int kelvane_server_destroy(void);
// Answers once the library's machine has started the connection (KELVANE_OK, also when it is
// there already) or could not (KELVANE_ERROR: no transport slot, too many connects under way,
// the library not running, or no outcome within a few seconds). Not from a callback.
int kelvane_server_connect(const char *ip, int port);
int kelvane_server_disconnect(const char *ip, int port);
int kelvane_server_set_callbacks(Streamer_Callback_t *cb);

int kelvane_server_get_video_framerate(void);
int kelvane_server_set_video_framerate(int fps);
int kelvane_server_get_video_encode_quality(void);
int kelvane_server_set_video_encode_quality(int quality);
int kelvane_server_get_video_capture_latency(void);
int kelvane_server_get_video_encode_latency(void);
int kelvane_server_set_encode_resolution(int width, int height);
int kelvane_server_get_reliable_transport(void);
int kelvane_server_set_reliable_transport(int enabled);
int kelvane_server_get_audio_enabled(void);
int kelvane_server_set_audio_enabled(int enabled);
int kelvane_server_get_buffering_period(void);
int kelvane_server_set_buffering_period(int16_t buffer_period);
int kelvane_server_set_video_jb_flags(int flags);
int kelvane_server_set_audio_jb_flags(int flags);
int kelvane_server_set_video_enabled(int enabled);
int kelvane_server_set_av_offset(int16_t AVoffset);
int kelvane_server_get_streaming_mode(IMStreamingMode_t *mode);
int kelvane_server_set_streaming_mode(IMStreamingMode_t mode);
// Owned by the library; NULL for IM_MODE_MANUAL, other values and before the first start-up.
IMModeSpec_t *kelvane_server_get_mode_settings(IMStreamingMode_t mode);

// A new text the caller frees with free().
char *kelvane_server_dump_state(void);
// A new JSON object the caller releases.
json_t *kelvane_server_json_dump_state(void);

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_LIBKELVANE_SERVER_H
