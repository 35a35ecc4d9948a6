/* Reliable UDP transport speaking the ENet 1.3.x wire protocol, with the system's additions:
 * type-of-service option, cumulative per-peer counters, a time-out disconnect event, a query for
 * reliable data in flight and retransmission time-outs taken anew from the round-trip estimate.
 *
 * The API keeps the ENet names so callers read like plain ENet use. Not thread-safe: every call on
 * a host and its peers must be serialised by the caller. */
#ifndef KELVANE_ENET_KV_ENET_H
#define KELVANE_ENET_KV_ENET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t enet_uint8;
typedef uint16_t enet_uint16;
typedef uint32_t enet_uint32;
typedef uint64_t enet_uint64;

#define ENET_VERSION_MAJOR 1
#define ENET_VERSION_MINOR 3
#define ENET_VERSION_PATCH 12
#define ENET_VERSION_CREATE(major, minor, patch) (((major) << 16) | ((minor) << 8) | (patch))
#define ENET_VERSION_GET_MAJOR(version) (((version) >> 16) & 0xFF)
#define ENET_VERSION_GET_MINOR(version) (((version) >> 8) & 0xFF)
#define ENET_VERSION_GET_PATCH(version) ((version)&0xFF)
#define ENET_VERSION ENET_VERSION_CREATE(ENET_VERSION_MAJOR, ENET_VERSION_MINOR, ENET_VERSION_PATCH)

typedef enet_uint32 ENetVersion;

#define ENET_TIME_OVERFLOW 86400000
#define ENET_TIME_LESS(a, b) ((a) - (b) >= ENET_TIME_OVERFLOW)
#define ENET_TIME_GREATER(a, b) ((b) - (a) >= ENET_TIME_OVERFLOW)
#define ENET_TIME_LESS_EQUAL(a, b) (!ENET_TIME_GREATER(a, b))
#define ENET_TIME_GREATER_EQUAL(a, b) (!ENET_TIME_LESS(a, b))
#define ENET_TIME_DIFFERENCE(a, b) ((a) - (b) >= ENET_TIME_OVERFLOW ? (b) - (a) : (a) - (b))

/* ---- sockets ----------------------------------------------------------------------------------
 */

typedef int ENetSocket;
#define ENET_SOCKET_NULL (-1)

typedef enum _ENetSocketType {
    ENET_SOCKET_TYPE_STREAM = 1,
    ENET_SOCKET_TYPE_DATAGRAM = 2
} ENetSocketType;

typedef enum _ENetSocketWait {
    ENET_SOCKET_WAIT_NONE = 0,
    ENET_SOCKET_WAIT_SEND = (1 << 0),
    ENET_SOCKET_WAIT_RECEIVE = (1 << 1),
    ENET_SOCKET_WAIT_INTERRUPT = (1 << 2)
} ENetSocketWait;

typedef enum _ENetSocketOption {
    ENET_SOCKOPT_NONBLOCK = 1,
    ENET_SOCKOPT_BROADCAST = 2,
    ENET_SOCKOPT_RCVBUF = 3,
    ENET_SOCKOPT_SNDBUF = 4,
    ENET_SOCKOPT_REUSEADDR = 5,
    ENET_SOCKOPT_RCVTIMEO = 6,
    ENET_SOCKOPT_SNDTIMEO = 7,
    ENET_SOCKOPT_ERROR = 8,
    ENET_SOCKOPT_NODELAY = 9,
    ENET_SOCKOPT_TOS = 10 /* IP type-of-service byte of the socket's datagrams */
} ENetSocketOption;

#define ENET_HOST_ANY 0
#define ENET_HOST_BROADCAST 0xFFFFFFFFU
#define ENET_PORT_ANY 0

/* IPv4 address: host in network byte order, port in host byte order. */
typedef struct _ENetAddress {
    enet_uint32 host;
    enet_uint16 port;
} ENetAddress;

/* Same layout as struct iovec. */
typedef struct _ENetBuffer {
    void *data;
    size_t dataLength;
} ENetBuffer;

/* ---- packets ----------------------------------------------------------------------------------
 */

typedef enum _ENetPacketFlag {
    ENET_PACKET_FLAG_RELIABLE = (1 << 0),
    ENET_PACKET_FLAG_UNSEQUENCED = (1 << 1),
    ENET_PACKET_FLAG_NO_ALLOCATE = (1 << 2),
    ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT = (1 << 3),
    ENET_PACKET_FLAG_SENT = (1 << 8)
} ENetPacketFlag;

struct _ENetPacket;
typedef void (*ENetPacketFreeCallback)(struct _ENetPacket *);

typedef struct _ENetPacket {
    size_t referenceCount;
    enet_uint32 flags;
    enet_uint8 *data;
    size_t dataLength;
    ENetPacketFreeCallback freeCallback;
    void *userData;
} ENetPacket;

/* ---- protocol constants -----------------------------------------------------------------------
 */

enum {
    ENET_PROTOCOL_MINIMUM_MTU = 576,
    ENET_PROTOCOL_MAXIMUM_MTU = 4096,
    ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS = 32,
    ENET_PROTOCOL_MINIMUM_WINDOW_SIZE = 4096,
    ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE = 65536,
    ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT = 1,
    ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT = 255,
    ENET_PROTOCOL_MAXIMUM_PEER_ID = 0xFFF,
    ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT = 1024 * 1024
};

enum {
    ENET_HOST_RECEIVE_BUFFER_SIZE = 256 * 1024,
    ENET_HOST_SEND_BUFFER_SIZE = 256 * 1024,
    ENET_HOST_BANDWIDTH_THROTTLE_INTERVAL = 1000,
    ENET_HOST_DEFAULT_MTU = 1400,
    ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE = 32 * 1024 * 1024,
    ENET_HOST_DEFAULT_MAXIMUM_WAITING_DATA = 32 * 1024 * 1024,

    ENET_PEER_DEFAULT_ROUND_TRIP_TIME = 500,
    ENET_PEER_DEFAULT_PACKET_THROTTLE = 32,
    ENET_PEER_PACKET_THROTTLE_SCALE = 32,
    ENET_PEER_PACKET_THROTTLE_COUNTER = 7,
    ENET_PEER_PACKET_THROTTLE_ACCELERATION = 2,
    ENET_PEER_PACKET_THROTTLE_DECELERATION = 2,
    ENET_PEER_PACKET_THROTTLE_INTERVAL = 5000,
    ENET_PEER_PACKET_LOSS_SCALE = (1 << 16),
    ENET_PEER_PACKET_LOSS_INTERVAL = 10000,
    ENET_PEER_WINDOW_SIZE_SCALE = 64 * 1024,
    ENET_PEER_TIMEOUT_LIMIT = 32,
    ENET_PEER_TIMEOUT_MINIMUM = 5000,
    ENET_PEER_TIMEOUT_MAXIMUM = 30000,
    ENET_PEER_PING_INTERVAL = 500,
    ENET_PEER_UNSEQUENCED_WINDOWS = 64,
    ENET_PEER_UNSEQUENCED_WINDOW_SIZE = 1024,
    ENET_PEER_FREE_UNSEQUENCED_WINDOWS = 32,
    ENET_PEER_RELIABLE_WINDOWS = 16,
    ENET_PEER_RELIABLE_WINDOW_SIZE = 0x1000,
    ENET_PEER_FREE_RELIABLE_WINDOWS = 8
};

/* ---- peers ------------------------------------------------------------------------------------
 */

typedef enum _ENetPeerState {
    ENET_PEER_STATE_DISCONNECTED = 0,
    ENET_PEER_STATE_CONNECTING = 1,
    ENET_PEER_STATE_ACKNOWLEDGING_CONNECT = 2,
    ENET_PEER_STATE_CONNECTION_PENDING = 3,
    ENET_PEER_STATE_CONNECTION_SUCCEEDED = 4,
    ENET_PEER_STATE_CONNECTED = 5,
    ENET_PEER_STATE_DISCONNECT_LATER = 6,
    ENET_PEER_STATE_DISCONNECTING = 7,
    ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT = 8,
    ENET_PEER_STATE_ZOMBIE = 9
} ENetPeerState;

struct _ENetHost;
struct _ENetPeerQueues; /* internal: command queues, channels, reassembly */

typedef struct _ENetPeer {
    struct _ENetHost *host;
    enet_uint16 outgoingPeerID;
    enet_uint16 incomingPeerID;
    enet_uint32 connectID;
    enet_uint8 outgoingSessionID;
    enet_uint8 incomingSessionID;
    ENetAddress address; /* remote end */
    void *data;          /* free for the application; not touched by a reset */
    ENetPeerState state;
    size_t channelCount;
    enet_uint32 incomingBandwidth;
    enet_uint32 outgoingBandwidth;
    enet_uint32 incomingBandwidthThrottleEpoch;
    enet_uint32 outgoingBandwidthThrottleEpoch;
    enet_uint32 incomingDataTotal;
    enet_uint32 totalDataReceived; /* bytes of every datagram accepted for this peer */
    enet_uint32 outgoingDataTotal;
    enet_uint32 totalDataSent; /* bytes of every datagram sent to this peer */
    enet_uint32 lastSendTime;
    enet_uint32 lastReceiveTime;
    enet_uint32 nextTimeout;
    enet_uint32 earliestTimeout;
    enet_uint32 packetLossEpoch;
    enet_uint32 packetsSent;
    enet_uint32 totalPacketsSent; /* reliable commands sent, retransmissions included */
    enet_uint32 packetsLost;
    enet_uint32 packetLoss;       /* smoothed, scaled by ENET_PEER_PACKET_LOSS_SCALE */
    enet_uint32 totalPacketsLost; /* reliable commands whose retransmission time-out expired */
    enet_uint32 packetLossVariance;
    enet_uint32 packetLossInstant; /* loss of the last completed loss epoch, whole percent */
    enet_uint32 packetThrottle;
    enet_uint32 packetThrottleLimit;
    enet_uint32 packetThrottleCounter;
    enet_uint32 packetThrottleEpoch;
    enet_uint32 packetThrottleAcceleration;
    enet_uint32 packetThrottleDeceleration;
    enet_uint32 packetThrottleInterval;
    enet_uint32 pingInterval;
    enet_uint32 timeoutLimit;
    enet_uint32 timeoutMinimum;
    enet_uint32 timeoutMaximum;
    enet_uint32 lastRoundTripTime;
    enet_uint32 lowestRoundTripTime;
    enet_uint32 lastRoundTripTimeVariance;
    enet_uint32 highestRoundTripTimeVariance;
    enet_uint32 roundTripTime; /* ms, smoothed */
    enet_uint32 roundTripTimeVariance;
    enet_uint32 mtu;
    enet_uint32 windowSize;
    enet_uint32 reliableDataInTransit;
    enet_uint16 outgoingReliableSequenceNumber;
    enet_uint16 incomingUnsequencedGroup;
    enet_uint16 outgoingUnsequencedGroup;
    enet_uint32 unsequencedWindow[ENET_PEER_UNSEQUENCED_WINDOW_SIZE / 32];
    enet_uint32 eventData;
    size_t totalWaitingData;
    /* The byte totals above wrap at 2^32; these run beside them without wrapping and are zeroed
     * by the same reset. */
    enet_uint64 totalDataSent64;
    enet_uint64 totalDataReceived64;
    struct _ENetPeerQueues *queues;
} ENetPeer;

/* ---- hosts and events -------------------------------------------------------------------------
 */

struct _ENetHostInternal;

typedef struct _ENetHost {
    ENetSocket socket;
    ENetAddress address; /* as bound */
    enet_uint32 incomingBandwidth;
    enet_uint32 outgoingBandwidth;
    enet_uint32 bandwidthThrottleEpoch;
    enet_uint32 mtu;
    enet_uint32 randomSeed;
    int recalculateBandwidthLimits;
    ENetPeer *peers;
    size_t peerCount;
    size_t channelLimit;
    enet_uint32 serviceTime;
    size_t connectedPeers;
    size_t bandwidthLimitedPeers;
    size_t duplicatePeers;
    size_t maximumPacketSize;
    size_t maximumWaitingData;
    enet_uint32 totalSentData;
    enet_uint32 totalSentPackets;
    enet_uint32 totalReceivedData;
    enet_uint32 totalReceivedPackets;
    struct _ENetHostInternal *internal;
} ENetHost;

typedef enum _ENetEventType {
    ENET_EVENT_TYPE_NONE = 0,
    ENET_EVENT_TYPE_CONNECT = 1,
    ENET_EVENT_TYPE_DISCONNECT = 2,
    ENET_EVENT_TYPE_RECEIVE = 3,
    /* the peer was dropped because the remote stopped acknowledging (or never answered a
     * connect); data 0, no packet */
    ENET_EVENT_TYPE_DISCONNECT_TIMEOUT = 4
} ENetEventType;

typedef struct _ENetEvent {
    ENetEventType type;
    ENetPeer *peer;
    enet_uint8 channelID;
    enet_uint32 data;
    ENetPacket *packet;
} ENetEvent;

/* ---- functions --------------------------------------------------------------------------------
 */

int enet_initialize(void);
void enet_deinitialize(void);
ENetVersion enet_linked_version(void); /* 1.3.12 */

enet_uint32 enet_time_get(void);
void enet_time_set(enet_uint32 newTimeBase);

ENetSocket enet_socket_create(ENetSocketType type);
int enet_socket_bind(ENetSocket socket, const ENetAddress *address);
int enet_socket_get_address(ENetSocket socket, ENetAddress *address);
int enet_socket_set_option(ENetSocket socket, ENetSocketOption option, int value);
int enet_socket_get_option(ENetSocket socket, ENetSocketOption option, int *value);
/* Bytes sent, 0 when the socket would block, -1 on error. */
int enet_socket_send(ENetSocket socket, const ENetAddress *address, const ENetBuffer *buffers,
                     size_t bufferCount);
/* Bytes received, 0 when nothing is waiting, -1 on error or a truncated datagram. */
int enet_socket_receive(ENetSocket socket, ENetAddress *address, ENetBuffer *buffers,
                        size_t bufferCount);
int enet_socket_wait(ENetSocket socket, enet_uint32 *condition, enet_uint32 timeout);
void enet_socket_destroy(ENetSocket socket);

int enet_address_set_host_ip(ENetAddress *address, const char *hostName);
int enet_address_set_host(ENetAddress *address, const char *hostName);
int enet_address_get_host_ip(const ENetAddress *address, char *hostName, size_t nameLength);
int enet_address_get_host(const ENetAddress *address, char *hostName, size_t nameLength);

ENetPacket *enet_packet_create(const void *data, size_t dataLength, enet_uint32 flags);
void enet_packet_destroy(ENetPacket *packet);

ENetHost *enet_host_create(const ENetAddress *address, size_t peerCount, size_t channelLimit,
                           enet_uint32 incomingBandwidth, enet_uint32 outgoingBandwidth);
/* As enet_host_create; a non-zero tos is set as ENET_SOCKOPT_TOS (a failure there is ignored). */
ENetHost *enet_host_create_tos(const ENetAddress *address, size_t peerCount, size_t channelLimit,
                               enet_uint32 incomingBandwidth, enet_uint32 outgoingBandwidth,
                               enet_uint32 tos);
void enet_host_destroy(ENetHost *host);
ENetPeer *enet_host_connect(ENetHost *host, const ENetAddress *address, size_t channelCount,
                            enet_uint32 data);
int enet_host_check_events(ENetHost *host, ENetEvent *event);
int enet_host_service(ENetHost *host, ENetEvent *event, enet_uint32 timeout);
void enet_host_flush(ENetHost *host);
void enet_host_channel_limit(ENetHost *host, size_t channelLimit);
void enet_host_bandwidth_limit(ENetHost *host, enet_uint32 incomingBandwidth,
                               enet_uint32 outgoingBandwidth);
/* CONNECTs refused so far because their address already held duplicatePeers connections, and
 * the address of the last one. */
enet_uint32 enet_host_refused_connects(const ENetHost *host, ENetAddress *lastAddress);

int enet_peer_send(ENetPeer *peer, enet_uint8 channelID, ENetPacket *packet);
void enet_peer_ping(ENetPeer *peer);
void enet_peer_ping_interval(ENetPeer *peer, enet_uint32 pingInterval);
void enet_peer_timeout(ENetPeer *peer, enet_uint32 timeoutLimit, enet_uint32 timeoutMinimum,
                       enet_uint32 timeoutMaximum);
/* Drops the connection without telling the remote; zeroes the four totals (and their 64-bit
 * companions), keeps packetLossInstant. */
void enet_peer_reset(ENetPeer *peer);
void enet_peer_disconnect(ENetPeer *peer, enet_uint32 data);
void enet_peer_disconnect_now(ENetPeer *peer, enet_uint32 data);
void enet_peer_disconnect_later(ENetPeer *peer, enet_uint32 data);
void enet_peer_throttle_configure(ENetPeer *peer, enet_uint32 interval, enet_uint32 acceleration,
                                  enet_uint32 deceleration);
/* 1 when the peer is not CONNECTED or has no reliable payload sent and unacknowledged, else 0. */
int enet_peer_reliable_queues_empty(ENetPeer *peer);

#ifdef __cplusplus
}
#endif

#endif /* KELVANE_ENET_KV_ENET_H */
