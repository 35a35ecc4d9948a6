// Internal state of the transport: intrusive command lists, pools, per-peer queues and the wire
// layout helpers. Not part of the public interface.
#ifndef KELVANE_ENET_KV_ENET_INTERNAL_H
#define KELVANE_ENET_KV_ENET_INTERNAL_H

#include "enet/kv_enet.h"

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace kvenet {

// ---- wire layout -----------------------------------------------------------------------------

enum : enet_uint8 {
    CMD_NONE = 0,
    CMD_ACKNOWLEDGE = 1,
    CMD_CONNECT = 2,
    CMD_VERIFY_CONNECT = 3,
    CMD_DISCONNECT = 4,
    CMD_PING = 5,
    CMD_SEND_RELIABLE = 6,
    CMD_SEND_UNRELIABLE = 7,
    CMD_SEND_FRAGMENT = 8,
    CMD_SEND_UNSEQUENCED = 9,
    CMD_BANDWIDTH_LIMIT = 10,
    CMD_THROTTLE_CONFIGURE = 11,
    CMD_SEND_UNRELIABLE_FRAGMENT = 12,
    CMD_COUNT = 13,
    CMD_MASK = 0x0F,
    CMD_FLAG_ACKNOWLEDGE = 0x80,
    CMD_FLAG_UNSEQUENCED = 0x40
};

enum : enet_uint16 {
    HEADER_FLAG_COMPRESSED = 1u << 14,
    HEADER_FLAG_SENT_TIME = 1u << 15,
    HEADER_FLAG_MASK = HEADER_FLAG_COMPRESSED | HEADER_FLAG_SENT_TIME,
    HEADER_SESSION_MASK = 3u << 12,
    HEADER_SESSION_SHIFT = 12
};

// Field offsets of the datagram header and of each command (big-endian on the wire), named as
// the protocol names them. Every command starts with the command header.
struct Header {  // the peer ID word carries the flags and the session ID
    static constexpr size_t peerID = 0, sentTime = 2, size = 4;
};
struct CommandHeader {
    static constexpr size_t command = 0, channelID = 1, reliableSequenceNumber = 2, size = 4;
};
struct Acknowledge {
    static constexpr size_t receivedReliableSequenceNumber = 4, receivedSentTime = 6, size = 8;
};
// VERIFY_CONNECT is CONNECT up to connectID.
struct Connect {
    static constexpr size_t outgoingPeerID = 4, incomingSessionID = 6, outgoingSessionID = 7,
                            mtu = 8, windowSize = 12, channelCount = 16, incomingBandwidth = 20,
                            outgoingBandwidth = 24, packetThrottleInterval = 28,
                            packetThrottleAcceleration = 32, packetThrottleDeceleration = 36,
                            connectID = 40, data = 44, size = 48;
};
struct VerifyConnect : Connect {
    static constexpr size_t size = connectID + 4;
};
struct Disconnect {
    static constexpr size_t data = 4, size = 8;
};
struct Ping {
    static constexpr size_t size = 4;
};
struct SendReliable {
    static constexpr size_t dataLength = 4, size = 6;
};
struct SendUnreliable {
    static constexpr size_t unreliableSequenceNumber = 4, dataLength = 6, size = 8;
};
struct SendUnsequenced {
    static constexpr size_t unsequencedGroup = 4, dataLength = 6, size = 8;
};
// Both fragment commands; an unreliable fragment's start number is an unreliable one.
struct SendFragment {
    static constexpr size_t startSequenceNumber = 4, dataLength = 6, fragmentCount = 8,
                            fragmentNumber = 12, totalLength = 16, fragmentOffset = 20, size = 24;
};
struct BandwidthLimit {
    static constexpr size_t incomingBandwidth = 4, outgoingBandwidth = 8, size = 12;
};
struct ThrottleConfigure {
    static constexpr size_t packetThrottleInterval = 4, packetThrottleAcceleration = 8,
                            packetThrottleDeceleration = 12, size = 16;
};

// Each size is where its last field ends.
static_assert(Header::sentTime + 2 == Header::size);
static_assert(CommandHeader::reliableSequenceNumber + 2 == CommandHeader::size);
static_assert(Acknowledge::receivedSentTime + 2 == Acknowledge::size);
static_assert(Connect::data + 4 == Connect::size);
static_assert(VerifyConnect::size == 44);
static_assert(Disconnect::data + 4 == Disconnect::size);
static_assert(Ping::size == CommandHeader::size);
static_assert(SendReliable::dataLength + 2 == SendReliable::size);
static_assert(SendUnreliable::dataLength + 2 == SendUnreliable::size);
static_assert(SendUnsequenced::dataLength + 2 == SendUnsequenced::size);
static_assert(SendFragment::fragmentOffset + 4 == SendFragment::size);
static_assert(BandwidthLimit::outgoingBandwidth + 4 == BandwidthLimit::size);
static_assert(ThrottleConfigure::packetThrottleDeceleration + 4 == ThrottleConfigure::size);

inline constexpr enet_uint8 kCommandSizes[CMD_COUNT] = {0,
                                                        Acknowledge::size,
                                                        Connect::size,
                                                        VerifyConnect::size,
                                                        Disconnect::size,
                                                        Ping::size,
                                                        SendReliable::size,
                                                        SendUnreliable::size,
                                                        SendFragment::size,
                                                        SendUnsequenced::size,
                                                        BandwidthLimit::size,
                                                        ThrottleConfigure::size,
                                                        SendFragment::size};

constexpr size_t kHeaderSize = Header::size;
constexpr size_t kCommandHeaderSize = CommandHeader::size;
constexpr size_t kMaxCommandSize = Connect::size;
constexpr size_t kFragmentHeaderSize = SendFragment::size;
constexpr size_t kAckSize = Acknowledge::size;
constexpr size_t kPingSize = Ping::size;
constexpr size_t kMaxBuffers = 1 + 2 * ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS;
// Longest run of queued events handed out before the socket is read and sends go out again.
constexpr enet_uint32 kDispatchSliceMs = 5;
// Bytes that all unfinished reassemblies of one host may announce together.
constexpr size_t kMaxReassemblyBytes = 64 * 1024 * 1024;

inline enet_uint16 rd16(const enet_uint8 *p) {
    return enet_uint16((p[0] << 8) | p[1]);
}
inline enet_uint32 rd32(const enet_uint8 *p) {
    return (enet_uint32(p[0]) << 24) | (enet_uint32(p[1]) << 16) | (enet_uint32(p[2]) << 8) | p[3];
}
inline void wr16(enet_uint8 *p, enet_uint16 v) {
    p[0] = enet_uint8(v >> 8);
    p[1] = enet_uint8(v);
}
inline void wr32(enet_uint8 *p, enet_uint32 v) {
    p[0] = enet_uint8(v >> 24);
    p[1] = enet_uint8(v >> 16);
    p[2] = enet_uint8(v >> 8);
    p[3] = enet_uint8(v);
}

inline enet_uint32 time_diff(enet_uint32 a, enet_uint32 b) {
    return ENET_TIME_DIFFERENCE(a, b);
}

// ---- intrusive list --------------------------------------------------------------------------

struct Link {
    Link *prev = nullptr;
    Link *next = nullptr;
};

inline void link_insert_before(Link *pos, Link *x) {
    x->prev = pos->prev;
    x->next = pos;
    pos->prev->next = x;
    pos->prev = x;
}
inline Link *link_remove(Link *x) {
    x->prev->next = x->next;
    x->next->prev = x->prev;
    x->prev = x->next = nullptr;
    return x;
}

// A circular list with a sentinel; never copied or moved once in use.
struct List {
    Link head;
    List() { head.prev = head.next = &head; }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    bool empty() const { return head.next == &head; }
    Link *begin() { return head.next; }
    Link *end() { return &head; }
    Link *last() { return head.prev; }
    void push_back(Link *x) { link_insert_before(&head, x); }
    // Moves [first, last] (inclusive, in order) before pos.
    static void splice_before(Link *pos, Link *first, Link *last) {
        first->prev->next = last->next;
        last->next->prev = first->prev;
        first->prev = pos->prev;
        last->next = pos;
        pos->prev->next = first;
        pos->prev = last;
    }
};

// ---- commands --------------------------------------------------------------------------------

struct OutgoingCommand : Link {
    enet_uint16 reliableSequenceNumber = 0;
    enet_uint16 unreliableSequenceNumber = 0;
    enet_uint32 sentTime = 0;
    enet_uint32 roundTripTimeout = 0;
    enet_uint32 roundTripTimeoutLimit = 0;
    enet_uint32 fragmentOffset = 0;
    enet_uint16 fragmentLength = 0;
    enet_uint16 sendAttempts = 0;
    ENetPacket *packet = nullptr;
    enet_uint8 wireSize = 0;
    enet_uint8 wire[kMaxCommandSize];  // encoded command, sequence numbers filled in at setup
    enet_uint8 command() const { return wire[CommandHeader::command]; }
    enet_uint8 channelID() const { return wire[CommandHeader::channelID]; }
};

struct IncomingCommand : Link {
    enet_uint16 reliableSequenceNumber = 0;
    enet_uint16 unreliableSequenceNumber = 0;
    enet_uint8 command = 0;
    enet_uint8 channelID = 0;
    enet_uint32 fragmentCount = 0;
    enet_uint32 fragmentsRemaining = 0;
    std::vector<enet_uint32> fragments;  // bitmap of received fragments
    ENetPacket *packet = nullptr;
    size_t reassemblyBytes = 0;  // counted in the host's budget until complete or released
};

// Free-list pool so the steady state does not allocate per command.
template <class T>
class Pool {
  public:
    T *get() {
        if (free_.empty()) {
            store_.push_back(std::make_unique<T>());
            return store_.back().get();
        }
        T *t = free_.back();
        free_.pop_back();
        return t;
    }
    void put(T *t) {
        t->prev = t->next = nullptr;
        free_.push_back(t);
    }

  private:
    std::vector<std::unique_ptr<T>> store_;
    std::vector<T *> free_;
};

struct Channel {
    enet_uint16 outgoingReliableSequenceNumber = 0;
    enet_uint16 outgoingUnreliableSequenceNumber = 0;
    enet_uint16 usedReliableWindows = 0;
    enet_uint16 reliableWindows[ENET_PEER_RELIABLE_WINDOWS] = {};
    enet_uint16 incomingReliableSequenceNumber = 0;
    enet_uint16 incomingUnreliableSequenceNumber = 0;
    List incomingReliableCommands;
    List incomingUnreliableCommands;
};

struct Acknowledgement {
    enet_uint16 reliableSequenceNumber;
    enet_uint16 sentTime;
    enet_uint8 channelID;
    enet_uint8 command;
};

}  // namespace kvenet

struct _ENetPeerQueues {
    std::vector<kvenet::Acknowledgement> acknowledgements;
    size_t ackHead = 0;
    kvenet::List sentReliableCommands;
    kvenet::List sentUnreliableCommands;
    kvenet::List outgoingReliableCommands;
    kvenet::List outgoingUnreliableCommands;
    kvenet::List dispatchedCommands;
    size_t outgoingControlCommands = 0;  // channel-0xFF commands in outgoingReliableCommands
    std::unique_ptr<kvenet::Channel[]> channels;
    bool needsDispatch = false;
    enet_uint32 halfOpenSince = 0;  // service time of the CONNECT while ACKNOWLEDGING_CONNECT
    bool acks_empty() const { return ackHead >= acknowledgements.size(); }
};

struct _ENetHostInternal {
    std::unique_ptr<ENetPeer[]> peers;
    std::unique_ptr<_ENetPeerQueues[]> queues;
    std::deque<ENetPeer *> dispatchQueue;
    kvenet::Pool<kvenet::OutgoingCommand> outgoingPool;
    kvenet::Pool<kvenet::IncomingCommand> incomingPool;
    // datagram assembly
    enet_uint16 headerFlags = 0;
    size_t commandCount = 0;
    size_t bufferCount = 0;
    size_t packetSize = 0;
    bool continueSending = false;
    enet_uint8 headerData[kvenet::kHeaderSize];
    enet_uint8 commands[ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS][kvenet::kMaxCommandSize];
    ENetBuffer buffers[kvenet::kMaxBuffers];
    // the datagram being handled
    ENetAddress receivedAddress{};
    const enet_uint8 *receivedData = nullptr;
    size_t receivedDataLength = 0;
    enet_uint32 lastPassTime = 0;  // last service pass that read the socket and sent
    size_t reassemblyBytes = 0;    // announced by unfinished reassemblies, all peers
    enet_uint32 refusedConnects = 0;
    ENetAddress lastRefusedAddress{};
    // datagrams read in one batch and not yet handled
    static constexpr size_t kBatch = 32;
    size_t batchCount = 0;
    size_t batchNext = 0;
    ENetAddress batchAddress[kBatch]{};
    size_t batchLength[kBatch]{};
    bool batchTruncated[kBatch]{};
    enet_uint8 batchData[kBatch][ENET_PROTOCOL_MAXIMUM_MTU];
};

namespace kvenet {

inline _ENetPeerQueues &Q(ENetPeer *peer) {
    return *peer->queues;
}

// packet.cpp
// A zeroed packet for reassembly; large ones are mapped so untouched pages cost nothing.
ENetPacket *reassembly_packet_create(size_t dataLength, enet_uint32 flags);

// peer.cpp
void peer_on_connect(ENetPeer *peer);
void peer_on_disconnect(ENetPeer *peer);
void peer_reset_queues(ENetPeer *peer);
void peer_setup_channels(ENetPeer *peer, size_t channelCount);
OutgoingCommand *peer_queue_outgoing_command(ENetPeer *peer, const enet_uint8 *wire,
                                             size_t wireSize, ENetPacket *packet,
                                             enet_uint32 offset, enet_uint16 length);
// Where a command belongs in a channel's incoming list (searched from the newest end): the link
// it goes after, and the queued command with the same sequence numbers, if there is one.
struct IncomingPlace {
    Link *after;
    IncomingCommand *same;
};
IncomingPlace peer_find_incoming_reliable(Channel *channel, enet_uint16 rel);
IncomingPlace peer_find_incoming_unreliable(Channel *channel, enet_uint16 rel, enet_uint16 unrel);
IncomingCommand *peer_queue_incoming_command(ENetPeer *peer, enet_uint8 command,
                                             enet_uint8 channelID,
                                             enet_uint16 reliableSequenceNumber,
                                             enet_uint16 unreliableSequenceNumber, const void *data,
                                             size_t dataLength, enet_uint32 flags,
                                             enet_uint32 fragmentCount, bool *discarded);
void peer_dispatch_incoming_reliable_commands(ENetPeer *peer, Channel *channel);
void peer_dispatch_incoming_unreliable_commands(ENetPeer *peer, Channel *channel);
bool peer_queue_acknowledgement(ENetPeer *peer, enet_uint8 command, enet_uint8 channelID,
                                enet_uint16 reliableSequenceNumber, enet_uint16 sentTime);
ENetPacket *peer_receive(ENetPeer *peer, enet_uint8 *channelID);
int peer_throttle(ENetPeer *peer, enet_uint32 rtt);
void peer_mark_dispatch(ENetPeer *peer);
void packet_unref(ENetPacket *packet, bool sent);
void release_outgoing(ENetHost *host, OutgoingCommand *cmd);
void release_incoming(ENetHost *host, IncomingCommand *cmd);
// Returns a reassembly's share of the host budget (complete or given up).
void reassembly_done(ENetHost *host, IncomingCommand *cmd);
bool window_in_receive_range(enet_uint16 seq, enet_uint16 current);

// protocol.cpp
// Connected, or connected and leaving once its data is out.
bool connected_state(const ENetPeer *peer);
enet_uint32 clamp_window(enet_uint32 w);
// Reliable window of a link limited by the bandwidths of its two ends (0: unlimited): the
// tighter limit when both are set, the one that is set otherwise.
enet_uint32 link_window_size(enet_uint32 a, enet_uint32 b);
// The fields of a CONNECT or VERIFY_CONNECT command up to connectID, which they share.
void write_connect_fields(enet_uint8 *wire, enet_uint8 command, const ENetPeer *peer,
                          enet_uint8 incomingSessionID, enet_uint8 outgoingSessionID,
                          enet_uint32 windowSize, size_t channelCount);
void change_state(ENetPeer *peer, ENetPeerState state);
void dispatch_state(ENetHost *host, ENetPeer *peer, ENetPeerState state);
int send_outgoing_commands(ENetHost *host, ENetEvent *event, bool checkForTimeouts);
int dispatch_incoming_commands(ENetHost *host, ENetEvent *event);
// Handles one datagram as received from address; the fuzz target enters here.
int handle_datagram(ENetHost *host, const ENetAddress *address, const enet_uint8 *data,
                    size_t length, ENetEvent *event);

// host.cpp
void host_bandwidth_throttle(ENetHost *host);

}  // namespace kvenet

#endif  // KELVANE_ENET_KV_ENET_INTERNAL_H
