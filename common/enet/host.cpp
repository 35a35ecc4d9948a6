// Hosts: creation with the type-of-service option, connecting, bandwidth throttling.
#include "enet/kv_enet_internal.h"

#include <random>

namespace kvenet {

// Runs at most once per ENET_HOST_BANDWIDTH_THROTTLE_INTERVAL ms. It turns the byte counts of the
// elapsed interval into each connected peer's packetThrottleLimit, on a scale of
// ENET_PEER_PACKET_THROTTLE_SCALE. When the host's limits have changed, it then queues a
// bandwidth-limit command to every connected peer. The epoch moves on even when no peer is
// connected.
void host_bandwidth_throttle(ENetHost *host) {
    const enet_uint32 timeCurrent = enet_time_get();
    const enet_uint32 elapsedTime = timeCurrent - host->bandwidthThrottleEpoch;
    if (elapsedTime < ENET_HOST_BANDWIDTH_THROTTLE_INTERVAL) return;
    host->bandwidthThrottleEpoch = timeCurrent;
    size_t peersRemaining = host->connectedPeers;
    if (peersRemaining == 0) return;

    // The share of its data a peer may send when dataTotal is to fit into bandwidth.
    auto share = [](enet_uint32 bandwidth, enet_uint32 dataTotal) {
        // E.g. bandwidth 100000 and dataTotal 200000 give 16 of 32; data that fits gives the full
        // 32. The 64-bit product keeps bandwidth * 32 from wrapping.
        return dataTotal <= bandwidth ? enet_uint32(ENET_PEER_PACKET_THROTTLE_SCALE)
                                      : enet_uint32(enet_uint64(bandwidth) *
                                                    ENET_PEER_PACKET_THROTTLE_SCALE / dataTotal);
    };
    // With no outgoing limit both totals stay ~0u, so share answers the full scale.
    enet_uint32 dataTotal = ~0u, bandwidth = ~0u, throttle = 0, bandwidthLimit = 0;
    bool needsAdjustment = host->bandwidthLimitedPeers > 0;

    if (host->outgoingBandwidth != 0) {
        dataTotal = 0;
        bandwidth = enet_uint32((enet_uint64(host->outgoingBandwidth) * elapsedTime) / 1000);
        for (size_t i = 0; i < host->peerCount; ++i) {
            const ENetPeer *p = &host->peers[i];
            if (connected_state(p)) dataTotal += p->outgoingDataTotal;
        }
    }
    // A peer whose incomingBandwidth cannot take its throttled share gets a limit of its own and
    // leaves the pool. Its bandwidth leaves both totals, and the share is recomputed until a pass
    // changes nothing.
    while (peersRemaining > 0 && needsAdjustment) {
        needsAdjustment = false;
        throttle = share(bandwidth, dataTotal);
        for (size_t i = 0; i < host->peerCount; ++i) {
            ENetPeer *p = &host->peers[i];
            if (!connected_state(p) || p->incomingBandwidth == 0 ||
                p->outgoingBandwidthThrottleEpoch == timeCurrent)
                continue;
            const enet_uint32 peerBandwidth =
                enet_uint32((enet_uint64(p->incomingBandwidth) * elapsedTime) / 1000);
            // The peer is skipped when its share at this throttle fits what it may receive. E.g.
            // throttle 16 and outgoingDataTotal 80000 give 40000; against a peerBandwidth of 20000
            // the peer is limited to 20000 * 32 / 80000 = 8.
            if (enet_uint64(throttle) * p->outgoingDataTotal / ENET_PEER_PACKET_THROTTLE_SCALE <=
                peerBandwidth)
                continue;
            // outgoingDataTotal is non-zero here, since the test above required throttle *
            // outgoingDataTotal / 32 > peerBandwidth.
            p->packetThrottleLimit =
                enet_uint32(enet_uint64(peerBandwidth) * ENET_PEER_PACKET_THROTTLE_SCALE /
                            p->outgoingDataTotal);
            // A peer whose allowance rounds to 0 still keeps a limit of 1.
            if (p->packetThrottleLimit == 0) p->packetThrottleLimit = 1;
            if (p->packetThrottle > p->packetThrottleLimit)
                p->packetThrottle = p->packetThrottleLimit;
            // Stamping the epoch with timeCurrent keeps the peer out of later passes and out of
            // the common share below.
            p->outgoingBandwidthThrottleEpoch = timeCurrent;
            p->incomingDataTotal = 0;
            p->outgoingDataTotal = 0;
            needsAdjustment = true;
            --peersRemaining;
            bandwidth -= peerBandwidth;
            dataTotal -= peerBandwidth;
        }
    }
    // Every peer not limited above gets the common share, and its interval byte counts are zeroed.
    if (peersRemaining > 0) {
        throttle = share(bandwidth, dataTotal);
        for (size_t i = 0; i < host->peerCount; ++i) {
            ENetPeer *p = &host->peers[i];
            if (!connected_state(p) || p->outgoingBandwidthThrottleEpoch == timeCurrent) continue;
            p->packetThrottleLimit = throttle;
            if (p->packetThrottle > p->packetThrottleLimit)
                p->packetThrottle = p->packetThrottleLimit;
            p->incomingDataTotal = 0;
            p->outgoingDataTotal = 0;
        }
    }
    // The flag is set by enet_host_bandwidth_limit. The host's incoming bandwidth is split evenly
    // among the connected peers. A peer whose outgoingBandwidth is 0 or below the even share is
    // fixed at that rate, and the rest are split again.
    if (host->recalculateBandwidthLimits) {
        host->recalculateBandwidthLimits = 0;
        peersRemaining = host->connectedPeers;
        bandwidth = host->incomingBandwidth;
        needsAdjustment = true;
        if (bandwidth == 0) {
            bandwidthLimit = 0;
        } else {
            // E.g. 90000 over peers sending 10000, 50000 and 60000 gives a share of 30000. The
            // first peer is fixed at 10000, and the next pass splits 80000 into 40000, which the
            // other two both reach, so the loop stops.
            while (peersRemaining > 0 && needsAdjustment) {
                needsAdjustment = false;
                bandwidthLimit = bandwidth / enet_uint32(peersRemaining);
                for (size_t i = 0; i < host->peerCount; ++i) {
                    ENetPeer *p = &host->peers[i];
                    if (!connected_state(p) || p->incomingBandwidthThrottleEpoch == timeCurrent)
                        continue;
                    if (p->outgoingBandwidth > 0 && p->outgoingBandwidth >= bandwidthLimit)
                        continue;
                    p->incomingBandwidthThrottleEpoch = timeCurrent;
                    needsAdjustment = true;
                    --peersRemaining;
                    bandwidth -= p->outgoingBandwidth;
                }
            }
        }
        for (size_t i = 0; i < host->peerCount; ++i) {
            ENetPeer *p = &host->peers[i];
            if (!connected_state(p)) continue;
            enet_uint8 wire[BandwidthLimit::size] = {CMD_BANDWIDTH_LIMIT | CMD_FLAG_ACKNOWLEDGE,
                                                     0xFF, 0, 0};
            // A fixed peer is told its own outgoing rate and the rest the common limit; every peer
            // is told 0 when the host has no incoming limit.
            wr32(wire + BandwidthLimit::incomingBandwidth,
                 p->incomingBandwidthThrottleEpoch == timeCurrent ? p->outgoingBandwidth
                                                                  : bandwidthLimit);
            wr32(wire + BandwidthLimit::outgoingBandwidth, host->outgoingBandwidth);
            peer_queue_outgoing_command(p, wire, sizeof wire, nullptr, 0, 0);
        }
    }
}

}  // namespace kvenet

using namespace kvenet;

extern "C" {

int enet_initialize(void) {
    return 0;
}

void enet_deinitialize(void) {}

ENetVersion enet_linked_version(void) {
    return ENET_VERSION;
}

ENetHost *enet_host_create_tos(const ENetAddress *address, size_t peerCount, size_t channelLimit,
                               enet_uint32 incomingBandwidth, enet_uint32 outgoingBandwidth,
                               enet_uint32 tos) {
    // peerCount may not exceed ENET_PROTOCOL_MAXIMUM_PEER_ID, so each array index fits as an
    // incomingPeerID.
    if (peerCount > ENET_PROTOCOL_MAXIMUM_PEER_ID) return nullptr;
    // Value-initialised, so the host and every peer start zeroed, and the unique_ptrs free them on
    // each early return below.
    auto host = std::make_unique<ENetHost>();
    auto internal = std::make_unique<_ENetHostInternal>();
    internal->peers = std::make_unique<ENetPeer[]>(peerCount);
    internal->queues = std::make_unique<_ENetPeerQueues[]>(peerCount);

    host->socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
    if (host->socket == ENET_SOCKET_NULL) return nullptr;
    if (address != nullptr && enet_socket_bind(host->socket, address) < 0) {
        enet_socket_destroy(host->socket);
        return nullptr;
    }
    enet_socket_set_option(host->socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_BROADCAST, 1);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, ENET_HOST_RECEIVE_BUFFER_SIZE);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_SNDBUF, ENET_HOST_SEND_BUFFER_SIZE);
    if (tos != 0) enet_socket_set_option(host->socket, ENET_SOCKOPT_TOS, int(tos));
    // Without an address, host->address stays zero; when reading the bound address fails, the
    // requested one is kept.
    if (address != nullptr && enet_socket_get_address(host->socket, &host->address) < 0)
        host->address = *address;

    // A limit of 0 means the maximum; other values are clamped into 1..255.
    if (channelLimit == 0 || channelLimit > ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT)
        channelLimit = ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT;
    else if (channelLimit < ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT)
        channelLimit = ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT;

    std::random_device rd;
    host->randomSeed = enet_uint32(rd()) ^ enet_time_get();
    host->channelLimit = channelLimit;
    host->incomingBandwidth = incomingBandwidth;
    host->outgoingBandwidth = outgoingBandwidth;
    host->bandwidthThrottleEpoch = 0;
    host->recalculateBandwidthLimits = 0;
    host->mtu = ENET_HOST_DEFAULT_MTU;
    host->peerCount = peerCount;
    host->duplicatePeers = ENET_PROTOCOL_MAXIMUM_PEER_ID;
    host->maximumPacketSize = ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE;
    host->maximumWaitingData = ENET_HOST_DEFAULT_MAXIMUM_WAITING_DATA;
    host->peers = internal->peers.get();
    // The per-peer arrays now belong to host->internal, and host->peers points into them, so
    // enet_host_destroy frees both together.
    host->internal = internal.release();
    for (size_t i = 0; i < peerCount; ++i) {
        ENetPeer *peer = &host->peers[i];
        peer->host = host.get();
        peer->incomingPeerID = enet_uint16(i);
        peer->outgoingSessionID = peer->incomingSessionID = 0xFF;
        // Cleared here because enet_peer_reset leaves data untouched.
        peer->data = nullptr;
        peer->queues = &host->internal->queues[i];
        enet_peer_reset(peer);
    }
    return host.release();
}

ENetHost *enet_host_create(const ENetAddress *address, size_t peerCount, size_t channelLimit,
                           enet_uint32 incomingBandwidth, enet_uint32 outgoingBandwidth) {
    return enet_host_create_tos(address, peerCount, channelLimit, incomingBandwidth,
                                outgoingBandwidth, 0);
}

void enet_host_destroy(ENetHost *host) {
    if (host == nullptr) return;
    // Both owners free the host and its arrays on return, after the socket is closed and the peers
    // are reset, since the resets still use arrays owned by internal.
    std::unique_ptr<ENetHost> owner(host);
    std::unique_ptr<_ENetHostInternal> internal(host->internal);
    enet_socket_destroy(host->socket);
    for (size_t i = 0; i < host->peerCount; ++i)
        enet_peer_reset(&host->peers[i]);
}

ENetPeer *enet_host_connect(ENetHost *host, const ENetAddress *address, size_t channelCount,
                            enet_uint32 data) {
    // Unlike the host limit, a request for 0 channels becomes 1 here.
    if (channelCount < ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT)
        channelCount = ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT;
    else if (channelCount > ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT)
        channelCount = ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT;
    ENetPeer *peer = nullptr;
    // The first DISCONNECTED slot is taken; the result is null when every slot is in use.
    for (size_t i = 0; i < host->peerCount; ++i) {
        if (host->peers[i].state == ENET_PEER_STATE_DISCONNECTED) {
            peer = &host->peers[i];
            break;
        }
    }
    if (peer == nullptr) return nullptr;

    peer_setup_channels(peer, channelCount);
    peer->state = ENET_PEER_STATE_CONNECTING;
    peer->address = *address;
    // Each connect advances the host's random seed, so successive connects carry different IDs.
    peer->connectID = ++host->randomSeed;
    peer->windowSize = link_window_size(host->outgoingBandwidth, 0);

    enet_uint8 wire[Connect::size];
    write_connect_fields(wire, CMD_CONNECT, peer, peer->incomingSessionID, peer->outgoingSessionID,
                         peer->windowSize, channelCount);
    wr32(wire + Connect::data, data);
    // The CONNECT command carries data for the remote; it is only queued on the peer here.
    peer_queue_outgoing_command(peer, wire, sizeof wire, nullptr, 0, 0);
    return peer;
}

void enet_host_channel_limit(ENetHost *host, size_t channelLimit) {
    if (channelLimit == 0 || channelLimit > ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT)
        channelLimit = ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT;
    else if (channelLimit < ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT)
        channelLimit = ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT;
    host->channelLimit = channelLimit;
}

void enet_host_bandwidth_limit(ENetHost *host, enet_uint32 incomingBandwidth,
                               enet_uint32 outgoingBandwidth) {
    host->incomingBandwidth = incomingBandwidth;
    host->outgoingBandwidth = outgoingBandwidth;
    // Makes the next run of host_bandwidth_throttle recompute the per-peer incoming limits and
    // queue them to every connected peer.
    host->recalculateBandwidthLimits = 1;
}

}  // extern "C"
