// Public interface of the streaming client library.
//
// Lifecycle calls post to the library's state machine and report their outcome through the
// callbacks, which the library calls on its own threads. Results: KELVANE_OK 0, KELVANE_ERROR 1.
#ifndef KELVANE_LIBKELVANE_CLIENT_H
#define KELVANE_LIBKELVANE_CLIENT_H

#include <stdint.h>

#include <jansson.h>

#include "kelvane.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*client_connection_state_callback)(char *ip, int port, ClientConnectionState_t state);
typedef int (*streaming_state_callback)(StreamingState_t state);
typedef int (*protocol_mismatch_callback)(int streamer_major_version, int streamer_minor_version,
                                          int client_major_version, int client_minor_version,
                                          char *ip);

// The host's table; all three members are required. The library keeps the pointer (not a
// copy): the table must outlive the library's use. ip arguments are valid during the call only.
typedef struct Callback_t {
    client_connection_state_callback client_connection_state;
    streaming_state_callback streaming_state;
    protocol_mismatch_callback protocol_mismatch;
} Callback_t;

// Network feedback counters (see kelvane_client_json_dump_state for what the host can read).
typedef struct Feedback_Stats_t {
    uint32_t lost_old;
    uint32_t last_packet_delay;
    uint32_t total_packet_delay;
    uint32_t total_packets;
    uint32_t total_frame_size;
    uint32_t last_time;
} Feedback_Stats_t;

// Only the type of kelvane_client_init's second argument, which is not read.
typedef struct Image_t {
    void *data;
    long size;
    uint8_t *yuv_data[4];
    int yuv_linesize[4];
    int width;
    int height;
    int bpp;
    int depth;
    char fmt;
} Image_t;

// 1 (and nothing started) when callbacks or one of its members is NULL.
int kelvane_client_init(Callback_t *callbacks, Image_t *image);
// address is kept, not copied: it must stay valid until the library has handled the call
// (the next callback about that streamer). Always 0.
int kelvane_client_connect(char *address, int port);
int kelvane_client_disconnect(char *address, int port);
int kelvane_client_cleanup(void);
// Ends the state machine and the network thread. Always 0.
int kelvane_client_destroy(void);
// A new object the caller releases.
json_t *kelvane_client_json_dump_state(void);
// The playback position callback handed to the audio playback module.
int kelvane_client_sync(uint32_t ts);
int kelvane_client_send_settings(int width, int height, int enc_width, int enc_height);
int kelvane_client_set_resolution(int width, int height, int send);
// Sends the receiver's VERSION message to the current streamer (nothing without one). Any
// thread; it holds the lock that guards the channel while it sends.
void kelvane_send_version(void);

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_LIBKELVANE_CLIENT_H
