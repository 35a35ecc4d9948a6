// The server's streaming state machine "ks-streaming-sm": RESET, INIT and STREAMING.
#ifndef KELVANE_LIBKS_SM_H
#define KELVANE_LIBKS_SM_H

#include "kelvane_private.h"
#include "libkelvane-server.h"
#include "state-machine.h"
#include "streaming-sm.h"

#ifdef __cplusplus
extern "C" {
#endif

// StateMessage_t.message_type of the server's machine.
typedef enum STRSM_MSG_t {
    STRSM_MSG_INIT = 0,                 // val1 caps, obj Streamer_Callback_t*
    STRSM_MSG_CONNECT = 1,              // val1 port, obj heap copy of the address
    STRSM_MSG_DISCONNECT = 2,           // likewise
    STRSM_MSG_DISCONNECT_BUSY = 3,      // likewise
    STRSM_MSG_DISCONNECT_MISMATCH = 4,  // likewise
    STRSM_MSG_NET_CONNECTED = 5,        // never posted
    STRSM_MSG_READY_TO_STREAM = 6,
    STRSM_MSG_STOP_STREAMING = 7,
    STRSM_MSG_CLEANUP = 8,
} STRSM_MSG_t;

// The machine; its states and state functions are declared in streaming-sm.h.
extern StateMachine_t *ks_strsm;

void libks_sm_init(void);
void libks_sm_start(void);
void libks_sm_destroy(void);

// Actions; they run on the machine's thread.
int do_init_all(int caps, Streamer_Callback_t *callbacks);
int do_server_cleanup(void);
void internal_connect(char *ip, int port);
void internal_disconnect(char *ip, int port, RemoteClientEvent_t event);

// Posts a message carrying a heap copy of ip (taken here) to the machine.
void ks_post_address_message(STRSM_MSG_t type, const char *ip, int port);
// Posts a message without payload.
void ks_post_message(STRSM_MSG_t type);

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_LIBKS_SM_H
