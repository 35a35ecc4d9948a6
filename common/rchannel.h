/* Reliable network: one transport host per streaming library, one channel record per connected
 * peer, a service step that turns each transport event into one event of its own, and reliable
 * and unsequenced sends on the three sub-channels (0 control, 1 video, 2 audio). */
#ifndef KELVANE_RCHANNEL_H
#define KELVANE_RCHANNEL_H

#include <jansson.h>
#include <stdint.h>

#include "utils/log.h"
#include "utils/threading.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Transport records, complete only inside the common library. */
struct _ENetHost;
struct _ENetPeer;
struct _ENetEvent;

#define RELNET_MAX_CHANNELS 32
#define RELNET_TIMEOUT_MAXIMUM 15000 /* ms without acknowledgement before a peer is dropped */
#define RELNET_TOS 0x48              /* DSCP AF21 */

typedef enum RChannelState_t {
    RCHANNEL_STATE_RESET = 0,
    RCHANNEL_STATE_STATE_INIT = 1,
    RCHANNEL_STATE_CONNECTING = 2,
    RCHANNEL_STATE_CONNECTED = 3,
    RCHANNEL_STATE_DISCONNECTING = 4,
    RCHANNEL_STATE_DISCONNECTED = 5
} RChannelState_t;

typedef struct RChannelMetrics_t {
    uint64_t bytes_sent;
    uint64_t bytes_received;
    uint32_t average_latency; /* ms, half the round trip */
    uint32_t connection_established_timestamp;
    uint32_t total_time_connected; /* s, while CONNECTED */
    uint32_t packets_sent;
    uint32_t packets_lost;
} RChannelMetrics_t;

typedef struct RChannelAddress_t {
    int port;
    char ip[22];
} RChannelAddress_t;

struct RelNet_t;

typedef struct RChannel_t {
    struct _ENetPeer *enet_peer;
    Lock_t *lock;
    Logger_t *logger;
    struct RelNet_t *relnet;
    RChannelState_t state;
    RChannelMetrics_t *metrics;
    RChannelAddress_t address;
    void *user;
} RChannel_t;

typedef enum RelNetEventType_t {
    RELNET_EVENT_ERROR = -1,
    RELNET_EVENT_NONE = 0,
    RELNET_EVENT_CONNECT = 1,
    RELNET_EVENT_DISCONNECT = 2,
    RELNET_EVENT_DISCONNECT_TIMEOUT = 3,
    RELNET_EVENT_RECEIVE = 4
} RelNetEventType_t;

typedef struct RelNetEvent_t {
    RelNetEventType_t type;
    RChannel_t *channel;
    int size;
} RelNetEvent_t;

struct RelNetInternal;

typedef struct RelNet_t {
    struct _ENetHost *enet_host;
    struct _ENetEvent *enet_event;
    RChannel_t **channels; /* RELNET_MAX_CHANNELS slots */
    Lock_t *lock;
    Logger_t *logger;
    RelNetEvent_t *event;
    struct RelNetInternal *internal; /* private to the reliable network */
} RelNet_t;

RelNet_t *relnet_create(int bind_port);
RChannel_t *relnet_connect(RelNet_t *relnet, const char *ip, int port);
void relnet_service(RelNet_t *relnet, int timeout, char *data, int *size);
void relnet_destroy(RelNet_t *relnet);

/* 0 queued, 1 refused. */
int rchannel_send(RChannel_t *channel, const char *data, int size, int channel_id);
int rchannel_send_reliable(RChannel_t *channel, const char *data, int size, int channel_id);
int internal_send_packet(RChannel_t *channel, const char *data, int size, int channel_id,
                         int reliable);

void rchannel_disconnect(RChannel_t *channel);
/* 0 disconnected, 1 failed or timed out. */
int rchannel_disconnect_sync(RChannel_t *channel);
int rchannel_close(RChannel_t *channel);
int rchannel_compare(RChannel_t *mainchan, RChannel_t *a);
RChannel_t *find_chan_for_peer(RChannel_t **channels, struct _ENetPeer *peer);
int rchannel_init(RChannel_t *channel);
void update_channel_metrics(RChannel_t *channel);
json_t *rchannel_json_dump(RChannel_t *channel);
void print_channel_metrics(RChannel_t *channel);

/* IPv4 address text; not named inet_ntop so that libc's function stays the one the process
 * uses. */
char *kelvane_inet_ntop(int af, const void *src, char *dst, int cnt);

#ifdef __cplusplus
}
#endif

#endif
