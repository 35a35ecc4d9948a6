// Types shared by the streaming libraries but not by their hosts.
#ifndef KELVANE_KELVANE_PRIVATE_H
#define KELVANE_KELVANE_PRIVATE_H

#include "kelvane.h"

#ifdef __cplusplus
extern "C" {
#endif

// Events that move a receiver connection from one ClientConnectionState_t to another.
typedef enum RemoteClientEvent_t {
    CLIENT_EVENT_CMD_CONNECT = 0,
    CLIENT_EVENT_CMD_DISCONNECT = 1,
    CLIENT_EVENT_NET_CONNECTED = 2,
    CLIENT_EVENT_PROTOCOL_START_HANDSHAKING = 3,
    CLIENT_EVENT_PROTOCOL_DONE_HANDSHAKING = 4,
    CLIENT_EVENT_NET_DISCONNECTED = 5,
    CLIENT_EVENT_NET_DISCONNECTED_TIMEOUT = 6,
    CLIENT_EVENT_DISCONNECTED_BUSY = 7,
    CLIENT_EVENT_DISCONNECTED_VERSION_MISMATCH = 8,
} RemoteClientEvent_t;

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_KELVANE_PRIVATE_H
