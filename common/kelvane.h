// State enumerations and result names shared by both streaming libraries and both daemons.
#ifndef KELVANE_KELVANE_H
#define KELVANE_KELVANE_H

#ifdef __cplusplus
extern "C" {
#endif

// Results of the streaming libraries' public functions.
typedef enum KelvaneResult_t {
    KELVANE_OK = 0,
    KELVANE_ERROR = 1,
    KELVANE_NOT_INITIALIZED = 3,
} KelvaneResult_t;

typedef enum StreamingState_t {
    STREAMING_STATE_RESET = 0,
    STREAMING_STATE_INIT = 1,
    STREAMING_STATE_STREAMING = 2,
} StreamingState_t;

typedef enum ClientConnectionState_t {
    CLIENT_STATE_CONNECTING = 0,
    CLIENT_STATE_CONNECTED = 1,
    CLIENT_STATE_HANDSHAKING = 2,
    CLIENT_STATE_READY = 3,
    CLIENT_STATE_DISCONNECTING = 4,
    CLIENT_STATE_DISCONNECTED = 5,
} ClientConnectionState_t;

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_KELVANE_H
