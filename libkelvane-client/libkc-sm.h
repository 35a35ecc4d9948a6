// The client's streaming state machine "kc-streaming-sm": RESET, INIT and STREAMING.
#ifndef KELVANE_LIBKC_SM_H
#define KELVANE_LIBKC_SM_H

#include <stdint.h>

#include "kelvane_private.h"
#include "libkelvane-client.h"
#include "state-machine.h"
#include "streaming-sm.h"

#ifdef __cplusplus
extern "C" {
#endif

// StateMessage_t.message_type of the client's machine.
typedef enum STRSM_MSG_t {
    STRSM_MSG_INIT = 0,
    STRSM_MSG_CONNECT = 1,  // val1 port (16 bits), obj the caller's address text
    STRSM_MSG_START_STREAMING = 2,
    STRSM_MSG_DISCONNECT = 3,  // val1 port (16 bits), obj address text or NULL
    STRSM_MSG_STOP_STREAMING = 4,
    STRSM_MSG_CLEANUP = 5,
    // Work the network thread hands over, handled in every state (see kc_record.h).
    STRSM_MSG_CONNECTION_STATE = 100,  // val1 kc_state_port_pack, val2 IPv4 address
    STRSM_MSG_AV_SETTINGS = 101,       // no values: the latest kc_post_av_settings gave
} STRSM_MSG_t;

// STRSM_MSG_CONNECTION_STATE's val1: the state in the low 8 bits, the port's 16 bits above it.
static inline uint32_t kc_state_port_pack(ClientConnectionState_t state, int port) {
    return ((uint32_t)state & 0xff) | ((uint32_t)(uint16_t)port << 8);
}
static inline void kc_state_port_unpack(uint32_t val1, ClientConnectionState_t *state, int *port) {
    *state = (ClientConnectionState_t)(val1 & 0xff);
    *port = (int)((val1 >> 8) & 0xffff);
}

// The machine; its states and state functions are declared in streaming-sm.h.
extern StateMachine_t *kc_strsm;
// Where the machine is kept: changes of kc_strsm are made under kc_lock, which the dump holds.
extern const StrsmSlot_t kc_strsm_slot;

void libkc_sm_init(void);
void libkc_sm_start(void);
void libkc_sm_destroy(void);
// Hands the streamer's latest AV settings to the machine (network thread), with the newest
// video stamp handed to the video buffer before them (when video_before is set). Settings that
// arrive while earlier ones still wait replace them, but keep the stamp of the first: at most
// one STRSM_MSG_AV_SETTINGS is queued. 0 when there is no machine to take them.
int kc_post_av_settings(int caps, int buffer_period, int video_before, uint32_t last_video);
// Hands a STRSM_MSG_CONNECTION_STATE or STRSM_MSG_START_STREAMING to the machine (network thread)
// and counts it until the machine takes it. 1 posted, 0 no machine.
int kc_post_handover(uint32_t type, uint32_t val1, uint32_t val2);
// Hand-overs posted and not yet taken by the machine.
int kc_handovers_pending(void);

int do_kc_init(void);
int kc_init_network(void);
void do_kc_video_cleanup(void);
void do_kc_audio_cleanup(void);
void do_kc_client_cleanup(void);
int do_client_disconnect(char *ip, int port);
void update_streaming_state(StreamingState_t state);

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_LIBKC_SM_H
