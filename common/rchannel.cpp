#include "rchannel.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "enet/kv_enet.h"
#include "utils/log_budget.h"
#include "utils/time.h"

namespace {

constexpr int kSubChannels = 3;
constexpr int kWaitMs = 5;
constexpr uint32_t kRefreshMs = 500;
// Connections one remote address may hold: the wire protocol accepts anyone, so no single
// address may take every slot.
constexpr size_t kPeersPerAddress = 4;
constexpr uint32_t kRefusalLogMs = 1000;

// The metrics record as the channel allocates it: the public snapshot first, then what the
// snapshot is computed from. The transport's byte totals are 32-bit and wrap; the snapshot adds
// up their differences so the 64-bit counts keep going past 4 GiB.
struct MetricsBox {
    RChannelMetrics_t m;
    uint32_t last_sent;
    uint32_t last_received;
    uint32_t base_connect_id;
    int has_base;
    uint32_t connect_id;  // the transport connection this channel speaks for
};
static_assert(offsetof(MetricsBox, m) == 0, "metrics snapshot must come first");

// An event that rchannel_disconnect_sync took from the transport on behalf of another channel;
// relnet_service hands it out later.
struct Pending {
    RelNetEventType_t type;
    RChannel_t *channel;
    ENetPacket *packet;  // RECEIVE only
};

}  // namespace

struct RelNetInternal {
    std::deque<Pending> pending;
    uint32_t refusals_logged = 0;  // transport's refusal count at the last log line
    uint32_t refusal_log_time = 0;
    // Lines any remote can cause with each datagram it sends.
    KlogBudget too_small{"Receiving buffer too small for the data we just received.", "[NET]"};
    KlogBudget unknown_peer{"Received data from unknown remote peer.", "[NET]"};
};

namespace {

// Periodic time-out refresh clock, once per process.
std::atomic<uint64_t> timeout_adj_time{0};

class Hold {
  public:
    explicit Hold(Lock_t *l) : l_(l) {
        if (l_) threading_lock(l_);
    }
    ~Hold() {
        if (l_) threading_unlock(l_);
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

  private:
    Lock_t *l_;
};

MetricsBox *box_of(RChannel_t *ch) {
    return reinterpret_cast<MetricsBox *>(ch->metrics);
}

void set_address(RChannel_t *ch, const ENetPeer *p) {
    const auto *b = reinterpret_cast<const uint8_t *>(&p->address.host);
    std::snprintf(ch->address.ip, sizeof ch->address.ip, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    ch->address.port = p->address.port;
}

// Caller holds the host lock (the peer's counters belong to the transport) and the channel lock.
void refresh_metrics(RChannel_t *ch) {
    RChannelMetrics_t *m = ch->metrics;
    if (!m) return;
    m->total_time_connected = ch->state == RCHANNEL_STATE_CONNECTED
                                  ? (get_timestamp() - m->connection_established_timestamp) / 1000u
                                  : 0;
    ENetPeer *p = ch->enet_peer;
    if (!p) return;
    MetricsBox *b = box_of(ch);
    const uint32_t sent = p->totalDataSent, received = p->totalDataReceived;
    if (p->state == ENET_PEER_STATE_DISCONNECTED || !b->has_base ||
        p->connectID != b->base_connect_id) {
        // A reset peer or a new connection on it: its totals start again from 0.
        m->bytes_sent = sent;
        m->bytes_received = received;
        b->base_connect_id = p->connectID;
        b->has_base = p->state != ENET_PEER_STATE_DISCONNECTED;
    } else {
        m->bytes_sent += uint32_t(sent - b->last_sent);
        m->bytes_received += uint32_t(received - b->last_received);
    }
    b->last_sent = sent;
    b->last_received = received;
    m->packets_sent = p->totalPacketsSent;
    m->packets_lost = p->totalPacketsLost;
    m->average_latency = p->roundTripTime / 2;
}

void free_channel(RChannel_t *ch) {
    if (ch->lock) {
        threading_cleanup_lock(ch->lock);
        std::free(ch->lock);
    }
    std::free(box_of(ch));
    klog_logger_close(ch->logger);
    std::free(ch);
}

int free_slot(RelNet_t *rn) {
    for (int i = 0; i < RELNET_MAX_CHANNELS; ++i)
        if (!rn->channels[i]) return i;
    return -1;
}

// Another record than `self` that holds `peer`. Caller holds the host lock.
bool held_by_other(RelNet_t *rn, RChannel_t *self, ENetPeer *peer) {
    for (int i = 0; i < RELNET_MAX_CHANNELS; ++i) {
        RChannel_t *c = rn->channels[i];
        if (!c || c == self) continue;
        Hold g(c->lock);
        if (c->enet_peer == peer) return true;
    }
    return false;
}

void set_peer_timeouts(ENetPeer *p) {
    enet_peer_timeout(p, 0, 0, RELNET_TIMEOUT_MAXIMUM);
}

// Applies a transport event to the table as the service does and says what it is for the
// caller. RECEIVE leaves the packet to the caller; otherwise *channel is the record concerned.
// Caller holds the host lock.
RelNetEventType_t map_event(RelNet_t *rn, ENetEvent *ev, RChannel_t **channel) {
    RChannel_t *ch = find_chan_for_peer(rn->channels, ev->peer);
    *channel = nullptr;
    switch (ev->type) {
        case ENET_EVENT_TYPE_CONNECT: {
            if (!ch) {
                int slot = free_slot(rn);
                RChannel_t *fresh =
                    slot < 0 ? nullptr
                             : static_cast<RChannel_t *>(std::calloc(1, sizeof(RChannel_t)));
                if (!fresh) {
                    klog_generic(rn->logger, KLOG_LEVEL_WARN,
                                 "[NET] Can't create channel for remote peer that just connected");
                    return RELNET_EVENT_ERROR;
                }
                rchannel_init(fresh);
                rn->channels[slot] = fresh;
                ch = fresh;
            }
            Hold g(ch->lock);
            ch->relnet = rn;
            ch->state = RCHANNEL_STATE_CONNECTED;
            ch->metrics->connection_established_timestamp = get_timestamp();
            ch->enet_peer = ev->peer;
            box_of(ch)->connect_id = ev->peer->connectID;
            set_address(ch, ev->peer);
            set_peer_timeouts(ev->peer);
            *channel = ch;
            return RELNET_EVENT_CONNECT;
        }
        case ENET_EVENT_TYPE_DISCONNECT:
        case ENET_EVENT_TYPE_DISCONNECT_TIMEOUT: {
            const bool timeout = ev->type == ENET_EVENT_TYPE_DISCONNECT_TIMEOUT;
            if (!ch) {
                klog_generic(rn->logger, KLOG_LEVEL_WARN,
                             timeout ? "[NET] Received timeout disconnect from unknown remote peer."
                                     : "[NET] Received disconnect from unknown remote peer.");
                return RELNET_EVENT_ERROR;
            }
            Hold g(ch->lock);
            print_channel_metrics(ch);
            ch->state = RCHANNEL_STATE_DISCONNECTED;
            *channel = ch;
            return timeout ? RELNET_EVENT_DISCONNECT_TIMEOUT : RELNET_EVENT_DISCONNECT;
        }
        case ENET_EVENT_TYPE_RECEIVE: {
            if (!ch) {
                if (rn->internal->unknown_peer.allow(rn->logger))
                    klog_generic(rn->logger, KLOG_LEVEL_WARN,
                                 "[NET] Received data from unknown remote peer.");
                enet_packet_destroy(ev->packet);
                ev->packet = nullptr;
                return RELNET_EVENT_ERROR;
            }
            Hold g(ch->lock);
            refresh_metrics(ch);
            *channel = ch;
            return RELNET_EVENT_RECEIVE;
        }
        default:
            return RELNET_EVENT_NONE;
    }
}

// Copies a received packet into the caller's buffer as the service promises, then frees it.
void deliver_packet(RelNet_t *rn, ENetPacket *packet, char *data, int *size) {
    if (data && size && *size > 0) {
        size_t n = packet->dataLength;
        if (n > size_t(*size)) {
            if (rn->internal->too_small.allow(rn->logger))
                klog_generic(rn->logger, KLOG_LEVEL_WARN,
                             "[NET] Receiving buffer too small for the data we just received.");
            n = size_t(*size);
        }
        std::memcpy(data, packet->data, n);
        *size = int(n);
    }
    enet_packet_destroy(packet);
}

// Raises the peers' maximum time-out from their round-trip estimates, at most every 500 ms.
// Caller holds the host lock.
void refresh_timeouts(RelNet_t *rn) {
    const uint64_t now = get_timestamp();
    const uint64_t last = timeout_adj_time.load(std::memory_order_relaxed);
    if (now >= last && now - last < kRefreshMs) return;
    timeout_adj_time.store(now, std::memory_order_relaxed);
    for (int i = 0; i < RELNET_MAX_CHANNELS; ++i) {
        RChannel_t *c = rn->channels[i];
        if (!c) continue;
        Hold g(c->lock);
        refresh_metrics(c);
        ENetPeer *p = c->enet_peer;
        if (!p) continue;
        const uint32_t maximum = (p->roundTripTime / 2) * 5;
        if (maximum > RELNET_TIMEOUT_MAXIMUM && maximum > p->timeoutMaximum)
            enet_peer_timeout(p, 0, 0, maximum);
    }
}

// One transport step of at most kWaitMs: the host lock is held only while the transport runs,
// never while waiting on the socket. `handle` runs under the lock with the result.
template <typename F>
void transport_step(RelNet_t *rn, ENetEvent *ev, F &&handle) {
    {
        Hold h(rn->lock);
        int r = enet_host_service(rn->enet_host, ev, 0);
        if (r != 0) {
            handle(r);
            return;
        }
    }
    pollfd pfd{rn->enet_host->socket, POLLIN, 0};
    poll(&pfd, 1, kWaitMs);
    Hold h(rn->lock);
    handle(enet_host_service(rn->enet_host, ev, 0));
}

}  // namespace

namespace {

// One line for a run of refused connections, at most every kRefusalLogMs. Caller holds the host
// lock.
void log_refusals(RelNet_t *rn) {
    ENetAddress address{};
    const uint32_t refused = enet_host_refused_connects(rn->enet_host, &address);
    RelNetInternal &in = *rn->internal;
    if (refused == in.refusals_logged) return;
    const uint32_t now = get_timestamp();
    if (in.refusal_log_time != 0 && now - in.refusal_log_time < kRefusalLogMs) return;
    const auto *b = reinterpret_cast<const uint8_t *>(&address.host);
    klog_generic(rn->logger, KLOG_LEVEL_WARN,
                 "[NET] Refused connection: too many from one address [IP: %u.%u.%u.%u]"
                 "[limit: %zu][refused: %u]",
                 b[0], b[1], b[2], b[3], kPeersPerAddress, refused - in.refusals_logged);
    in.refusals_logged = refused;
    in.refusal_log_time = now;
}

}  // namespace

extern "C" {

RelNet_t *relnet_create(int bind_port) {
    enet_initialize();
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = static_cast<enet_uint16>(bind_port);
    ENetHost *host = enet_host_create_tos(bind_port ? &address : nullptr, RELNET_MAX_CHANNELS, 0, 0,
                                          0, RELNET_TOS);
    if (!host) return nullptr;
    auto *rn = static_cast<RelNet_t *>(std::calloc(1, sizeof(RelNet_t)));
    if (rn) {
        rn->lock = static_cast<Lock_t *>(std::calloc(1, sizeof(Lock_t)));
        rn->enet_event = static_cast<ENetEvent *>(std::calloc(1, sizeof(ENetEvent)));
        rn->channels =
            static_cast<RChannel_t **>(std::calloc(RELNET_MAX_CHANNELS, sizeof(RChannel_t *)));
        rn->event = static_cast<RelNetEvent_t *>(std::calloc(1, sizeof(RelNetEvent_t)));
    }
    if (!rn || !rn->lock || !rn->enet_event || !rn->channels || !rn->event) {
        if (rn) {
            std::free(rn->lock);
            std::free(rn->enet_event);
            std::free(rn->channels);
            std::free(rn->event);
            std::free(rn);
        }
        enet_host_destroy(host);
        return nullptr;
    }
    host->duplicatePeers = kPeersPerAddress;
    rn->enet_host = host;
    threading_create_lock(rn->lock);
    rn->logger = klog_logger_create("relnet");
    rn->internal = std::make_unique<RelNetInternal>().release();
    return rn;
}

RChannel_t *relnet_connect(RelNet_t *relnet, const char *ip, int port) {
    if (!relnet || !ip) return nullptr;
    ENetAddress address{};
    address.port = static_cast<enet_uint16>(port);
    if (enet_address_set_host(&address, ip) != 0) {
        // An unresolved name would otherwise send the connect to whatever address was left.
        klog_generic(relnet->logger, KLOG_LEVEL_ERROR,
                     "[NET] Can't create enet peer for to [ip: %s][port: :%d]", ip, port);
        return nullptr;
    }
    Hold h(relnet->lock);
    int slot = free_slot(relnet);
    RChannel_t *ch =
        slot < 0 ? nullptr : static_cast<RChannel_t *>(std::calloc(1, sizeof(RChannel_t)));
    if (!ch) {
        klog_generic(relnet->logger, KLOG_LEVEL_WARN,
                     "[NET] Cannot connect. Limit of connected peers reached");
        return nullptr;
    }
    relnet->channels[slot] = ch;
    ENetPeer *peer = enet_host_connect(relnet->enet_host, &address, kSubChannels, 0);
    if (!peer) {
        klog_generic(relnet->logger, KLOG_LEVEL_ERROR,
                     "[NET] Can't create enet peer for to [ip: %s][port: :%d]", ip, port);
        std::free(ch);
        relnet->channels[slot] = nullptr;
        return nullptr;
    }
    // The transport hands out its first free peer, which a record whose connection ended and
    // that was not closed yet may still point at: that record must let go, or the new
    // connection's events would land on it and closing it would drop the new connection.
    for (int i = 0; i < RELNET_MAX_CHANNELS; ++i) {
        RChannel_t *c = relnet->channels[i];
        if (!c || c == ch) continue;
        Hold g(c->lock);
        if (c->enet_peer == peer) c->enet_peer = nullptr;
    }
    set_peer_timeouts(peer);
    rchannel_init(ch);
    Hold g(ch->lock);
    ch->enet_peer = peer;
    ch->relnet = relnet;
    box_of(ch)->connect_id = peer->connectID;
    set_address(ch, peer);
    ch->state = RCHANNEL_STATE_CONNECTING;
    return ch;
}

void relnet_service(RelNet_t *relnet, int timeout, char *data, int *size) {
    if (!relnet) return;
    RelNetEvent_t *out = relnet->event;
    bool delivered = false;
    {
        Hold h(relnet->lock);
        auto &pending = relnet->internal->pending;
        if (!pending.empty()) {
            Pending p = pending.front();
            pending.pop_front();
            out->type = p.type;
            out->channel = p.channel;
            if (p.packet) deliver_packet(relnet, p.packet, data, size);
            delivered = true;
        }
    }
    if (!delivered) {
        ENetEvent *ev = relnet->enet_event;
        transport_step(relnet, ev, [&](int r) {
            log_refusals(relnet);
            if (r < 0) {
                out->type = RELNET_EVENT_ERROR;
                return;
            }
            if (r == 0) {
                out->type = RELNET_EVENT_NONE;
                return;
            }
            RChannel_t *ch = nullptr;
            RelNetEventType_t type = map_event(relnet, ev, &ch);
            out->type = type;
            if (ch) out->channel = ch;
            if (type == RELNET_EVENT_RECEIVE) deliver_packet(relnet, ev->packet, data, size);
            ev->packet = nullptr;
            refresh_timeouts(relnet);
        });
    }
    sleep_ms(timeout > kWaitMs ? timeout - kWaitMs : 0);
}

void relnet_destroy(RelNet_t *relnet) {
    if (!relnet) return;
    threading_lock(relnet->lock);
    threading_unlock(relnet->lock);
    threading_cleanup_lock(relnet->lock);
    std::free(relnet->lock);
    std::unique_ptr<RelNetInternal> internal(relnet->internal);
    for (auto &p : internal->pending)
        if (p.packet) enet_packet_destroy(p.packet);
    enet_host_destroy(relnet->enet_host);
    klog_logger_close(relnet->logger);
    std::free(relnet->enet_event);
    std::free(relnet->channels);
    std::free(relnet->event);
    std::free(relnet);
}

int internal_send_packet(RChannel_t *channel, const char *data, int size, int channel_id,
                         int reliable) {
    if (!channel || !channel->relnet || size < 0 || (!data && size > 0) || channel_id < 0 ||
        channel_id > 255)
        return 1;
    // Host lock first, then the channel lock: the peer read here is the one the packet goes to,
    // even if the service hands that peer to another connection meanwhile.
    Hold h(channel->relnet->lock);
    Hold g(channel->lock);
    ENetPeer *peer = channel->enet_peer;
    if (!peer) return 1;
    ENetPacket *packet = enet_packet_create(
        data, size_t(size), reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNSEQUENCED);
    if (!packet) return 1;
    if (enet_peer_send(peer, static_cast<enet_uint8>(channel_id), packet) < 0) {
        enet_packet_destroy(packet);
        return 1;
    }
    // Onto the wire now, not at the network thread's next service step (up to a period later).
    // The socket never blocks, so the host lock is not held across a wait; commands keep their
    // order, and acknowledgements and resends stay with the service step.
    enet_host_flush(channel->relnet->enet_host);
    refresh_metrics(channel);
    return 0;
}

int rchannel_send(RChannel_t *channel, const char *data, int size, int channel_id) {
    return internal_send_packet(channel, data, size, channel_id, 0);
}

int rchannel_send_reliable(RChannel_t *channel, const char *data, int size, int channel_id) {
    return internal_send_packet(channel, data, size, channel_id, 1);
}

void rchannel_disconnect(RChannel_t *channel) {
    if (!channel) return;
    Hold h(channel->relnet ? channel->relnet->lock : nullptr);
    Hold g(channel->lock);
    channel->state = RCHANNEL_STATE_DISCONNECTING;
    if (channel->enet_peer) enet_peer_disconnect(channel->enet_peer, 0);
}

int rchannel_disconnect_sync(RChannel_t *channel) {
    if (!channel) return 1;
    RelNet_t *rn = channel->relnet;
    ENetPeer *peer;
    int peer_state;
    uint32_t connect_id = 0;
    {
        Hold h(rn ? rn->lock : nullptr);
        Hold g(channel->lock);
        peer = channel->enet_peer;
        peer_state = peer ? peer->state : 0;
        if (peer) connect_id = peer->connectID;
    }
    if (!peer || !rn) {
        klog_generic(channel->logger, KLOG_LEVEL_DEBUG, "[NET] No peer exists!");
        return 1;
    }
    if (peer_state == ENET_PEER_STATE_DISCONNECTED || peer_state == ENET_PEER_STATE_DISCONNECTING)
        return 0;
    klog_generic(channel->logger, KLOG_LEVEL_DEBUG,
                 "[NET] Disconnecting and sending all remaining data [state: %d]", peer_state);

    ENetEvent ev{};
    enum { kGoing, kOwnDisconnect, kOwnTimeout, kFailed } outcome = kGoing;
    // Events of this channel's own peer decide the call; those of other peers are applied to the
    // table and kept for relnet_service, so no other channel loses its data or its state.
    auto handle = [&](int r) {
        if (r < 0) {
            outcome = kFailed;
            return;
        }
        if (r == 0) return;
        if (ev.peer == peer) {
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
            if (ev.type == ENET_EVENT_TYPE_DISCONNECT) outcome = kOwnDisconnect;
            if (ev.type == ENET_EVENT_TYPE_DISCONNECT_TIMEOUT) outcome = kOwnTimeout;
            return;
        }
        RChannel_t *other = nullptr;
        RelNetEventType_t type = map_event(rn, &ev, &other);
        if (type == RELNET_EVENT_ERROR || type == RELNET_EVENT_NONE) return;
        rn->internal->pending.push_back(
            {type, other, type == RELNET_EVENT_RECEIVE ? ev.packet : nullptr});
        refresh_timeouts(rn);
    };

    // Another thread servicing the host may take this peer's disconnect event: the peer reset
    // (or already carrying a new connection) ends the wait as well.
    auto peer_gone = [&] {
        Hold h(rn->lock);
        return peer->state == ENET_PEER_STATE_DISCONNECTED || peer->connectID != connect_id;
    };
    const uint32_t start = get_timestamp();
    auto elapsed = [&] { return get_timestamp() - start; };
    for (;;) {
        transport_step(rn, &ev, handle);
        if (outcome == kGoing && peer_gone()) outcome = kOwnDisconnect;
        if (outcome == kOwnDisconnect) break;
        if (outcome == kOwnTimeout) return 1;
        bool empty;
        {
            Hold h(rn->lock);
            empty = enet_peer_reliable_queues_empty(peer) != 0;
        }
        if (empty) break;
        if (outcome == kFailed) {
            klog_generic(channel->logger, KLOG_LEVEL_DEBUG,
                         "[NET] Something went wrong went sending the last data");
            break;
        }
        if (elapsed() >= RELNET_TIMEOUT_MAXIMUM + kWaitMs) {
            klog_generic(channel->logger, KLOG_LEVEL_DEBUG,
                         "[NET] Timed out when sending the last reliable data");
            break;
        }
    }
    if (outcome != kOwnDisconnect) {
        klog_generic(channel->logger, KLOG_LEVEL_DEBUG, "[NET] All data sent. Disconnecting...");
        bool gone;
        {
            Hold h(rn->lock);
            enet_peer_disconnect(peer, 0);
            gone = peer->state == ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT ||
                   peer->state == ENET_PEER_STATE_ZOMBIE ||
                   peer->state == ENET_PEER_STATE_DISCONNECTED;
        }
        outcome = gone ? kOwnDisconnect : kGoing;
        while (outcome != kOwnDisconnect) {
            transport_step(rn, &ev, handle);
            if ((outcome == kGoing || outcome == kFailed) && peer_gone()) break;
            if (outcome == kOwnTimeout || elapsed() > RELNET_TIMEOUT_MAXIMUM) {
                klog_generic(channel->logger, KLOG_LEVEL_DEBUG, "[NET] Disconnect timed out.");
                return 1;
            }
            if (outcome == kFailed) outcome = kGoing;
        }
    }
    klog_generic(channel->logger, KLOG_LEVEL_DEBUG, "[NET] Disconnection succeeded.");
    return 0;
}

int rchannel_close(RChannel_t *channel) {
    if (!channel) return 0;
    RelNet_t *rn = channel->relnet;
    if (rn) {
        Hold h(rn->lock);
        for (int i = 0; i < RELNET_MAX_CHANNELS; ++i)
            if (rn->channels[i] == channel) rn->channels[i] = nullptr;
        auto &pending = rn->internal->pending;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->channel == channel) {
                if (it->packet) enet_packet_destroy(it->packet);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        ENetPeer *peer;
        {
            Hold g(channel->lock);
            peer = channel->enet_peer;
            channel->enet_peer = nullptr;
        }
        // Reset only the connection this record speaks for: after its own connection ended,
        // the peer may already carry another one.
        if (peer && peer->state != ENET_PEER_STATE_DISCONNECTED &&
            peer->connectID == box_of(channel)->connect_id && !held_by_other(rn, channel, peer))
            enet_peer_reset(peer);
    }
    free_channel(channel);
    return 0;
}

int rchannel_compare(RChannel_t *mainchan, RChannel_t *a) {
    if (!mainchan && !a) return 1;
    if (!mainchan || !a) return 0;
    Hold h(mainchan->relnet ? mainchan->relnet->lock : nullptr);
    const ENetPeer *p = mainchan->enet_peer, *q = a->enet_peer;
    if (!p || !q) return 0;
    return p->address.host == q->address.host && p->address.port == q->address.port;
}

RChannel_t *find_chan_for_peer(RChannel_t **channels, struct _ENetPeer *peer) {
    if (!channels || !peer) return nullptr;
    for (int i = 0; i < RELNET_MAX_CHANNELS; ++i) {
        RChannel_t *c = channels[i];
        if (!c) continue;
        Hold g(c->lock);
        if (c->enet_peer == peer) return c;
    }
    return nullptr;
}

int rchannel_init(RChannel_t *channel) {
    if (!channel) return 0;
    channel->lock = static_cast<Lock_t *>(std::calloc(1, sizeof(Lock_t)));
    if (channel->lock) threading_create_lock(channel->lock);
    auto *box = static_cast<MetricsBox *>(std::calloc(1, sizeof(MetricsBox)));
    channel->metrics = box ? &box->m : nullptr;
    channel->logger = klog_logger_create("rchannel");
    std::snprintf(channel->address.ip, sizeof channel->address.ip, "%s", "?.?.?.?");
    channel->user = nullptr;
    klog_generic(channel->logger, KLOG_LEVEL_DEBUG, "[NET] rchannel initialized.");
    return 0;
}

void update_channel_metrics(RChannel_t *channel) {
    if (!channel) return;
    Hold h(channel->relnet ? channel->relnet->lock : nullptr);
    Hold g(channel->lock);
    refresh_metrics(channel);
}

json_t *rchannel_json_dump(RChannel_t *channel) {
    if (!channel || !channel->metrics) return nullptr;
    Hold g(channel->lock);
    const RChannelMetrics_t *m = channel->metrics;
    json_t *o = json_object();
    json_object_set_new(o, "IP", json_string(channel->address.ip));
    json_object_set_new(o, "bytes_sent", json_integer(json_int_t(m->bytes_sent)));
    json_object_set_new(o, "bytes_received", json_integer(json_int_t(m->bytes_received)));
    json_object_set_new(o, "packets_sent", json_integer(m->packets_sent));
    json_object_set_new(o, "packets_lost", json_integer(m->packets_lost));
    json_object_set_new(o, "avg_latency", json_real(m->average_latency));
    return o;
}

void print_channel_metrics(RChannel_t *channel) {
    if (!channel || !channel->metrics) return;
    const RChannelMetrics_t *m = channel->metrics;
    const float sent_kb = float(m->bytes_sent) / 1024.0f;
    const float received_kb = float(m->bytes_received) / 1024.0f;
    klog_generic(channel->logger, KLOG_LEVEL_INFO,
                 "[NET] Channel metrics: [IP: %s][total_conn_time: %lu sec] [sent: %2.2f kB]"
                 "[received: %2.2f KB] [packets_sent: %u] [packets_lost: %u]"
                 "[reliable_network_latency: %u ms]",
                 channel->address.ip, static_cast<unsigned long>(m->total_time_connected),
                 double(sent_kb), double(received_kb), m->packets_sent, m->packets_lost,
                 m->average_latency);
    if (m->total_time_connected != 0) {
        // In floating point: the 32-bit product seconds x 1024 is 0 at multiples of 2^22 s.
        const double per = double(m->total_time_connected) * 1024.0;
        klog_generic(channel->logger, KLOG_LEVEL_INFO,
                     "[NET] [send_rate: %3.2f KB/s] [received_rate: %3.2f KB/s]",
                     double(m->bytes_sent) / per, double(m->bytes_received) / per);
    }
}

char *kelvane_inet_ntop(int af, const void *src, char *dst, int cnt) {
    if (af != 2) {
        errno = 10047;  // address family not supported
        return nullptr;
    }
    if (cnt < 16 || !src || !dst) return nullptr;
    const auto *b = static_cast<const uint8_t *>(src);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    std::memcpy(dst, text, std::strlen(text) + 1);
    return dst;
}

}  // extern "C"
