// The protocol engine: datagram parsing and command handlers, acknowledgements, retransmission
// time-outs, datagram assembly and the service loop.
#include "enet/kv_enet_internal.h"

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace kvenet {

// DISCONNECT_LATER still counts as connected: such a peer keeps exchanging data until its queues
// drain, so data, ping, bandwidth and throttle commands from it are still accepted.
bool connected_state(const ENetPeer *peer) {
    return peer->state == ENET_PEER_STATE_CONNECTED ||
           peer->state == ENET_PEER_STATE_DISCONNECT_LATER;
}

// Keeps a window size inside the protocol's bounds; it is applied both to windows derived from
// bandwidth and to windows read off the wire.
enet_uint32 clamp_window(enet_uint32 w) {
    if (w < ENET_PROTOCOL_MINIMUM_WINDOW_SIZE) return ENET_PROTOCOL_MINIMUM_WINDOW_SIZE;
    if (w > ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE) return ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    return w;
}

// Bandwidth 0 means unlimited: both 0 gives the maximum window, one 0 uses the other, and
// otherwise the smaller limit wins. The limit is divided by ENET_PEER_WINDOW_SIZE_SCALE, rounding
// down, then multiplied by the minimum window. A limit below one scale unit therefore yields 0,
// which clamp_window raises to the minimum.
enet_uint32 link_window_size(enet_uint32 a, enet_uint32 b) {
    if (a == 0 && b == 0) return ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    const enet_uint32 limit = (a == 0 || b == 0) ? std::max(a, b) : std::min(a, b);
    return clamp_window((limit / ENET_PEER_WINDOW_SIZE_SCALE) * ENET_PROTOCOL_MINIMUM_WINDOW_SIZE);
}

// Fills the fields that CONNECT and VERIFY_CONNECT share into a buffer at least that command's
// size. The acknowledge flag makes the command reliable, and channel 0xFF marks it as a control
// command outside any channel. Our incomingPeerID goes out as the outgoingPeerID, which the remote
// puts in the header of what it sends us; handle_datagram indexes host->peers by it.
void write_connect_fields(enet_uint8 *wire, enet_uint8 command, const ENetPeer *peer,
                          enet_uint8 incomingSessionID, enet_uint8 outgoingSessionID,
                          enet_uint32 windowSize, size_t channelCount) {
    wire[CommandHeader::command] = enet_uint8(command | CMD_FLAG_ACKNOWLEDGE);
    wire[CommandHeader::channelID] = 0xFF;
    wr16(wire + CommandHeader::reliableSequenceNumber, 0);
    wr16(wire + Connect::outgoingPeerID, peer->incomingPeerID);
    wire[Connect::incomingSessionID] = incomingSessionID;
    wire[Connect::outgoingSessionID] = outgoingSessionID;
    wr32(wire + Connect::mtu, peer->mtu);
    wr32(wire + Connect::windowSize, windowSize);
    wr32(wire + Connect::channelCount, enet_uint32(channelCount));
    // These are the host's bandwidths, not the peer's, so the remote learns the limits of this
    // whole host.
    wr32(wire + Connect::incomingBandwidth, peer->host->incomingBandwidth);
    wr32(wire + Connect::outgoingBandwidth, peer->host->outgoingBandwidth);
    wr32(wire + Connect::packetThrottleInterval, peer->packetThrottleInterval);
    wr32(wire + Connect::packetThrottleAcceleration, peer->packetThrottleAcceleration);
    wr32(wire + Connect::packetThrottleDeceleration, peer->packetThrottleDeceleration);
    wr32(wire + Connect::connectID, peer->connectID);
}

namespace {

// Callers only ever let the clamped value lower peer->mtu, never raise it.
enet_uint32 clamp_mtu(enet_uint32 mtu) {
    if (mtu < ENET_PROTOCOL_MINIMUM_MTU) return ENET_PROTOCOL_MINIMUM_MTU;
    if (mtu > ENET_PROTOCOL_MAXIMUM_MTU) return ENET_PROTOCOL_MAXIMUM_MTU;
    return mtu;
}

void notify_connect(ENetHost *host, ENetPeer *peer, ENetEvent *event) {
    // Reaching a connected state changes how bandwidth is shared between peers, so the host is
    // flagged to recompute its limits.
    host->recalculateBandwidthLimits = 1;
    // With an event, the connect is reported at once. Without one, the peer goes to the dispatch
    // queue and a later dispatch_incoming_commands reports it. CONNECTING (our own attempt)
    // becomes CONNECTION_SUCCEEDED, and any other state (an incoming ACKNOWLEDGING_CONNECT)
    // becomes CONNECTION_PENDING. dispatch_incoming_commands turns both into CONNECTED.
    if (event != nullptr) {
        change_state(peer, ENET_PEER_STATE_CONNECTED);
        event->type = ENET_EVENT_TYPE_CONNECT;
        event->peer = peer;
        event->data = peer->eventData;
    } else {
        dispatch_state(host, peer,
                       peer->state == ENET_PEER_STATE_CONNECTING
                           ? ENET_PEER_STATE_CONNECTION_SUCCEEDED
                           : ENET_PEER_STATE_CONNECTION_PENDING);
    }
}

// Orderly end: the remote's disconnect or the acknowledgement of ours.
void notify_disconnect(ENetHost *host, ENetPeer *peer, ENetEvent *event) {
    // Only states from CONNECTION_PENDING on flag a recompute, matching notify_connect, which
    // flags it on reaching those states.
    if (peer->state >= ENET_PEER_STATE_CONNECTION_PENDING) host->recalculateBandwidthLimits = 1;
    // States before CONNECTION_SUCCEEDED, other than our own CONNECTING attempt, were never
    // reported as connected, so the peer is reset without an event. Otherwise the disconnect is
    // reported now through event, or later by passing through ZOMBIE. eventData is cleared so the
    // later DISCONNECT event carries 0, like the immediate one.
    if (peer->state != ENET_PEER_STATE_CONNECTING &&
        peer->state < ENET_PEER_STATE_CONNECTION_SUCCEEDED) {
        enet_peer_reset(peer);
    } else if (event != nullptr) {
        event->type = ENET_EVENT_TYPE_DISCONNECT;
        event->peer = peer;
        event->data = 0;
        enet_peer_reset(peer);
    } else {
        peer->eventData = 0;
        dispatch_state(host, peer, ENET_PEER_STATE_ZOMBIE);
    }
}

// The remote stopped acknowledging: same as above, but reported as a time-out.
void notify_disconnect_timeout(ENetHost *host, ENetPeer *peer, ENetEvent *event) {
    if (peer->state >= ENET_PEER_STATE_CONNECTION_PENDING) host->recalculateBandwidthLimits = 1;
    // Unlike notify_disconnect, only the two incoming half-open states are reset silently. A
    // CONNECTING attempt that times out, or a peer in any later state, yields DISCONNECT_TIMEOUT.
    if (peer->state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT ||
        peer->state == ENET_PEER_STATE_CONNECTION_PENDING) {
        enet_peer_reset(peer);
    } else if (event != nullptr) {
        event->type = ENET_EVENT_TYPE_DISCONNECT_TIMEOUT;
        event->peer = peer;
        event->data = 0;
        event->packet = nullptr;
        enet_peer_reset(peer);
    } else {
        peer->eventData = 0;
        dispatch_state(host, peer, ENET_PEER_STATE_ZOMBIE);
    }
}

// Finds the reliable command that an acknowledgement names, by sequence number and channel, and
// frees it. It returns that command's number, or CMD_NONE when nothing matches, so the caller can
// tell which command the remote confirmed. The sent list is searched first. A command can also sit
// in the outgoing list after check_timeouts moved it back for resending, and is then taken from
// there.
enet_uint8 remove_sent_reliable_command(ENetPeer *peer, enet_uint16 seq, enet_uint8 channelID) {
    auto &q = Q(peer);
    OutgoingCommand *cmd = nullptr;
    bool wasSent = true;
    for (Link *l = q.sentReliableCommands.begin(); l != q.sentReliableCommands.end(); l = l->next) {
        auto *c = static_cast<OutgoingCommand *>(l);
        if (c->reliableSequenceNumber == seq && c->channelID() == channelID) {
            cmd = c;
            break;
        }
    }
    if (cmd == nullptr) {
        for (Link *l = q.outgoingReliableCommands.begin(); l != q.outgoingReliableCommands.end();
             l = l->next) {
            auto *c = static_cast<OutgoingCommand *>(l);
            // check_timeouts puts resent commands at the front of the outgoing list, before any
            // that were never sent. So the first command with no send attempt ends the search:
            // nothing after it has been sent.
            if (c->sendAttempts < 1) return CMD_NONE;
            if (c->reliableSequenceNumber == seq && c->channelID() == channelID) {
                cmd = c;
                break;
            }
        }
        if (cmd == nullptr) return CMD_NONE;
        wasSent = false;
    }
    // Releases the command's slot in its channel's reliable window, which
    // send_reliable_outgoing_commands took on first send. When a window's count falls to 0 its bit
    // in usedReliableWindows is cleared, so the sender may open that window again. Control
    // commands on channel 0xFF have no channel and skip this.
    if (channelID < peer->channelCount) {
        Channel &channel = q.channels[channelID];
        const enet_uint16 reliableWindow = seq / ENET_PEER_RELIABLE_WINDOW_SIZE;
        if (channel.reliableWindows[reliableWindow] > 0) {
            if (--channel.reliableWindows[reliableWindow] == 0)
                channel.usedReliableWindows &= enet_uint16(~(1u << reliableWindow));
        }
    }
    const enet_uint8 number = cmd->command() & CMD_MASK;
    link_remove(cmd);
    // outgoingControlCommands counts control commands waiting in the outgoing list. One taken from
    // there must leave the count; one taken from the sent list already left it when it was sent.
    if (!wasSent && channelID == 0xFF) --q.outgoingControlCommands;
    if (cmd->packet != nullptr) {
        // Only commands in the sent list are counted in reliableDataInTransit; check_timeouts
        // subtracted a moved-back command's length already.
        if (wasSent) peer->reliableDataInTransit -= cmd->fragmentLength;
        packet_unref(cmd->packet, true);
    }
    release_outgoing(peer->host, cmd);
    // The next retransmission deadline follows the oldest command still in flight. With none left,
    // nextTimeout keeps its value, and send_outgoing_commands checks no time-outs for an empty
    // sent list.
    if (!q.sentReliableCommands.empty()) {
        auto *front = static_cast<OutgoingCommand *>(q.sentReliableCommands.begin());
        peer->nextTimeout = front->sentTime + front->roundTripTimeout;
    }
    return number;
}

// Updates the round-trip estimates from the echoed sent time, frees the confirmed command, then
// lets that confirmation complete a connect or disconnect handshake. A return of -1 stops the rest
// of the datagram.
int handle_acknowledge(ENetHost *host, ENetEvent *event, ENetPeer *peer, const enet_uint8 *cmd) {
    if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE)
        return 0;
    // Only the low 16 bits of our send time come back, so the high bits are borrowed from
    // serviceTime. If the echo's bit 15 is set but the current one's is not, the low half wrapped
    // since sending and one 0x10000 period is taken off. Example: serviceTime 0x00020005 and echo
    // 0xFFF0 give 0x0002FFF0, corrected to 0x0001FFF0, an rtt of 0x15 = 21 ms.
    enet_uint32 receivedSentTime = rd16(cmd + Acknowledge::receivedSentTime);
    receivedSentTime |= host->serviceTime & 0xFFFF0000u;
    if ((receivedSentTime & 0x8000u) > (host->serviceTime & 0x8000u)) receivedSentTime -= 0x10000u;
    // An echo lying in our future cannot belong to anything we sent, so it is ignored without
    // ending the datagram.
    if (ENET_TIME_LESS(host->serviceTime, receivedSentTime)) return 0;

    // A valid acknowledgement proves the remote alive. Clearing earliestTimeout restarts the clock
    // that check_timeouts measures disconnects from.
    peer->lastReceiveTime = host->serviceTime;
    peer->earliestTimeout = 0;
    const enet_uint32 rtt = time_diff(host->serviceTime, receivedSentTime);
    peer_throttle(peer, rtt);

    // The mean moves 1/8 of the way to the sample. The variance decays by 1/4, then gains 1/4 of
    // the deviation from the already updated mean. Example: mean 100, variance 20, sample 180
    // gives variance 20-5=15, then mean 100+80/8=110, then variance 15+(180-110)/4=32.
    peer->roundTripTimeVariance -= peer->roundTripTimeVariance / 4;
    if (rtt >= peer->roundTripTime) {
        peer->roundTripTime += (rtt - peer->roundTripTime) / 8;
        peer->roundTripTimeVariance += (rtt - peer->roundTripTime) / 4;
    } else {
        peer->roundTripTime -= (peer->roundTripTime - rtt) / 8;
        peer->roundTripTimeVariance += (peer->roundTripTime - rtt) / 4;
    }
    // The lowest mean and highest variance within the current throttle interval are tracked here.
    if (peer->roundTripTime < peer->lowestRoundTripTime)
        peer->lowestRoundTripTime = peer->roundTripTime;
    if (peer->roundTripTimeVariance > peer->highestRoundTripTimeVariance)
        peer->highestRoundTripTimeVariance = peer->roundTripTimeVariance;
    // On the first sample, or once packetThrottleInterval has passed, the interval's extremes
    // become the last values and a new interval starts from the current estimates.
    if (peer->packetThrottleEpoch == 0 ||
        time_diff(host->serviceTime, peer->packetThrottleEpoch) >= peer->packetThrottleInterval) {
        peer->lastRoundTripTime = peer->lowestRoundTripTime;
        peer->lastRoundTripTimeVariance = peer->highestRoundTripTimeVariance;
        peer->lowestRoundTripTime = peer->roundTripTime;
        peer->highestRoundTripTimeVariance = peer->roundTripTimeVariance;
        peer->packetThrottleEpoch = host->serviceTime;
    }

    const enet_uint8 number =
        remove_sent_reliable_command(peer, rd16(cmd + Acknowledge::receivedReliableSequenceNumber),
                                     cmd[CommandHeader::channelID]);
    // In ACKNOWLEDGING_CONNECT, only the acknowledgement of our VERIFY_CONNECT completes the
    // connection. In DISCONNECTING, only that of our DISCONNECT ends it. Any other command number
    // in those states aborts the datagram.
    switch (peer->state) {
        case ENET_PEER_STATE_ACKNOWLEDGING_CONNECT:
            if (number != CMD_VERIFY_CONNECT) return -1;
            // Complete: the stock time-outs from now on.
            enet_peer_timeout(peer, 0, 0, 0);
            notify_connect(host, peer, event);
            break;
        case ENET_PEER_STATE_DISCONNECTING:
            if (number != CMD_DISCONNECT) return -1;
            notify_disconnect(host, peer, event);
            break;
        case ENET_PEER_STATE_DISCONNECT_LATER: {
            auto &q = Q(peer);
            // The deferred disconnect happens only once all four queues, outgoing and sent,
            // reliable and unreliable, are empty: everything queued has gone out and every
            // reliable command has been acknowledged.
            if (q.outgoingReliableCommands.empty() && q.outgoingUnreliableCommands.empty() &&
                q.sentReliableCommands.empty() && q.sentUnreliableCommands.empty())
                enet_peer_disconnect(peer, peer->eventData);
            break;
        }
        default:
            break;
    }
    return 0;
}

// A connection whose VERIFY_CONNECT the remote has not acknowledged: a real peer does so within
// a round trip, a CONNECT from a forged or silent address never does. Such half-open peers live
// kHalfOpenLifeMs at most; once they hold half of the slots, or every free one, a new CONNECT
// takes the place of the oldest, so that they never keep a real connection out. One younger
// than kHalfOpenGraceMs is spared: its VERIFY_CONNECT may still be on its way to a real peer,
// which would then believe itself connected to a slot that has gone.
constexpr enet_uint32 kHalfOpenLifeMs = 3000;
constexpr enet_uint32 kHalfOpenGraceMs = 250;

bool half_open(const ENetPeer *peer) {
    // An incoming peer whose VERIFY_CONNECT is still unacknowledged; handle_connect sets
    // halfOpenSince on entering this state.
    return peer->state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT;
}

// The slot for a new CONNECT: the free peer found, or the oldest half-open peer, reset, when
// half-open peers have their share; null when neither is there.
ENetPeer *slot_for_connect(ENetHost *host, ENetPeer *free_peer) {
    // Counts half-open peers and finds the one half-open longest. A free slot is used while
    // half-open peers hold fewer than half the slots, with a share of at least one. Example: with
    // 10 slots, 4 half-open peers leave the free slot usable, while at 5 the oldest is taken if
    // past its grace time. The same eviction applies when there is no free slot. An oldest peer
    // younger than kHalfOpenGraceMs is never taken; the free slot, possibly null, is returned
    // instead.
    size_t halfOpen = 0;
    ENetPeer *oldest = nullptr;
    for (size_t i = 0; i < host->peerCount; ++i) {
        ENetPeer *p = &host->peers[i];
        if (!half_open(p)) continue;
        ++halfOpen;
        if (oldest == nullptr || ENET_TIME_LESS(Q(p).halfOpenSince, Q(oldest).halfOpenSince))
            oldest = p;
    }
    if (free_peer != nullptr && halfOpen < std::max<size_t>(host->peerCount / 2, 1))
        return free_peer;
    if (oldest == nullptr ||
        time_diff(host->serviceTime, Q(oldest).halfOpenSince) < kHalfOpenGraceMs)
        return free_peer;
    // The evicted peer is reset and handed back as the slot for the new CONNECT.
    enet_peer_reset(oldest);
    return oldest;
}

// Accepts a CONNECT from a sender without a slot. It checks the channel count, ignores repeats,
// refuses senders over the per-address limit, picks a slot, adopts the remote's parameters and
// queues a VERIFY_CONNECT. handle_datagram uses the returned peer for the rest of the datagram;
// null ends the datagram.
ENetPeer *handle_connect(ENetHost *host, const enet_uint8 *cmd) {
    auto &in = *host->internal;
    const enet_uint32 requestedChannels = rd32(cmd + Connect::channelCount);
    if (requestedChannels < ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT ||
        requestedChannels > ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT)
        return nullptr;
    const enet_uint32 connectID = rd32(cmd + Connect::connectID);
    ENetPeer *peer = nullptr;
    size_t duplicatePeers = 0;
    // One pass finds the first free slot and counts other live peers at the same IP address.
    // CONNECTING peers are our own outgoing attempts and are not counted.
    for (size_t i = 0; i < host->peerCount; ++i) {
        ENetPeer *p = &host->peers[i];
        if (p->state == ENET_PEER_STATE_DISCONNECTED) {
            if (peer == nullptr) peer = p;
        } else if (p->state != ENET_PEER_STATE_CONNECTING &&
                   p->address.host == in.receivedAddress.host) {
            // A repeated CONNECT of a connection we already know.
            if (p->address.port == in.receivedAddress.port && p->connectID == connectID)
                return nullptr;
            ++duplicatePeers;
        }
    }
    // host->duplicatePeers caps live peers per IP address. Each refusal is counted, and its
    // address kept for enet_host_refused_connects. With a cap of 0, every new CONNECT is refused.
    if (duplicatePeers >= host->duplicatePeers) {
        ++in.refusedConnects;
        in.lastRefusedAddress = in.receivedAddress;
        return nullptr;
    }
    peer = slot_for_connect(host, peer);
    if (peer == nullptr) return nullptr;

    // The host's channelLimit may lower the requested count. The VERIFY_CONNECT reports the count
    // actually set up.
    size_t channelCount = requestedChannels;
    if (channelCount > host->channelLimit) channelCount = host->channelLimit;
    peer_setup_channels(peer, channelCount);
    // The peer stays half-open until its VERIFY_CONNECT is acknowledged. halfOpenSince dates it
    // for slot_for_connect. Both time-out bounds are capped at kHalfOpenLifeMs, so check_timeouts
    // drops an unanswered peer within that time; handle_acknowledge restores the usual bounds.
    peer->state = ENET_PEER_STATE_ACKNOWLEDGING_CONNECT;
    Q(peer).halfOpenSince = host->serviceTime;
    peer->timeoutMinimum = std::min<enet_uint32>(peer->timeoutMinimum, kHalfOpenLifeMs);
    peer->timeoutMaximum = kHalfOpenLifeMs;
    peer->connectID = connectID;
    peer->address = in.receivedAddress;
    peer->outgoingPeerID = rd16(cmd + Connect::outgoingPeerID);
    peer->incomingBandwidth = rd32(cmd + Connect::incomingBandwidth);
    peer->outgoingBandwidth = rd32(cmd + Connect::outgoingBandwidth);
    peer->packetThrottleInterval = rd32(cmd + Connect::packetThrottleInterval);
    peer->packetThrottleAcceleration = rd32(cmd + Connect::packetThrottleAcceleration);
    peer->packetThrottleDeceleration = rd32(cmd + Connect::packetThrottleDeceleration);
    peer->eventData = rd32(cmd + Connect::data);

    // The next session ID after the one offered (0xFF: after the slot's own), never the slot's.
    const auto next_session = [](enet_uint8 offered, enet_uint8 own) {
        // The ID fits the header's session bits, and mask is that field shifted down to bit 0.
        // Example: offered 0 and own 2 give 1. Offered 1 and own 2 give 2, which equals own and
        // steps on to 3 under the mask. So the slot's new session always differs from its last
        // one, and datagrams of an old session fail the session check in handle_datagram.
        const enet_uint8 mask = HEADER_SESSION_MASK >> HEADER_SESSION_SHIFT;
        enet_uint8 id = enet_uint8(((offered == 0xFF ? own : offered) + 1) & mask);
        if (id == own) id = enet_uint8((id + 1) & mask);
        return id;
    };
    // The field names are from the remote's point of view. The incoming session offered by the
    // remote picks what we send with, and its outgoing session picks what we accept.
    const enet_uint8 incomingSessionID =
        next_session(cmd[Connect::incomingSessionID], peer->outgoingSessionID);
    peer->outgoingSessionID = incomingSessionID;
    const enet_uint8 outgoingSessionID =
        next_session(cmd[Connect::outgoingSessionID], peer->incomingSessionID);
    peer->incomingSessionID = outgoingSessionID;

    const enet_uint32 mtu = clamp_mtu(rd32(cmd + Connect::mtu));
    if (mtu < peer->mtu) peer->mtu = mtu;

    // Our send window comes from our outgoing bandwidth and the remote's incoming bandwidth, as in
    // handle_bandwidth_limit.
    peer->windowSize = link_window_size(host->outgoingBandwidth, peer->incomingBandwidth);

    // Our receive window, no larger than what the connecting side offered.
    const enet_uint32 windowSize = clamp_window(
        std::min(link_window_size(host->incomingBandwidth, 0), rd32(cmd + Connect::windowSize)));

    // The reply is queued as a reliable control command. Its acknowledgement is what
    // handle_acknowledge waits for in ACKNOWLEDGING_CONNECT.
    enet_uint8 wire[VerifyConnect::size];
    write_connect_fields(wire, CMD_VERIFY_CONNECT, peer, incomingSessionID, outgoingSessionID,
                         windowSize, channelCount);
    peer_queue_outgoing_command(peer, wire, sizeof wire, nullptr, 0, 0);
    return peer;
}

int handle_verify_connect(ENetHost *host, ENetEvent *event, ENetPeer *peer, const enet_uint8 *cmd) {
    // A VERIFY_CONNECT in any state but CONNECTING, such as a duplicate after the connect
    // finished, is ignored.
    if (peer->state != ENET_PEER_STATE_CONNECTING) return 0;
    const enet_uint32 channelCount = rd32(cmd + VerifyConnect::channelCount);
    // The remote must echo our throttle settings and connectID and give a valid channel count. A
    // mismatch means the reply is not for this attempt: the peer goes to the dispatch queue as
    // ZOMBIE, which later yields a DISCONNECT event.
    if (channelCount < ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT ||
        channelCount > ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT ||
        rd32(cmd + VerifyConnect::packetThrottleInterval) != peer->packetThrottleInterval ||
        rd32(cmd + VerifyConnect::packetThrottleAcceleration) != peer->packetThrottleAcceleration ||
        rd32(cmd + VerifyConnect::packetThrottleDeceleration) != peer->packetThrottleDeceleration ||
        rd32(cmd + VerifyConnect::connectID) != peer->connectID) {
        peer->eventData = 0;
        dispatch_state(host, peer, ENET_PEER_STATE_ZOMBIE);
        return -1;
    }
    // The VERIFY_CONNECT itself confirms the CONNECT. The control command with sequence number 1
    // on channel 0xFF is therefore removed without waiting for an acknowledgement.
    remove_sent_reliable_command(peer, 1, 0xFF);
    // Channel count, MTU and window may only shrink to what the remote accepts; the remote's peer
    // ID and the session IDs are taken as assigned.
    if (channelCount < peer->channelCount) peer->channelCount = channelCount;
    peer->outgoingPeerID = rd16(cmd + VerifyConnect::outgoingPeerID);
    peer->incomingSessionID = cmd[VerifyConnect::incomingSessionID];
    peer->outgoingSessionID = cmd[VerifyConnect::outgoingSessionID];
    const enet_uint32 mtu = clamp_mtu(rd32(cmd + VerifyConnect::mtu));
    if (mtu < peer->mtu) peer->mtu = mtu;
    const enet_uint32 windowSize = clamp_window(rd32(cmd + VerifyConnect::windowSize));
    if (windowSize < peer->windowSize) peer->windowSize = windowSize;
    peer->incomingBandwidth = rd32(cmd + VerifyConnect::incomingBandwidth);
    peer->outgoingBandwidth = rd32(cmd + VerifyConnect::outgoingBandwidth);
    notify_connect(host, peer, event);
    return 0;
}

void handle_disconnect(ENetHost *host, ENetPeer *peer, const enet_uint8 *cmd) {
    // For a peer already gone, or one already answering a DISCONNECT, a repeated DISCONNECT
    // changes nothing.
    if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE ||
        peer->state == ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT)
        return;
    peer_reset_queues(peer);
    // CONNECTION_SUCCEEDED, DISCONNECTING and CONNECTING pass through ZOMBIE, so the application
    // gets a DISCONNECT event. Other states that are not connected are reset quietly. A connected
    // peer waits in ACKNOWLEDGING_DISCONNECT if the remote asked for an acknowledgement, and
    // otherwise goes straight to ZOMBIE.
    if (peer->state == ENET_PEER_STATE_CONNECTION_SUCCEEDED ||
        peer->state == ENET_PEER_STATE_DISCONNECTING || peer->state == ENET_PEER_STATE_CONNECTING) {
        dispatch_state(host, peer, ENET_PEER_STATE_ZOMBIE);
    } else if (!connected_state(peer)) {
        if (peer->state == ENET_PEER_STATE_CONNECTION_PENDING) host->recalculateBandwidthLimits = 1;
        enet_peer_reset(peer);
    } else if (cmd[CommandHeader::command] & CMD_FLAG_ACKNOWLEDGE) {
        // In this state handle_datagram queues only the DISCONNECT's acknowledgement.
        // send_acknowledgements moves the peer to ZOMBIE as soon as that acknowledgement is placed
        // in a datagram.
        change_state(peer, ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT);
    } else {
        dispatch_state(host, peer, ENET_PEER_STATE_ZOMBIE);
    }
    // The remote's disconnect data is kept for the coming DISCONNECT event unless the peer was
    // reset.
    if (peer->state != ENET_PEER_STATE_DISCONNECTED) peer->eventData = rd32(cmd + Disconnect::data);
}

// Payload bounds shared by the data commands: the payload follows the command and must lie
// inside the datagram.
bool take_payload(ENetHost *host, size_t dataLength, size_t *pos, const enet_uint8 **payload) {
    auto &in = *host->internal;
    // handle_datagram advances pos past a complete command first, so pos never exceeds
    // receivedDataLength and the subtraction cannot wrap. A payload over maximumPacketSize is
    // refused even if it fits. On failure pos is left unchanged.
    if (dataLength > host->maximumPacketSize || dataLength > in.receivedDataLength - *pos)
        return false;
    *payload = in.receivedData + *pos;
    *pos += dataLength;
    return true;
}

int handle_send_reliable(ENetHost *host, ENetPeer *peer, const enet_uint8 *cmd, size_t *pos) {
    // The channel must exist and the peer must be connected. A command the queue discards still
    // returns 0, so the datagram goes on and the command is acknowledged. Only a null result
    // without a discard ends the datagram.
    if (cmd[CommandHeader::channelID] >= peer->channelCount || !connected_state(peer)) return -1;
    const enet_uint8 *payload;
    if (!take_payload(host, rd16(cmd + SendReliable::dataLength), pos, &payload)) return -1;
    bool discarded;
    if (peer_queue_incoming_command(peer, cmd[CommandHeader::command],
                                    cmd[CommandHeader::channelID],
                                    rd16(cmd + CommandHeader::reliableSequenceNumber), 0, payload,
                                    rd16(cmd + SendReliable::dataLength), ENET_PACKET_FLAG_RELIABLE,
                                    0, &discarded) == nullptr &&
        !discarded)
        return -1;
    return 0;
}

int handle_send_unreliable(ENetHost *host, ENetPeer *peer, const enet_uint8 *cmd, size_t *pos) {
    // Handled like the reliable case, but the unreliable sequence number is passed too and no
    // packet flag is set.
    if (cmd[CommandHeader::channelID] >= peer->channelCount || !connected_state(peer)) return -1;
    const enet_uint8 *payload;
    if (!take_payload(host, rd16(cmd + SendUnreliable::dataLength), pos, &payload)) return -1;
    bool discarded;
    if (peer_queue_incoming_command(
            peer, cmd[CommandHeader::command], cmd[CommandHeader::channelID],
            rd16(cmd + CommandHeader::reliableSequenceNumber),
            rd16(cmd + SendUnreliable::unreliableSequenceNumber), payload,
            rd16(cmd + SendUnreliable::dataLength), 0, 0, &discarded) == nullptr &&
        !discarded)
        return -1;
    return 0;
}

int handle_send_unsequenced(ENetHost *host, ENetPeer *peer, const enet_uint8 *cmd, size_t *pos) {
    if (cmd[CommandHeader::channelID] >= peer->channelCount || !connected_state(peer)) return -1;
    const enet_uint8 *payload;
    const enet_uint16 dataLength = rd16(cmd + SendUnsequenced::dataLength);
    if (!take_payload(host, dataLength, pos, &payload)) return -1;

    // index is the group's bit inside its window, and group - index is that window's first group.
    // A group below the base is taken as having wrapped past 0xFFFF. A group
    // ENET_PEER_FREE_UNSEQUENCED_WINDOWS windows or more ahead of the base is dropped silently.
    // Example: base 0xFFF0 and group 0x0005 give a group treated as 0x10005, 21 ahead, then masked
    // back to 0x0005.
    enet_uint32 group = rd16(cmd + SendUnsequenced::unsequencedGroup);
    const enet_uint32 index = group % ENET_PEER_UNSEQUENCED_WINDOW_SIZE;
    if (group < peer->incomingUnsequencedGroup) group += 0x10000;
    if (group >= enet_uint32(peer->incomingUnsequencedGroup) +
                     ENET_PEER_FREE_UNSEQUENCED_WINDOWS * ENET_PEER_UNSEQUENCED_WINDOW_SIZE)
        return 0;
    group &= 0xFFFF;
    // A group in a different window moves the base to that window and clears the bitmap,
    // forgetting the old window's groups. A group in the current window is dropped if its bit is
    // already set.
    if (group - index != peer->incomingUnsequencedGroup) {
        peer->incomingUnsequencedGroup = enet_uint16(group - index);
        std::memset(peer->unsequencedWindow, 0, sizeof peer->unsequencedWindow);
    } else if (peer->unsequencedWindow[index / 32] & (1u << (index % 32))) {
        return 0;  // duplicate
    }
    bool discarded;
    if (peer_queue_incoming_command(peer, cmd[CommandHeader::command],
                                    cmd[CommandHeader::channelID], 0, 0, payload, dataLength,
                                    ENET_PACKET_FLAG_UNSEQUENCED, 0, &discarded) == nullptr &&
        !discarded)
        return -1;
    // The bit is set only after the packet was queued or discarded. A queue failure ends the
    // datagram and leaves the group unmarked.
    peer->unsequencedWindow[index / 32] |= 1u << (index % 32);
    return 0;
}

// Fields of one SEND_FRAGMENT or SEND_UNRELIABLE_FRAGMENT, read once and checked by read_fragment
// before any of them is used.
struct FragmentFields {
    enet_uint16 startSequenceNumber;
    enet_uint16 fragmentLength;
    enet_uint32 fragmentCount;
    enet_uint32 fragmentNumber;
    enet_uint32 totalLength;
    enet_uint32 fragmentOffset;
    const enet_uint8 *payload;
};

// -1: reject the datagram's remaining commands; 0: fields valid.
int read_fragment(ENetHost *host, const enet_uint8 *cmd, size_t *pos, FragmentFields *f) {
    f->startSequenceNumber = rd16(cmd + SendFragment::startSequenceNumber);
    f->fragmentLength = rd16(cmd + SendFragment::dataLength);
    f->fragmentCount = rd32(cmd + SendFragment::fragmentCount);
    f->fragmentNumber = rd32(cmd + SendFragment::fragmentNumber);
    f->totalLength = rd32(cmd + SendFragment::totalLength);
    f->fragmentOffset = rd32(cmd + SendFragment::fragmentOffset);
    if (!take_payload(host, f->fragmentLength, pos, &f->payload)) return -1;
    // These checks keep fill_fragment inside its buffers. fragmentNumber below fragmentCount
    // indexes the fragments bitmap, and offset plus length stays within totalLength. Example:
    // totalLength 3000 and offset 2500 allow at most 500 bytes.
    if (f->fragmentCount > ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT ||
        f->fragmentNumber >= f->fragmentCount || f->totalLength > host->maximumPacketSize ||
        f->fragmentOffset >= f->totalLength ||
        f->fragmentLength > f->totalLength - f->fragmentOffset)
        return -1;
    return 0;
}

// Copies one fragment into its reassembly command; true when that completed the packet.
bool fill_fragment(ENetHost *host, IncomingCommand *start, const FragmentFields &f) {
    const enet_uint32 bit = 1u << (f.fragmentNumber % 32);
    enet_uint32 &word = start->fragments[f.fragmentNumber / 32];
    // The bitmap keeps a duplicate fragment from being counted twice, which would end the
    // countdown while parts of the packet are still missing.
    if (word & bit) return false;
    word |= bit;
    --start->fragmentsRemaining;
    size_t length = f.fragmentLength;
    // Keeps the copy inside the reassembly packet's buffer even if the fragment reaches past its
    // end.
    if (f.fragmentOffset + length > start->packet->dataLength)
        length = start->packet->dataLength - f.fragmentOffset;
    if (length > 0) std::memcpy(start->packet->data + f.fragmentOffset, f.payload, length);
    if (start->fragmentsRemaining > 0) return false;
    // reassembly_done runs only for the fragment that completed the packet, and the caller
    // dispatches the channel only on that same true result.
    reassembly_done(host, start);
    return true;
}

// A queued fragment start that this fragment belongs to: same kind, length and count.
bool same_fragmented_packet(const IncomingCommand *start, enet_uint8 kind,
                            const FragmentFields &f) {
    // A fragment that matches a queued packet's sequence numbers but not its kind, total length or
    // fragment count conflicts with it. handle_fragment rejects the datagram rather than mixing
    // two packets.
    return (start->command & CMD_MASK) == kind && f.totalLength == start->packet->dataLength &&
           f.fragmentCount == start->fragmentCount;
}

// SEND_FRAGMENT and SEND_UNRELIABLE_FRAGMENT: the same reassembly, keyed by the reliable
// sequence number alone or by both sequence numbers.
int handle_fragment(ENetHost *host, ENetPeer *peer, const enet_uint8 *cmd, size_t *pos) {
    if (cmd[CommandHeader::channelID] >= peer->channelCount || !connected_state(peer)) return -1;
    FragmentFields f;
    const size_t before = *pos;
    // The payload length is checked before the window test, then pos is put back. A fragment
    // outside the window can then be skipped by exactly its length, and read_fragment can take the
    // payload again.
    if (!take_payload(host, rd16(cmd + SendFragment::dataLength), pos, &f.payload)) return -1;
    *pos = before;
    const enet_uint8 kind = cmd[CommandHeader::command] & CMD_MASK;
    const bool reliable = kind == CMD_SEND_FRAGMENT;
    Channel *channel = &Q(peer).channels[cmd[CommandHeader::channelID]];
    const enet_uint16 current = channel->incomingReliableSequenceNumber;
    const enet_uint16 startSeq = rd16(cmd + SendFragment::startSequenceNumber);
    // Reliable fragments are keyed by their start sequence number, used as a reliable number.
    // Unreliable ones are keyed by the header's reliable number, with the start sequence number as
    // the unreliable number.
    const enet_uint16 rel = reliable ? startSeq : rd16(cmd + CommandHeader::reliableSequenceNumber);
    const enet_uint16 unrel = reliable ? 0 : startSeq;
    // A fragment outside the receive window is skipped, as is an unreliable one no newer than what
    // the channel has already taken at the current reliable number. Either still counts as
    // handled, so it is acknowledged if flagged.
    if (!window_in_receive_range(rel, current) ||
        (!reliable && rel == current && unrel <= channel->incomingUnreliableSequenceNumber)) {
        *pos += rd16(cmd + SendFragment::dataLength);
        return 0;
    }
    if (read_fragment(host, cmd, pos, &f) != 0) return -1;

    IncomingCommand *start = reliable ? peer_find_incoming_reliable(channel, rel).same
                                      : peer_find_incoming_unreliable(channel, rel, unrel).same;
    if (start != nullptr && !same_fragmented_packet(start, kind, f)) return -1;
    // The first fragment to arrive creates the reassembly command, with a packet of totalLength
    // and no data yet. Later fragments find it by the same key.
    if (start == nullptr) {
        bool discarded;
        start = peer_queue_incoming_command(
            peer, cmd[CommandHeader::command], cmd[CommandHeader::channelID], rel, unrel, nullptr,
            f.totalLength,
            reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT,
            f.fragmentCount, &discarded);
        if (start == nullptr) return -1;
    }
    // Only the fragment that completes the packet makes it deliverable, so only then is the
    // channel's incoming queue dispatched.
    if (fill_fragment(host, start, f)) {
        if (reliable)
            peer_dispatch_incoming_reliable_commands(peer, channel);
        else
            peer_dispatch_incoming_unreliable_commands(peer, channel);
    }
    return 0;
}

int handle_bandwidth_limit(ENetHost *host, ENetPeer *peer, const enet_uint8 *cmd) {
    if (!connected_state(peer)) return -1;
    // bandwidthLimitedPeers counts peers with a nonzero incoming bandwidth. The old value leaves
    // the count before the new one enters, so 0 to 5000 adds one and 5000 to 0 removes one.
    if (peer->incomingBandwidth != 0) --host->bandwidthLimitedPeers;
    peer->incomingBandwidth = rd32(cmd + BandwidthLimit::incomingBandwidth);
    peer->outgoingBandwidth = rd32(cmd + BandwidthLimit::outgoingBandwidth);
    if (peer->incomingBandwidth != 0) ++host->bandwidthLimitedPeers;
    // link_window_size treats its two limits alike, so this window matches the one handle_connect
    // derives with the arguments swapped.
    peer->windowSize = link_window_size(peer->incomingBandwidth, host->outgoingBandwidth);
    return 0;
}

int handle_throttle_configure(ENetPeer *peer, const enet_uint8 *cmd) {
    if (!connected_state(peer)) return -1;
    // The remote's throttle settings replace the peer's values as they stand, without range
    // checks.
    peer->packetThrottleInterval = rd32(cmd + ThrottleConfigure::packetThrottleInterval);
    peer->packetThrottleAcceleration = rd32(cmd + ThrottleConfigure::packetThrottleAcceleration);
    peer->packetThrottleDeceleration = rd32(cmd + ThrottleConfigure::packetThrottleDeceleration);
    return 0;
}

// ---- sending ---------------------------------------------------------------------------------

void send_acknowledgements(ENetHost *host, ENetPeer *peer) {
    // Drains queued acknowledgements into the datagram being built. It stops when command slots,
    // buffers or MTU space run out, and continueSending then makes send_outgoing_commands build
    // another datagram for the rest. The vector is read through ackHead and cleared only once
    // fully drained.
    auto &in = *host->internal;
    auto &q = Q(peer);
    while (!q.acks_empty()) {
        if (in.commandCount >= ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS ||
            in.bufferCount >= kMaxBuffers || peer->mtu - in.packetSize < kAckSize) {
            in.continueSending = true;
            break;
        }
        const Acknowledgement ack = q.acknowledgements[q.ackHead++];
        enet_uint8 *c = in.commands[in.commandCount];
        // Each acknowledgement echoes the command's reliable sequence number and the 16-bit sent
        // time from its datagram's header. The remote's handle_acknowledge turns that time back
        // into a round-trip time.
        c[CommandHeader::command] = CMD_ACKNOWLEDGE;
        c[CommandHeader::channelID] = ack.channelID;
        wr16(c + CommandHeader::reliableSequenceNumber, ack.reliableSequenceNumber);
        wr16(c + Acknowledge::receivedReliableSequenceNumber, ack.reliableSequenceNumber);
        wr16(c + Acknowledge::receivedSentTime, ack.sentTime);
        in.buffers[in.bufferCount].data = c;
        in.buffers[in.bufferCount].dataLength = kAckSize;
        in.packetSize += kAckSize;
        // Acknowledging a DISCONNECT ends ACKNOWLEDGING_DISCONNECT. send_outgoing_commands checks
        // a peer's state only before building its datagram, so this last acknowledgement still
        // goes out although the peer is now ZOMBIE.
        if ((ack.command & CMD_MASK) == CMD_DISCONNECT)
            dispatch_state(host, peer, ENET_PEER_STATE_ZOMBIE);
        ++in.commandCount;
        ++in.bufferCount;
    }
    if (q.acks_empty()) {
        q.acknowledgements.clear();
        q.ackHead = 0;
    }
}

// Retransmission time-outs: a timed-out command is resent after the current estimate of
// roundTripTime + 4 * roundTripTimeVariance, without back-off.
int check_timeouts(ENetHost *host, ENetPeer *peer, ENetEvent *event) {
    // cur is advanced before a command is moved, so the walk survives the move. Timed-out commands
    // go to the front of the outgoing list, ahead of never-sent ones. Each is inserted before the
    // same first element, so their old order is kept. Returns 1 after disconnecting the peer, 0
    // otherwise.
    auto &q = Q(peer);
    Link *cur = q.sentReliableCommands.begin();
    Link *insertPosition = q.outgoingReliableCommands.begin();
    while (cur != q.sentReliableCommands.end()) {
        auto *cmd = static_cast<OutgoingCommand *>(cur);
        cur = cur->next;
        if (time_diff(host->serviceTime, cmd->sentTime) < cmd->roundTripTimeout) continue;
        // earliestTimeout is the send time of the oldest command that has timed out since the last
        // acknowledgement; handle_acknowledge clears it.
        if (peer->earliestTimeout == 0 || ENET_TIME_LESS(cmd->sentTime, peer->earliestTimeout))
            peer->earliestTimeout = cmd->sentTime;
        // The peer is dropped when nothing has been acknowledged for timeoutMaximum since that
        // oldest send. It is also dropped after timeoutMinimum once a command's time-out has
        // reached its limit. Example with bounds 5000 and 30000: a peer silent for 6 s is dropped
        // only if some command reached its limit, and at 30 s it is dropped regardless.
        if (peer->earliestTimeout != 0 &&
            (time_diff(host->serviceTime, peer->earliestTimeout) >= peer->timeoutMaximum ||
             (cmd->roundTripTimeout >= cmd->roundTripTimeoutLimit &&
              time_diff(host->serviceTime, peer->earliestTimeout) >= peer->timeoutMinimum))) {
            notify_disconnect_timeout(host, peer, event);
            return 1;
        }
        // The copy being resent is no longer in transit; send_reliable_outgoing_commands adds its
        // length again when it goes out.
        if (cmd->packet != nullptr) peer->reliableDataInTransit -= cmd->fragmentLength;
        ++peer->packetsLost;
        ++peer->totalPacketsLost;
        // Example: roundTripTime 50 and variance 10 give a time-out of 90 ms and a limit of
        // timeoutLimit * 90.
        cmd->roundTripTimeout = peer->roundTripTime + 4 * peer->roundTripTimeVariance;
        cmd->roundTripTimeoutLimit = peer->timeoutLimit * cmd->roundTripTimeout;
        link_remove(cmd);
        link_insert_before(insertPosition, cmd);
        // A control command back in the outgoing list counts again. This lets
        // send_reliable_outgoing_commands skip past blocked commands to reach it.
        if (cmd->channelID() == 0xFF) ++q.outgoingControlCommands;
        // When every command before cur has left the sent list, cur is the new head and the next
        // deadline follows it.
        if (cur == q.sentReliableCommands.begin() && !q.sentReliableCommands.empty()) {
            auto *front = static_cast<OutgoingCommand *>(cur);
            peer->nextTimeout = front->sentTime + front->roundTripTimeout;
        }
    }
    return 0;
}

bool send_reliable_outgoing_commands(ENetHost *host, ENetPeer *peer) {
    // Moves outgoing reliable commands into the datagram in list order while windows and space
    // allow. Once windowWrap is set, no later channel command goes, and once windowExceeded is
    // set, no later command with data goes. Only control commands may then pass, and the walk
    // stops if there are none. Returns true only if no command was taken, which
    // send_outgoing_commands reads as leave to ping.
    auto &in = *host->internal;
    auto &q = Q(peer);
    bool windowExceeded = false, windowWrap = false, canPing = true;
    Link *cur = q.outgoingReliableCommands.begin();
    while (cur != q.outgoingReliableCommands.end()) {
        auto *cmd = static_cast<OutgoingCommand *>(cur);
        const enet_uint8 channelID = cmd->channelID();
        Channel *channel = channelID < peer->channelCount ? &q.channels[channelID] : nullptr;
        const enet_uint16 reliableWindow =
            cmd->reliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;
        if (channel != nullptr) {
            // A never-sent command that opens a new reliable window has a sequence number that is
            // a multiple of ENET_PEER_RELIABLE_WINDOW_SIZE. It may go only if the previous window
            // is not full and none of the ENET_PEER_FREE_RELIABLE_WINDOWS windows from its own is
            // in use. The mask wraps around: with 16 windows and 8 free, window 12 checks bits 12
            // to 15 and 0 to 3.
            if (!windowWrap && cmd->sendAttempts < 1 &&
                !(cmd->reliableSequenceNumber % ENET_PEER_RELIABLE_WINDOW_SIZE) &&
                (channel->reliableWindows[(reliableWindow + ENET_PEER_RELIABLE_WINDOWS - 1) %
                                          ENET_PEER_RELIABLE_WINDOWS] >=
                     ENET_PEER_RELIABLE_WINDOW_SIZE ||
                 (channel->usedReliableWindows &
                  ((((1u << ENET_PEER_FREE_RELIABLE_WINDOWS) - 1) << reliableWindow) |
                   (((1u << ENET_PEER_FREE_RELIABLE_WINDOWS) - 1) >>
                    (ENET_PEER_RELIABLE_WINDOWS - reliableWindow))))))
                windowWrap = true;
            if (windowWrap) {
                // Only channel-less control commands could still go.
                if (q.outgoingControlCommands == 0) break;
                cur = cur->next;
                continue;
            }
        }
        if (cmd->packet != nullptr) {
            if (!windowExceeded) {
                // The byte window shrinks with the throttle, but never below one MTU, so a single
                // command always fits. Example: throttle at half the scale and windowSize 32768
                // give 16384; 16000 in transit plus a 1000-byte fragment exceeds it.
                const enet_uint32 windowSize =
                    (peer->packetThrottle * peer->windowSize) / ENET_PEER_PACKET_THROTTLE_SCALE;
                if (peer->reliableDataInTransit + cmd->fragmentLength >
                    std::max(windowSize, peer->mtu))
                    windowExceeded = true;
            }
            if (windowExceeded) {
                if (q.outgoingControlCommands == 0) break;
                cur = cur->next;
                continue;
            }
        }
        // Past the window checks, this command either goes out or finds the datagram full, and no
        // ping is wanted either way.
        canPing = false;
        const size_t commandSize = kCommandSizes[cmd->command() & CMD_MASK];
        // The command needs room for two buffers, command and payload, and the command plus its
        // fragment must fit within the MTU. Otherwise continueSending asks for another datagram.
        if (in.commandCount >= ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS ||
            in.bufferCount + 1 >= kMaxBuffers || peer->mtu - in.packetSize < commandSize ||
            (cmd->packet != nullptr && enet_uint16(peer->mtu - in.packetSize) <
                                           enet_uint16(commandSize + cmd->fragmentLength))) {
            in.continueSending = true;
            break;
        }
        cur = cur->next;
        // Window slots are taken only on a command's first send. A retransmission already holds
        // its slot, which remove_sent_reliable_command releases on acknowledgement.
        if (channel != nullptr && cmd->sendAttempts < 1) {
            channel->usedReliableWindows |= enet_uint16(1u << reliableWindow);
            ++channel->reliableWindows[reliableWindow];
        }
        ++cmd->sendAttempts;
        // A command keeps the time-out set at its first send. check_timeouts sets a fresh one
        // before each retransmission.
        if (cmd->roundTripTimeout == 0) {
            cmd->roundTripTimeout = peer->roundTripTime + 4 * peer->roundTripTimeVariance;
            cmd->roundTripTimeoutLimit = peer->timeoutLimit * cmd->roundTripTimeout;
        }
        // The first command into an empty sent list sets the deadline at which
        // send_outgoing_commands next runs check_timeouts.
        if (q.sentReliableCommands.empty())
            peer->nextTimeout = host->serviceTime + cmd->roundTripTimeout;
        link_remove(cmd);
        if (channelID == 0xFF) --q.outgoingControlCommands;
        q.sentReliableCommands.push_back(cmd);
        cmd->sentTime = host->serviceTime;

        enet_uint8 *c = in.commands[in.commandCount];
        std::memcpy(c, cmd->wire, commandSize);
        in.buffers[in.bufferCount].data = c;
        in.buffers[in.bufferCount].dataLength = commandSize;
        in.packetSize += commandSize;
        // Any reliable command makes the header carry our send time, which the remote echoes in
        // its acknowledgements.
        in.headerFlags |= HEADER_FLAG_SENT_TIME;
        if (cmd->packet != nullptr) {
            ++in.bufferCount;
            in.buffers[in.bufferCount].data = cmd->packet->data + cmd->fragmentOffset;
            in.buffers[in.bufferCount].dataLength = cmd->fragmentLength;
            in.packetSize += cmd->fragmentLength;
            peer->reliableDataInTransit += cmd->fragmentLength;
        }
        ++peer->packetsSent;
        ++peer->totalPacketsSent;
        ++in.commandCount;
        ++in.bufferCount;
    }
    return canPing;
}

// Unlinks and frees one unreliable command together with its reference to the packet.
void drop_unreliable(ENetHost *host, OutgoingCommand *cmd) {
    link_remove(cmd);
    packet_unref(cmd->packet, false);
    release_outgoing(host, cmd);
}

void send_unreliable_outgoing_commands(ENetHost *host, ENetPeer *peer) {
    // Sent commands with data wait in sentUnreliableCommands, because the datagram's buffers point
    // into their packets until the send. Commands without data are freed at once.
    auto &in = *host->internal;
    auto &q = Q(peer);
    Link *cur = q.outgoingUnreliableCommands.begin();
    while (cur != q.outgoingUnreliableCommands.end()) {
        auto *cmd = static_cast<OutgoingCommand *>(cur);
        const size_t commandSize = kCommandSizes[cmd->command() & CMD_MASK];
        if (in.commandCount >= ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS ||
            in.bufferCount + 1 >= kMaxBuffers || peer->mtu - in.packetSize < commandSize ||
            (cmd->packet != nullptr &&
             peer->mtu - in.packetSize < commandSize + cmd->fragmentLength)) {
            in.continueSending = true;
            break;
        }
        cur = cur->next;
        // Throttling is decided per packet at its first fragment, offset 0. The counter steps by
        // ENET_PEER_PACKET_THROTTLE_COUNTER modulo the scale, and the packet is dropped when the
        // counter exceeds packetThrottle. Example with scale 32, step 7 and throttle 16: counters
        // 7 and 14 send, 21 and 28 drop, and 35 mod 32 = 3 sends.
        if (cmd->packet != nullptr && cmd->fragmentOffset == 0) {
            peer->packetThrottleCounter += ENET_PEER_PACKET_THROTTLE_COUNTER;
            peer->packetThrottleCounter %= ENET_PEER_PACKET_THROTTLE_SCALE;
            if (peer->packetThrottleCounter > peer->packetThrottle) {
                // Throttled: drop this packet with all of its fragments.
                ENetPacket *packet = cmd->packet;
                packet->referenceCount++;  // keep it alive while its commands go
                drop_unreliable(host, cmd);
                // Following commands in the list that carry the same packet are dropped with it,
                // so a throttled packet never goes out in part.
                while (cur != q.outgoingUnreliableCommands.end() &&
                       static_cast<OutgoingCommand *>(cur)->packet == packet) {
                    Link *next = cur->next;
                    drop_unreliable(host, static_cast<OutgoingCommand *>(cur));
                    cur = next;
                }
                packet_unref(packet, false);
                continue;
            }
        }
        enet_uint8 *c = in.commands[in.commandCount];
        std::memcpy(c, cmd->wire, commandSize);
        in.buffers[in.bufferCount].data = c;
        in.buffers[in.bufferCount].dataLength = commandSize;
        in.packetSize += commandSize;
        link_remove(cmd);
        if (cmd->packet != nullptr) {
            ++in.bufferCount;
            in.buffers[in.bufferCount].data = cmd->packet->data + cmd->fragmentOffset;
            in.buffers[in.bufferCount].dataLength = cmd->fragmentLength;
            in.packetSize += cmd->fragmentLength;
            q.sentUnreliableCommands.push_back(cmd);
        } else {
            release_outgoing(host, cmd);
        }
        ++in.commandCount;
        ++in.bufferCount;
    }
    // The datagram being built still points into sentUnreliableCommands: disconnect later.
    if (peer->state == ENET_PEER_STATE_DISCONNECT_LATER && q.outgoingReliableCommands.empty() &&
        q.outgoingUnreliableCommands.empty() && q.sentReliableCommands.empty() &&
        q.sentUnreliableCommands.empty())
        enet_peer_disconnect(peer, peer->eventData);
}

void remove_sent_unreliable_commands(ENetHost *host, ENetPeer *peer) {
    // Runs right after each datagram is handed to the socket, whether or not the send worked. It
    // frees the unreliable commands whose data that datagram referenced.
    auto &q = Q(peer);
    while (!q.sentUnreliableCommands.empty()) {
        auto *cmd = static_cast<OutgoingCommand *>(link_remove(q.sentUnreliableCommands.begin()));
        packet_unref(cmd->packet, true);
        release_outgoing(host, cmd);
    }
}

void end_loss_epoch(ENetHost *host, ENetPeer *peer) {
    // Runs for each datagram sent. The first call only opens the epoch, and an epoch shorter than
    // ENET_PEER_PACKET_LOSS_INTERVAL, or one with nothing sent, keeps running.
    if (peer->packetLossEpoch == 0) {
        peer->packetLossEpoch = host->serviceTime;
        return;
    }
    if (time_diff(host->serviceTime, peer->packetLossEpoch) < ENET_PEER_PACKET_LOSS_INTERVAL ||
        peer->packetsSent == 0)
        return;
    // packetLoss is in ENET_PEER_PACKET_LOSS_SCALE units, smoothed like the round-trip time in
    // handle_acknowledge. packetLossInstant is a plain percentage: 3 lost of 60 sent is 5.
    const enet_uint32 packetLoss =
        peer->packetsLost * ENET_PEER_PACKET_LOSS_SCALE / peer->packetsSent;
    peer->packetLossInstant = peer->packetsLost * 100u / peer->packetsSent;
    peer->packetLossVariance -= peer->packetLossVariance / 4;
    if (packetLoss >= peer->packetLoss) {
        peer->packetLoss += (packetLoss - peer->packetLoss) / 8;
        peer->packetLossVariance += (packetLoss - peer->packetLoss) / 4;
    } else {
        peer->packetLoss -= (peer->packetLoss - packetLoss) / 8;
        peer->packetLossVariance += (peer->packetLoss - packetLoss) / 4;
    }
    peer->packetLossEpoch = host->serviceTime;
    peer->packetsSent = 0;
    peer->packetsLost = 0;
}

// Reads up to a batch of datagrams in one call: the count, 0 when nothing is waiting, -1 on error.
int receive_batch(ENetHost *host) {
    // Each message gets its own buffer in batchData and its own address slot. msg_namelen is a
    // value-result field that recvmmsg overwrites, so it is set before each call.
    auto &in = *host->internal;
    sockaddr_in names[_ENetHostInternal::kBatch];
    iovec iovs[_ENetHostInternal::kBatch];
    mmsghdr msgs[_ENetHostInternal::kBatch];
    for (size_t i = 0; i < _ENetHostInternal::kBatch; ++i) {
        iovs[i].iov_base = in.batchData[i];
        iovs[i].iov_len = sizeof in.batchData[i];
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got;
    for (;;) {
        // MSG_DONTWAIT keeps the read from blocking, because enet_host_service waits through
        // enet_socket_wait. An interrupted call is retried, an empty socket gives 0, and any other
        // error gives -1.
        got = recvmmsg(host->socket, msgs, _ENetHostInternal::kBatch, MSG_DONTWAIT, nullptr);
        if (got >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK || errno == EAGAIN) return 0;
        return -1;
    }
    for (int i = 0; i < got; ++i) {
        // The port is stored in host byte order; the address keeps the byte order it arrived in.
        in.batchAddress[i].host = names[i].sin_addr.s_addr;
        in.batchAddress[i].port = ntohs(names[i].sin_port);
        in.batchLength[i] = msgs[i].msg_len;
        // MSG_TRUNC marks a datagram longer than its buffer, which receive_incoming_commands
        // counts and then drops.
        in.batchTruncated[i] = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
    // Entries are consumed through batchNext. A batch left half-read when an event was returned is
    // finished on the next call before the socket is read again.
    in.batchCount = size_t(got);
    in.batchNext = 0;
    return got;
}

int receive_incoming_commands(ENetHost *host, ENetEvent *event) {
    auto &in = *host->internal;
    // Bounded so a flood cannot starve sending.
    for (int round = 0; round < 8; ++round) {
        if (in.batchNext >= in.batchCount) {
            const int got = receive_batch(host);
            if (got < 0) return -1;
            if (got == 0) return 0;
        }
        while (in.batchNext < in.batchCount) {
            const size_t i = in.batchNext++;
            // Empty datagrams are not counted. Truncated ones still count in the host statistics
            // before being dropped.
            if (in.batchLength[i] == 0) continue;
            host->totalReceivedData += enet_uint32(in.batchLength[i]);
            ++host->totalReceivedPackets;
            if (in.batchTruncated[i]) continue;  // over the largest MTU: not ours to parse
            // Returning 1 hands the caller its event at once; the rest of the batch stays in
            // batchData for the next call.
            switch (handle_datagram(host, &in.batchAddress[i], in.batchData[i], in.batchLength[i],
                                    event)) {
                case 1:
                    return 1;
                case -1:
                    return -1;
                default:
                    break;
            }
        }
    }
    return 0;
}

}  // namespace

void change_state(ENetPeer *peer, ENetPeerState state) {
    // Every state change runs peer_on_connect for the two connected states and peer_on_disconnect
    // for any other, before the state itself is set.
    if (state == ENET_PEER_STATE_CONNECTED || state == ENET_PEER_STATE_DISCONNECT_LATER)
        peer_on_connect(peer);
    else
        peer_on_disconnect(peer);
    peer->state = state;
}

void dispatch_state(ENetHost *, ENetPeer *peer, ENetPeerState state) {
    // Also marks the peer for dispatch_incoming_commands, which turns CONNECTION_PENDING,
    // CONNECTION_SUCCEEDED and ZOMBIE into events.
    change_state(peer, state);
    peer_mark_dispatch(peer);
}

int handle_datagram(ENetHost *host, const ENetAddress *address, const enet_uint8 *data,
                    size_t length, ENetEvent *event) {
    // The sender and data are kept on the host, where handle_connect and take_payload read them.
    auto &in = *host->internal;
    in.receivedAddress = *address;
    in.receivedData = data;
    in.receivedDataLength = length;
    // Shorter than the first header word: there is nothing to read.
    if (length < 2) return 0;

    const enet_uint16 word = rd16(data + Header::peerID);
    const enet_uint8 sessionID = enet_uint8((word & HEADER_SESSION_MASK) >> HEADER_SESSION_SHIFT);
    const enet_uint16 flags = word & HEADER_FLAG_MASK;
    // The peer ID is what remains of the first word after the flag and session bits are masked
    // off.
    const enet_uint16 peerID = word & enet_uint16(~(HEADER_FLAG_MASK | HEADER_SESSION_MASK));
    // Without the sent-time flag the header ends before its sent time.
    const size_t headerSize = (flags & HEADER_FLAG_SENT_TIME) ? Header::size : Header::sentTime;

    ENetPeer *peer = nullptr;
    // ENET_PROTOCOL_MAXIMUM_PEER_ID means the sender has no slot here, and such a datagram may
    // only carry CONNECT. Any other ID must name a live peer at the same address and port, unless
    // that peer's address is the broadcast address. Once the remote has given us its peer ID, the
    // datagram must also carry the current incoming session.
    if (peerID != ENET_PROTOCOL_MAXIMUM_PEER_ID) {
        if (peerID >= host->peerCount) return 0;
        peer = &host->peers[peerID];
        if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE ||
            ((address->host != peer->address.host || address->port != peer->address.port) &&
             peer->address.host != ENET_HOST_BROADCAST) ||
            (peer->outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID &&
             sessionID != peer->incomingSessionID))
            return 0;
    }
    if (flags & HEADER_FLAG_COMPRESSED) return 0;  // no compressor is ever negotiated

    if (peer != nullptr) {
        // The address check admits a different sender only for a broadcast peer, so this is where
        // such a peer learns its real address.
        peer->address = *address;
        peer->incomingDataTotal += enet_uint32(length);
        peer->totalDataReceived += enet_uint32(length);
        peer->totalDataReceived64 += length;
    }

    size_t pos = headerSize;
    // Each command must be complete and of a known kind before its handler runs; a truncated or
    // unknown one ends the parse. pos first moves past the fixed command, and the data handlers
    // move it past their payload. Commands handled before a failure keep their effects.
    while (pos < length) {
        if (length - pos < kCommandHeaderSize) break;
        const enet_uint8 *cmd = data + pos;
        const enet_uint8 number = cmd[CommandHeader::command] & CMD_MASK;
        if (number >= CMD_COUNT) break;
        const size_t commandSize = kCommandSizes[number];
        if (commandSize == 0 || length - pos < commandSize) break;
        pos += commandSize;
        // Without a peer only CONNECT can be handled. Once it makes one, later commands in the
        // same datagram use that peer.
        if (peer == nullptr && number != CMD_CONNECT) break;

        int result = 0;
        switch (number) {
            case CMD_ACKNOWLEDGE:
                result = handle_acknowledge(host, event, peer, cmd);
                break;
            case CMD_CONNECT:
                // A CONNECT addressed to an existing peer, or a second one in the same datagram,
                // ends the parse.
                if (peer != nullptr) {
                    result = -1;
                } else {
                    peer = handle_connect(host, cmd);
                    if (peer == nullptr) result = -1;
                }
                break;
            case CMD_VERIFY_CONNECT:
                result = handle_verify_connect(host, event, peer, cmd);
                break;
            case CMD_DISCONNECT:
                handle_disconnect(host, peer, cmd);
                break;
            case CMD_PING:
                // PING needs nothing but the acknowledgement queued after the switch.
                result = connected_state(peer) ? 0 : -1;
                break;
            case CMD_SEND_RELIABLE:
                result = handle_send_reliable(host, peer, cmd, &pos);
                break;
            case CMD_SEND_UNRELIABLE:
                result = handle_send_unreliable(host, peer, cmd, &pos);
                break;
            case CMD_SEND_UNSEQUENCED:
                result = handle_send_unsequenced(host, peer, cmd, &pos);
                break;
            case CMD_SEND_FRAGMENT:
            case CMD_SEND_UNRELIABLE_FRAGMENT:
                result = handle_fragment(host, peer, cmd, &pos);
                break;
            case CMD_BANDWIDTH_LIMIT:
                result = handle_bandwidth_limit(host, peer, cmd);
                break;
            case CMD_THROTTLE_CONFIGURE:
                result = handle_throttle_configure(peer, cmd);
                break;
            default:
                result = -1;
                break;
        }
        // A failed command ends the datagram and is not acknowledged.
        if (result != 0) break;

        if (peer != nullptr && (cmd[CommandHeader::command] & CMD_FLAG_ACKNOWLEDGE)) {
            // A flagged command is acknowledged with the header's sent time; without that time
            // nothing can be echoed, so the parse stops.
            if (!(flags & HEADER_FLAG_SENT_TIME)) break;
            const enet_uint16 sentTime = rd16(data + Header::sentTime);
            // Nothing is acknowledged while we disconnect, while our VERIFY_CONNECT awaits its
            // acknowledgement, or once the peer is gone. In ACKNOWLEDGING_DISCONNECT only the
            // DISCONNECT is acknowledged.
            switch (peer->state) {
                case ENET_PEER_STATE_DISCONNECTING:
                case ENET_PEER_STATE_ACKNOWLEDGING_CONNECT:
                case ENET_PEER_STATE_DISCONNECTED:
                case ENET_PEER_STATE_ZOMBIE:
                    break;
                case ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT:
                    if (number == CMD_DISCONNECT)
                        peer_queue_acknowledgement(
                            peer, cmd[CommandHeader::command], cmd[CommandHeader::channelID],
                            rd16(cmd + CommandHeader::reliableSequenceNumber), sentTime);
                    break;
                default:
                    peer_queue_acknowledgement(
                        peer, cmd[CommandHeader::command], cmd[CommandHeader::channelID],
                        rd16(cmd + CommandHeader::reliableSequenceNumber), sentTime);
                    break;
            }
        }
    }
    // Reports whether any handler in this datagram filled event; commands after that point were
    // still processed.
    return (event != nullptr && event->type != ENET_EVENT_TYPE_NONE) ? 1 : 0;
}

int send_outgoing_commands(ENetHost *host, ENetEvent *event, bool checkForTimeouts) {
    // Builds at most one datagram per peer per pass: acknowledgements, then time-outs, reliable
    // commands, a possible ping, and unreliable commands. If any of these ran out of room,
    // continueSending is set and another pass over all peers follows. Returns 1 when a time-out
    // disconnect filled event, -1 on a send error, and 0 otherwise.
    auto &in = *host->internal;
    in.continueSending = true;
    while (in.continueSending) {
        in.continueSending = false;
        for (size_t i = 0; i < host->peerCount; ++i) {
            ENetPeer *peer = &host->peers[i];
            if (peer->state == ENET_PEER_STATE_DISCONNECTED ||
                peer->state == ENET_PEER_STATE_ZOMBIE)
                continue;
            auto &q = Q(peer);
            in.headerFlags = 0;
            in.commandCount = 0;
            // buffers[0] is kept for the header, written once the contents and flags are known.
            // packetSize starts at the full header size.
            in.bufferCount = 1;
            in.packetSize = kHeaderSize;

            if (!q.acks_empty()) send_acknowledgements(host, peer);
            // Time-outs are checked only once the oldest in-flight command's deadline has come. A
            // peer dropped by check_timeouts sends nothing more. With event filled, the pass stops
            // so the caller gets it; otherwise the disconnect waits in the dispatch queue.
            if (checkForTimeouts && !q.sentReliableCommands.empty() &&
                ENET_TIME_GREATER_EQUAL(host->serviceTime, peer->nextTimeout) &&
                check_timeouts(host, peer, event) == 1) {
                if (event != nullptr && event->type != ENET_EVENT_TYPE_NONE) return 1;
                continue;
            }
            // A ping is queued only when no reliable command went into this datagram, nothing
            // awaits acknowledgement, nothing has been heard for pingInterval, and a ping still
            // fits. The second call then tries to place it in this datagram.
            if ((q.outgoingReliableCommands.empty() ||
                 send_reliable_outgoing_commands(host, peer)) &&
                q.sentReliableCommands.empty() &&
                time_diff(host->serviceTime, peer->lastReceiveTime) >= peer->pingInterval &&
                peer->mtu - in.packetSize >= kPingSize) {
                enet_peer_ping(peer);
                send_reliable_outgoing_commands(host, peer);
            }
            if (!q.outgoingUnreliableCommands.empty())
                send_unreliable_outgoing_commands(host, peer);
            if (in.commandCount == 0) continue;

            end_loss_epoch(host, peer);

            // The session ID goes into the header only once the remote has given us its peer ID,
            // matching the check in handle_datagram.
            enet_uint16 word = in.headerFlags;
            if (peer->outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID)
                word |= enet_uint16(peer->outgoingSessionID << HEADER_SESSION_SHIFT);
            wr16(in.headerData + Header::peerID, enet_uint16(peer->outgoingPeerID | word));
            in.buffers[0].data = in.headerData;
            // The header carries the send time only when a reliable command set the flag;
            // otherwise it ends before that field, as handle_datagram expects.
            if (in.headerFlags & HEADER_FLAG_SENT_TIME) {
                wr16(in.headerData + Header::sentTime, enet_uint16(host->serviceTime & 0xFFFF));
                in.buffers[0].dataLength = Header::size;
            } else {
                in.buffers[0].dataLength = Header::sentTime;
            }
            peer->lastSendTime = host->serviceTime;
            const int sent =
                enet_socket_send(host->socket, &peer->address, in.buffers, in.bufferCount);
            // This runs before the error check so the unreliable commands are freed either way.
            remove_sent_unreliable_commands(host, peer);
            if (sent < 0) return -1;
            host->totalSentData += enet_uint32(sent);
            ++host->totalSentPackets;
            peer->totalDataSent += enet_uint32(sent);
            peer->totalDataSent64 += enet_uint64(sent);
        }
    }
    return 0;
}

int dispatch_incoming_commands(ENetHost *host, ENetEvent *event) {
    // Hands out at most one event per call from the queue of marked peers, clearing needsDispatch
    // on pop so the peer can be marked again. Pending or succeeded connects become CONNECTED,
    // ZOMBIE peers are reported and reset, and connected peers yield one received packet each.
    // Peers in any other state leave the queue with no event.
    auto &dq = host->internal->dispatchQueue;
    while (!dq.empty()) {
        ENetPeer *peer = dq.front();
        dq.pop_front();
        auto &q = Q(peer);
        q.needsDispatch = false;
        switch (peer->state) {
            case ENET_PEER_STATE_CONNECTION_PENDING:
            case ENET_PEER_STATE_CONNECTION_SUCCEEDED:
                change_state(peer, ENET_PEER_STATE_CONNECTED);
                event->type = ENET_EVENT_TYPE_CONNECT;
                event->peer = peer;
                event->data = peer->eventData;
                return 1;
            case ENET_PEER_STATE_ZOMBIE:
                host->recalculateBandwidthLimits = 1;
                event->type = ENET_EVENT_TYPE_DISCONNECT;
                event->peer = peer;
                event->data = peer->eventData;
                enet_peer_reset(peer);
                return 1;
            case ENET_PEER_STATE_CONNECTED: {
                if (q.dispatchedCommands.empty()) continue;
                event->packet = peer_receive(peer, &event->channelID);
                if (event->packet == nullptr) continue;
                event->type = ENET_EVENT_TYPE_RECEIVE;
                event->peer = peer;
                // A peer with more packets is marked again, so a later call delivers the next one.
                if (!q.dispatchedCommands.empty()) peer_mark_dispatch(peer);
                return 1;
            }
            default:
                break;
        }
    }
    return 0;
}

}  // namespace kvenet

using namespace kvenet;

extern "C" {

int enet_host_check_events(ENetHost *host, ENetEvent *event) {
    // Reports only events already queued; it neither sends nor reads the socket. Returns 1 with an
    // event, 0 with none, and -1 when there is no event to fill.
    if (event == nullptr) return -1;
    event->type = ENET_EVENT_TYPE_NONE;
    event->peer = nullptr;
    event->packet = nullptr;
    return dispatch_incoming_commands(host, event);
}

enet_uint32 enet_host_refused_connects(const ENetHost *host, ENetAddress *lastAddress) {
    // The count and address come from handle_connect's refusals for exceeding duplicatePeers; the
    // address is that of the latest refusal.
    if (lastAddress != nullptr) *lastAddress = host->internal->lastRefusedAddress;
    return host->internal->refusedConnects;
}

void enet_host_flush(ENetHost *host) {
    // Sends what is queued right away, with no time-out checks and no event. Any state change this
    // causes is reported later through the dispatch queue.
    host->serviceTime = enet_time_get();
    send_outgoing_commands(host, nullptr, false);
}

int enet_host_service(ENetHost *host, ENetEvent *event, enet_uint32 timeout) {
    // Runs until an event is ready, an error occurs or timeout milliseconds pass. A pass throttles
    // bandwidth when due, sends, receives, and sends again so acknowledgements for what just
    // arrived go out; it then dispatches. It waits on the socket for the remaining time and
    // repeats only if data arrived. Returns 1 with an event, 0 on time-out and -1 on error.
    auto &in = *host->internal;
    if (event != nullptr) {
        event->type = ENET_EVENT_TYPE_NONE;
        event->peer = nullptr;
        event->packet = nullptr;
        event->channelID = 0;
        event->data = 0;
        // Queued events go first, as in stock ENet: the socket is read only once they are all
        // handed out, so no event is lost behind a later disconnect of its peer. But a caller
        // taking one event per call through a long run still gets acknowledgements, data and
        // time-outs sent every few milliseconds.
        if (!in.dispatchQueue.empty() &&
            time_diff(enet_time_get(), in.lastPassTime) >= kDispatchSliceMs) {
            host->serviceTime = enet_time_get();
            in.lastPassTime = host->serviceTime;
            if (const int r = send_outgoing_commands(host, event, true); r != 0) return r;
        }
        if (const int r = dispatch_incoming_commands(host, event); r != 0) return r;
    }
    host->serviceTime = enet_time_get();
    in.lastPassTime = host->serviceTime;
    // timeout becomes an absolute deadline on the same clock as serviceTime.
    timeout += host->serviceTime;
    enet_uint32 waitCondition;
    do {
        if (time_diff(host->serviceTime, host->bandwidthThrottleEpoch) >=
            ENET_HOST_BANDWIDTH_THROTTLE_INTERVAL)
            host_bandwidth_throttle(host);
        if (const int r = send_outgoing_commands(host, event, true); r != 0) return r;
        if (const int r = receive_incoming_commands(host, event); r != 0) return r;
        if (const int r = send_outgoing_commands(host, event, true); r != 0) return r;
        if (event != nullptr) {
            if (const int r = dispatch_incoming_commands(host, event); r != 0) return r;
        }
        // With a timeout of 0, one pass is made and the call returns without waiting.
        if (ENET_TIME_GREATER_EQUAL(host->serviceTime, timeout)) return 0;
        // An interrupted wait is retried with the time that remains; the loop ends at the deadline
        // or when the socket has something to read.
        do {
            host->serviceTime = enet_time_get();
            if (ENET_TIME_GREATER_EQUAL(host->serviceTime, timeout)) return 0;
            waitCondition = ENET_SOCKET_WAIT_RECEIVE | ENET_SOCKET_WAIT_INTERRUPT;
            if (enet_socket_wait(host->socket, &waitCondition,
                                 time_diff(timeout, host->serviceTime)) != 0)
                return -1;
        } while (waitCondition & ENET_SOCKET_WAIT_INTERRUPT);
        host->serviceTime = enet_time_get();
    } while (waitCondition & ENET_SOCKET_WAIT_RECEIVE);
    return 0;
}

}  // extern "C"
