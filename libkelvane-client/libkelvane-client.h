// Public interface of the streaming client library. One library state per process.
//
// Lifecycle calls (connect, disconnect, cleanup) post a message to the library's state machine
// and answer at once; the outcome comes later through the callbacks, which the library calls on
// its own threads. Results: KELVANE_OK 0, KELVANE_ERROR 1. A post made before init or after
// destroy goes nowhere, and the call still answers 0.
//
// Threads: any host thread, except where a call says otherwise. Calls that post take the
// library's channel lock for a moment, as does send_settings; the library never holds that lock
// while it calls a callback, so a callback may post.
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
// copy): the table must outlive the library's use (until destroy). ip arguments are valid during
// the call only. client_connection_state and streaming_state run on the state-machine thread,
// protocol_mismatch on the network thread; none may call destroy.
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

// Creates the logger and the state machine, starts it and posts INIT (the machine then opens
// the network host on UDP 8002 and builds the pipelines, reporting through streaming_state).
// 0 when posted. 1 (and nothing started) when callbacks or one of its members is NULL, and 1
// for a second init while the machine exists (until destroy). image is not read.
int kelvane_client_init(Callback_t *callbacks, Image_t *image);
// Posts CONNECT to the streamer at address:port (the port travels as 16 bits). address is kept,
// not copied: it must stay valid until the library has handled the call (the next callback about
// that streamer). Always 0.
int kelvane_client_connect(char *address, int port);
// Posts DISCONNECT, address kept as with connect. Always 0.
int kelvane_client_disconnect(char *address, int port);
// Posts CLEANUP (ends the connection and the pipelines; the machine then reports RESET).
// Always 0.
int kelvane_client_cleanup(void);
// Ends the state machine and the network thread. Always 0. The host's last call: not from a
// callback or a library thread (it joins them).
int kelvane_client_destroy(void);
// The library's state as a new JSON object the caller releases with json_decref(); NULL when it
// cannot be made. Any state.
json_t *kelvane_client_json_dump_state(void);
// The playback position callback handed to the audio playback plug-in: ts is the stamp of the
// sound now playing, against which the jitter buffers release frames. Called on the playback
// plug-in's thread. Always 0.
int kelvane_client_sync(uint32_t ts);
// Sends the display's size and the wanted encode size to the connected streamer (reliably,
// sizes as unsigned 32-bit values); nothing without a connection. Always 0.
int kelvane_client_send_settings(int width, int height, int enc_width, int enc_height);
// With send non-zero, send_settings with width x height for both sizes; else nothing. Always 0.
int kelvane_client_set_resolution(int width, int height, int send);
// Sends the receiver's VERSION message to the current streamer (nothing without one). Any
// thread; it holds the lock that guards the channel while it sends.
void kelvane_send_version(void);

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_LIBKELVANE_CLIENT_H
