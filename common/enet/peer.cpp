// Peers: outgoing queues and fragmenting, incoming ordering and reassembly, reset and disconnect.
#include "enet/kv_enet_internal.h"

#include <algorithm>

namespace kvenet {

// Drops one reference. The last holder destroys the packet, first marking it SENT when it left
// through a send, so a freeCallback can tell a delivered packet from a dropped one.
void packet_unref(ENetPacket *packet, bool sent) {
    if (packet == nullptr) return;
    if (--packet->referenceCount == 0) {
        if (sent) packet->flags |= ENET_PACKET_FLAG_SENT;
        enet_packet_destroy(packet);
    }
}

namespace {

// Empties the list from the front. Each command's packet reference is dropped as unsent, since
// release_outgoing itself never unrefs, and the command goes back to the host pool.
void clear_outgoing(ENetHost *host, List &list) {
    while (!list.empty()) {
        auto *cmd = static_cast<OutgoingCommand *>(link_remove(list.begin()));
        packet_unref(cmd->packet, false);
        release_outgoing(host, cmd);
    }
}

// release_incoming returns each command's reassembly budget and packet reference, so nothing is
// left counted against the host.
void clear_incoming(ENetHost *host, List &list) {
    while (!list.empty()) {
        auto *cmd = static_cast<IncomingCommand *>(link_remove(list.begin()));
        release_incoming(host, cmd);
    }
}

// Numbers a freshly filled command, writes those numbers into its wire bytes, resets its
// retransmission state and appends it to the reliable or the unreliable outgoing list. Control
// commands on channel 0xFF use the peer-wide reliable counter. Reliable channel commands bump the
// channel's reliable counter and restart its unreliable counter at 0, so unreliable numbers count
// within one reliable number. Unsequenced commands bump the peer's group instead.
void setup_outgoing_command(ENetPeer *peer, OutgoingCommand *cmd) {
    auto &q = Q(peer);
    const enet_uint8 command = cmd->command();
    const enet_uint8 channelID = cmd->channelID();
    // Header size plus this command's payload share. For example, a 100-byte SEND_RELIABLE adds 6
    // + 100 = 106, and a 4-byte PING adds 4.
    peer->outgoingDataTotal += kCommandSizes[command & CMD_MASK] + cmd->fragmentLength;
    // Channel 0xFF never indexes channels, so control commands can be queued even after
    // peer_reset_queues has freed them.
    if (channelID == 0xFF) {
        ++peer->outgoingReliableSequenceNumber;
        cmd->reliableSequenceNumber = peer->outgoingReliableSequenceNumber;
        cmd->unreliableSequenceNumber = 0;
    } else if (command & CMD_FLAG_ACKNOWLEDGE) {
        Channel &channel = q.channels[channelID];
        ++channel.outgoingReliableSequenceNumber;
        channel.outgoingUnreliableSequenceNumber = 0;
        cmd->reliableSequenceNumber = channel.outgoingReliableSequenceNumber;
        cmd->unreliableSequenceNumber = 0;
    } else if (command & CMD_FLAG_UNSEQUENCED) {
        ++peer->outgoingUnsequencedGroup;
        cmd->reliableSequenceNumber = 0;
        cmd->unreliableSequenceNumber = 0;
    } else {
        Channel &channel = q.channels[channelID];
        // Only the piece at offset 0 advances the counter, so every fragment of one unreliable
        // packet carries the same unreliable number; a plain SEND_UNRELIABLE always has offset 0
        // and gets a new one.
        if (cmd->fragmentOffset == 0) ++channel.outgoingUnreliableSequenceNumber;
        cmd->reliableSequenceNumber = channel.outgoingReliableSequenceNumber;
        cmd->unreliableSequenceNumber = channel.outgoingUnreliableSequenceNumber;
    }
    cmd->sendAttempts = 0;
    cmd->sentTime = 0;
    cmd->roundTripTimeout = 0;
    cmd->roundTripTimeoutLimit = 0;
    // Callers build the wire with zero here; the real number is written only now.
    wr16(cmd->wire + CommandHeader::reliableSequenceNumber, cmd->reliableSequenceNumber);
    switch (command & CMD_MASK) {
        case CMD_SEND_UNRELIABLE:
            wr16(cmd->wire + SendUnreliable::unreliableSequenceNumber,
                 cmd->unreliableSequenceNumber);
            break;
        case CMD_SEND_UNSEQUENCED:
            // The group written is the peer counter just incremented above.
            wr16(cmd->wire + SendUnsequenced::unsequencedGroup, peer->outgoingUnsequencedGroup);
            break;
        default:
            break;
    }
    if (command & CMD_FLAG_ACKNOWLEDGE) {
        q.outgoingReliableCommands.push_back(cmd);
        // Keeps outgoingControlCommands equal to the number of channel-0xFF commands in
        // outgoingReliableCommands.
        if (channelID == 0xFF) ++q.outgoingControlCommands;
    } else {
        q.outgoingUnreliableCommands.push_back(cmd);
    }
}

}  // namespace

void release_outgoing(ENetHost *host, OutgoingCommand *cmd) {
    // Only forgets the pointer so a reused command holds no stale packet; dropping the reference
    // is the caller's job.
    cmd->packet = nullptr;
    host->internal->outgoingPool.put(cmd);
}

void reassembly_done(ENetHost *host, IncomingCommand *cmd) {
    // Zeroing the share afterwards makes a second call subtract nothing, so release_incoming can
    // call this even after a reassembly already returned its bytes.
    host->internal->reassemblyBytes -= cmd->reassemblyBytes;
    cmd->reassemblyBytes = 0;
}

void release_incoming(ENetHost *host, IncomingCommand *cmd) {
    reassembly_done(host, cmd);
    packet_unref(cmd->packet, false);
    cmd->packet = nullptr;
    // A bitmap over 64 words (more than 2048 fragments) is freed outright so pooled commands do
    // not keep large buffers; smaller ones keep their storage for reuse.
    if (cmd->fragments.capacity() > 64)
        std::vector<enet_uint32>().swap(cmd->fragments);
    else
        cmd->fragments.clear();
    host->internal->incomingPool.put(cmd);
}

// Numbers below current are taken as wrapped past 0xFFFF, so their window gets
// ENET_PEER_RELIABLE_WINDOWS added and counts as ahead. The number is accepted when its window
// lies in the FREE_RELIABLE_WINDOWS - 1 windows starting at current's. For example, with current
// in the last window and seq in window 0, seq's window becomes RELIABLE_WINDOWS, one past
// current's, and is accepted.
bool window_in_receive_range(enet_uint16 seq, enet_uint16 current) {
    enet_uint32 reliableWindow = seq / ENET_PEER_RELIABLE_WINDOW_SIZE;
    const enet_uint32 currentWindow = current / ENET_PEER_RELIABLE_WINDOW_SIZE;
    if (seq < current) reliableWindow += ENET_PEER_RELIABLE_WINDOWS;
    return reliableWindow >= currentWindow &&
           reliableWindow < currentWindow + ENET_PEER_FREE_RELIABLE_WINDOWS - 1;
}

void peer_on_connect(ENetPeer *peer) {
    // Reads the state before it changes, so call it before the peer is set to a connected state; a
    // peer already counted is not counted twice.
    if (peer->state != ENET_PEER_STATE_CONNECTED &&
        peer->state != ENET_PEER_STATE_DISCONNECT_LATER) {
        if (peer->incomingBandwidth != 0) ++peer->host->bandwidthLimitedPeers;
        ++peer->host->connectedPeers;
    }
}

void peer_on_disconnect(ENetPeer *peer) {
    // The mirror of peer_on_connect. enet_peer_disconnect calls it before moving to DISCONNECTING,
    // so the later enet_peer_reset sees a non-connected state and does not decrement again.
    if (peer->state == ENET_PEER_STATE_CONNECTED ||
        peer->state == ENET_PEER_STATE_DISCONNECT_LATER) {
        if (peer->incomingBandwidth != 0) --peer->host->bandwidthLimitedPeers;
        --peer->host->connectedPeers;
    }
}

void peer_mark_dispatch(ENetPeer *peer) {
    auto &q = Q(peer);
    // needsDispatch keeps each peer in dispatchQueue at most once.
    if (!q.needsDispatch) {
        peer->host->internal->dispatchQueue.push_back(peer);
        q.needsDispatch = true;
    }
}

void peer_setup_channels(ENetPeer *peer, size_t channelCount) {
    // Every channel starts with all sequence numbers at 0 and empty incoming lists.
    Q(peer).channels = std::make_unique<Channel[]>(channelCount);
    peer->channelCount = channelCount;
}

void peer_reset_queues(ENetPeer *peer) {
    ENetHost *host = peer->host;
    auto &q = Q(peer);
    // The peer leaves the dispatch queue first, so the dispatcher never visits a peer whose
    // dispatched commands are about to be freed.
    if (q.needsDispatch) {
        auto &dq = host->internal->dispatchQueue;
        dq.erase(std::remove(dq.begin(), dq.end(), peer), dq.end());
        q.needsDispatch = false;
    }
    q.acknowledgements.clear();
    q.ackHead = 0;
    clear_outgoing(host, q.sentReliableCommands);
    clear_outgoing(host, q.sentUnreliableCommands);
    clear_outgoing(host, q.outgoingReliableCommands);
    clear_outgoing(host, q.outgoingUnreliableCommands);
    q.outgoingControlCommands = 0;
    clear_incoming(host, q.dispatchedCommands);
    // A peer that never set up channels has none to clear.
    if (q.channels) {
        for (size_t i = 0; i < peer->channelCount; ++i) {
            clear_incoming(host, q.channels[i].incomingReliableCommands);
            clear_incoming(host, q.channels[i].incomingUnreliableCommands);
        }
    }
    // After this channelCount is 0, so anything indexing channels must check channelCount; only
    // channel-0xFF commands can still be queued.
    q.channels.reset();
    peer->channelCount = 0;
}

OutgoingCommand *peer_queue_outgoing_command(ENetPeer *peer, const enet_uint8 *wire,
                                             size_t wireSize, ENetPacket *packet,
                                             enet_uint32 offset, enet_uint16 length) {
    // The wire is copied, so callers may build it on the stack. Each command takes its own packet
    // reference, so a packet split into N fragments holds N references, released one by one as the
    // commands finish.
    OutgoingCommand *cmd = peer->host->internal->outgoingPool.get();
    std::memcpy(cmd->wire, wire, wireSize);
    // Fits in 8 bits because no command exceeds kMaxCommandSize (48).
    cmd->wireSize = enet_uint8(wireSize);
    cmd->packet = packet;
    cmd->fragmentOffset = offset;
    cmd->fragmentLength = length;
    if (packet != nullptr) ++packet->referenceCount;
    setup_outgoing_command(peer, cmd);
    return cmd;
}

// Walks from the newest end. Entries below current are wrapped and belong after all entries at or
// above it. For a non-wrapped rel those wrapped tail entries are skipped; for a wrapped rel the
// walk stops at the first non-wrapped entry. For example, with current 65530 and list 65532, 2:
// inserting 65534 skips 2 and stops after 65532; inserting 1 passes 2 (larger), stops at 65532,
// and goes between them.
IncomingPlace peer_find_incoming_reliable(Channel *channel, enet_uint16 rel) {
    const enet_uint16 current = channel->incomingReliableSequenceNumber;
    List &list = channel->incomingReliableCommands;
    Link *pos = list.last();
    for (; pos != list.end(); pos = pos->prev) {
        auto *ic = static_cast<IncomingCommand *>(pos);
        if (rel >= current) {
            if (ic->reliableSequenceNumber < current) continue;
        } else if (ic->reliableSequenceNumber >= current) {
            break;
        }
        if (ic->reliableSequenceNumber <= rel) {
            if (ic->reliableSequenceNumber < rel) break;
            return {pos, ic};
        }
    }
    return {pos, nullptr};
}

// Unsequenced entries carry no order and are skipped. The same wrap rule orders by reliable
// number, then by unreliable number within one reliable number: larger numbers are passed over,
// and the first smaller one marks the place.
IncomingPlace peer_find_incoming_unreliable(Channel *channel, enet_uint16 rel, enet_uint16 unrel) {
    const enet_uint16 current = channel->incomingReliableSequenceNumber;
    List &list = channel->incomingUnreliableCommands;
    Link *pos = list.last();
    for (; pos != list.end(); pos = pos->prev) {
        auto *ic = static_cast<IncomingCommand *>(pos);
        if ((ic->command & CMD_MASK) == CMD_SEND_UNSEQUENCED) continue;
        if (rel >= current) {
            if (ic->reliableSequenceNumber < current) continue;
        } else if (ic->reliableSequenceNumber >= current) {
            break;
        }
        if (ic->reliableSequenceNumber < rel) break;
        if (ic->reliableSequenceNumber > rel) continue;
        if (ic->unreliableSequenceNumber <= unrel) {
            if (ic->unreliableSequenceNumber < unrel) break;
            return {pos, ic};
        }
    }
    return {pos, nullptr};
}

IncomingCommand *peer_queue_incoming_command(ENetPeer *peer, enet_uint8 command,
                                             enet_uint8 channelID,
                                             enet_uint16 reliableSequenceNumber,
                                             enet_uint16 unreliableSequenceNumber, const void *data,
                                             size_t dataLength, enet_uint32 flags,
                                             enet_uint32 fragmentCount, bool *discarded) {
    *discarded = false;
    ENetHost *host = peer->host;
    // Channels are indexed unchecked, so channelID must be below channelCount.
    Channel *channel = &Q(peer).channels[channelID];
    const enet_uint8 type = command & CMD_MASK;
    const enet_uint16 rel = reliableSequenceNumber;
    enet_uint16 unrel = 0;
    Link *pos = nullptr;  // the new command goes after pos

    // A peer leaving once its data is out accepts no new data.
    if (peer->state == ENET_PEER_STATE_DISCONNECT_LATER) goto discard;
    // Unsequenced commands have no reliable number to check.
    if (type != CMD_SEND_UNSEQUENCED &&
        !window_in_receive_range(rel, channel->incomingReliableSequenceNumber))
        goto discard;

    switch (type) {
        case CMD_SEND_FRAGMENT:
        case CMD_SEND_RELIABLE: {
            // Equal to current means this number was already delivered.
            if (rel == channel->incomingReliableSequenceNumber) goto discard;
            const IncomingPlace place = peer_find_incoming_reliable(channel, rel);
            if (place.same != nullptr) goto discard;
            pos = place.after;
            break;
        }
        case CMD_SEND_UNRELIABLE:
        case CMD_SEND_UNRELIABLE_FRAGMENT: {
            unrel = unreliableSequenceNumber;
            // Within the current reliable number, an unreliable number at or below the last one
            // delivered is old.
            if (rel == channel->incomingReliableSequenceNumber &&
                unrel <= channel->incomingUnreliableSequenceNumber)
                goto discard;
            const IncomingPlace place = peer_find_incoming_unreliable(channel, rel, unrel);
            if (place.same != nullptr) goto discard;
            pos = place.after;
            break;
        }
        case CMD_SEND_UNSEQUENCED:
            // Unsequenced commands simply go to the tail; the unreliable dispatcher passes them at
            // once.
            pos = channel->incomingUnreliableCommands.last();
            break;
        default:
            goto discard;
    }

    {
        // These limit failures, like a fragment discard, leave *discarded false, so a null return
        // alone does not mean the data was a duplicate.
        if (peer->totalWaitingData >= host->maximumWaitingData) return nullptr;
        if (fragmentCount > ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT) return nullptr;
        // A fragment start announces its whole packet; all peers together may announce only
        // so much, since nothing makes a peer ever finish what it starts.
        const size_t reassemblyBytes =
            fragmentCount > 0 ? dataLength + (fragmentCount + 31) / 32 * sizeof(enet_uint32) : 0;
        auto &budget = host->internal->reassemblyBytes;
        // Written as a subtraction so the sum cannot overflow. The budget never exceeds
        // kMaxReassemblyBytes because it only grows after this check passes. For example, 100000
        // bytes in 100 fragments announce 100000 + 4 * 4 = 100016.
        if (reassemblyBytes > kMaxReassemblyBytes - budget) return nullptr;
        // A fragment start gets a zeroed buffer for the whole packet and copies no data here; a
        // plain command copies its payload.
        ENetPacket *packet = fragmentCount > 0 ? reassembly_packet_create(dataLength, flags)
                                               : enet_packet_create(data, dataLength, flags);
        if (packet == nullptr) return nullptr;
        budget += reassemblyBytes;
        IncomingCommand *ic = host->internal->incomingPool.get();
        ic->reassemblyBytes = reassemblyBytes;
        ic->reliableSequenceNumber = rel;
        ic->unreliableSequenceNumber = unrel;
        ic->command = command;
        ic->channelID = channelID;
        ic->fragmentCount = fragmentCount;
        ic->fragmentsRemaining = fragmentCount;
        ic->packet = packet;
        if (fragmentCount > 0) ic->fragments.assign((fragmentCount + 31) / 32, 0);
        // The queued command owns one reference; peer_receive hands it to the caller.
        ++packet->referenceCount;
        // A fragmented packet counts its full length from the start, not as fragments arrive.
        peer->totalWaitingData += packet->dataLength;
        link_insert_before(pos->next, ic);
        // A fresh fragment start cannot complete anything; its handler dispatches once filled.
        if (fragmentCount == 0) {
            // The command type selects which dispatcher may now find a run to deliver.
            if (type == CMD_SEND_FRAGMENT || type == CMD_SEND_RELIABLE)
                peer_dispatch_incoming_reliable_commands(peer, channel);
            else
                peer_dispatch_incoming_unreliable_commands(peer, channel);
        }
        return ic;
    }

discard:
    // Discarded fragment starts leave *discarded false.
    if (fragmentCount > 0) return nullptr;
    *discarded = true;
    return nullptr;
}

// Delivers the longest run at the head that is complete and consecutive. A fragmented command used
// one reliable number per fragment, so it advances current by fragmentCount - 1 more. For example,
// current 10 and a 3-fragment start at 11 give 11 + 2 = 13, so the next command must be 14.
void peer_dispatch_incoming_reliable_commands(ENetPeer *peer, Channel *channel) {
    auto &q = Q(peer);
    List &list = channel->incomingReliableCommands;
    Link *cur = list.begin();
    for (; cur != list.end(); cur = cur->next) {
        auto *ic = static_cast<IncomingCommand *>(cur);
        if (ic->fragmentsRemaining > 0 ||
            ic->reliableSequenceNumber != enet_uint16(channel->incomingReliableSequenceNumber + 1))
            break;
        channel->incomingReliableSequenceNumber = ic->reliableSequenceNumber;
        if (ic->fragmentCount > 0)
            channel->incomingReliableSequenceNumber += enet_uint16(ic->fragmentCount - 1);
    }
    if (cur == list.begin()) return;
    // A new reliable number begins, so unreliable numbering restarts.
    channel->incomingUnreliableSequenceNumber = 0;
    // The whole run [begin, cur->prev] moves in one step, keeping its order.
    List::splice_before(q.dispatchedCommands.end(), list.begin(), cur->prev);
    peer_mark_dispatch(peer);
    // Unreliable commands waiting for a reliable number just reached may now pass.
    if (!channel->incomingUnreliableCommands.empty())
        peer_dispatch_incoming_unreliable_commands(peer, channel);
}

// Unsequenced commands pass at once; sequenced ones of the current reliable number pass when
// complete (older incomplete ones are then stale and dropped); commands waiting for a later
// reliable number stop the walk; commands behind it are dropped.
void peer_dispatch_incoming_unreliable_commands(ENetPeer *peer, Channel *channel) {
    ENetHost *host = peer->host;
    auto &q = Q(peer);
    List &list = channel->incomingUnreliableCommands;
    bool moved = false;
    Link *cur = list.begin();
    while (cur != list.end()) {
        Link *next = cur->next;
        auto *ic = static_cast<IncomingCommand *>(cur);
        if ((ic->command & CMD_MASK) == CMD_SEND_UNSEQUENCED) {
            q.dispatchedCommands.push_back(link_remove(cur));
            moved = true;
        } else if (ic->reliableSequenceNumber == channel->incomingReliableSequenceNumber) {
            if (ic->fragmentsRemaining == 0) {
                // Older commands ahead of the complete one are incomplete and now stale; they are
                // released.
                while (list.begin() != cur)
                    release_incoming(host,
                                     static_cast<IncomingCommand *>(link_remove(list.begin())));
                channel->incomingUnreliableSequenceNumber = ic->unreliableSequenceNumber;
                q.dispatchedCommands.push_back(link_remove(cur));
                moved = true;
            }
        } else if (window_in_receive_range(ic->reliableSequenceNumber,
                                           channel->incomingReliableSequenceNumber)) {
            // This command waits for a later reliable number, and everything after it waits too.
            break;
        } else {
            // This command is behind the receive window and can never be delivered.
            release_incoming(host, static_cast<IncomingCommand *>(link_remove(cur)));
        }
        cur = next;
    }
    if (moved) peer_mark_dispatch(peer);
}

bool peer_queue_acknowledgement(ENetPeer *peer, enet_uint8 command, enet_uint8 channelID,
                                enet_uint16 reliableSequenceNumber, enet_uint16 sentTime) {
    auto &q = Q(peer);
    // Control and unknown channels skip the window check. A reliable number whose window lies
    // FREE_RELIABLE_WINDOWS - 1 to FREE_RELIABLE_WINDOWS windows ahead of current is not
    // acknowledged, and false tells the caller so.
    if (channelID < peer->channelCount) {
        const Channel &channel = q.channels[channelID];
        enet_uint32 reliableWindow = reliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;
        const enet_uint32 currentWindow =
            channel.incomingReliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;
        if (reliableSequenceNumber < channel.incomingReliableSequenceNumber)
            reliableWindow += ENET_PEER_RELIABLE_WINDOWS;
        if (reliableWindow >= currentWindow + ENET_PEER_FREE_RELIABLE_WINDOWS - 1 &&
            reliableWindow <= currentWindow + ENET_PEER_FREE_RELIABLE_WINDOWS)
            return false;
    }
    // Once every queued ack has been consumed from ackHead, the vector restarts so its storage is
    // reused instead of growing.
    if (q.acks_empty()) {
        q.acknowledgements.clear();
        q.ackHead = 0;
    }
    q.acknowledgements.push_back(
        Acknowledgement{reliableSequenceNumber, sentTime, channelID, command});
    // Each ack counts as 8 bytes of outgoing data.
    peer->outgoingDataTotal += kAckSize;
    return true;
}

ENetPacket *peer_receive(ENetPeer *peer, enet_uint8 *channelID) {
    auto &q = Q(peer);
    // Returns the oldest dispatched packet, or null when none is waiting.
    if (q.dispatchedCommands.empty()) return nullptr;
    auto *ic = static_cast<IncomingCommand *>(link_remove(q.dispatchedCommands.begin()));
    ENetPacket *packet = ic->packet;
    if (channelID != nullptr) *channelID = ic->channelID;
    // The command's reference passes to the caller without destroying the packet, even at count 0.
    // Nulling the pointer keeps release_incoming from dropping it a second time.
    --packet->referenceCount;
    ic->packet = nullptr;
    // Clamped so the waiting total cannot wrap below zero.
    peer->totalWaitingData -= std::min(peer->totalWaitingData, packet->dataLength);
    release_incoming(peer->host, ic);
    return packet;
}

int peer_throttle(ENetPeer *peer, enet_uint32 rtt) {
    // When the last RTT is within its own variance, the throttle opens fully and 0 is returned. A
    // faster RTT accelerates up to the limit and returns 1. An RTT more than two variances slower
    // decelerates to no lower than 0 and returns -1. For example, last RTT 100 with variance 10:
    // rtt 125 > 120 decelerates, while rtt 115 changes nothing.
    if (peer->lastRoundTripTime <= peer->lastRoundTripTimeVariance) {
        peer->packetThrottle = peer->packetThrottleLimit;
    } else if (rtt < peer->lastRoundTripTime) {
        peer->packetThrottle += peer->packetThrottleAcceleration;
        if (peer->packetThrottle > peer->packetThrottleLimit)
            peer->packetThrottle = peer->packetThrottleLimit;
        return 1;
    } else if (rtt > peer->lastRoundTripTime + 2 * peer->lastRoundTripTimeVariance) {
        if (peer->packetThrottle > peer->packetThrottleDeceleration)
            peer->packetThrottle -= peer->packetThrottleDeceleration;
        else
            peer->packetThrottle = 0;
        return -1;
    }
    return 0;
}

}  // namespace kvenet

using namespace kvenet;

extern "C" {

// Only queues commands; nothing is sent here. It returns -1 for a null argument, a non-connected
// peer, an unknown channel or a packet over maximumPacketSize.
int enet_peer_send(ENetPeer *peer, enet_uint8 channelID, ENetPacket *packet) {
    if (peer == nullptr || packet == nullptr) return -1;
    ENetHost *host = peer->host;
    if (peer->state != ENET_PEER_STATE_CONNECTED || channelID >= peer->channelCount ||
        packet->dataLength > host->maximumPacketSize)
        return -1;
    Channel &channel = Q(peer).channels[channelID];
    // For example, an mtu of 1400 leaves 1400 - 4 - 24 = 1372 bytes per fragment, so a 3000-byte
    // packet goes as 1372, 1372 and 256.
    size_t fragmentLength = peer->mtu - kHeaderSize - kFragmentHeaderSize;
    enet_uint8 wire[kMaxCommandSize];
    if (packet->dataLength > fragmentLength) {
        const size_t fragmentCount = (packet->dataLength + fragmentLength - 1) / fragmentLength;
        if (fragmentCount > ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT) return -1;
        enet_uint8 commandNumber;
        enet_uint16 startSequenceNumber;
        // Unreliable fragments need the UNRELIABLE_FRAGMENT flag without RELIABLE and room left in
        // the unreliable counter; otherwise every fragment goes reliably.
        if ((packet->flags & (ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT)) ==
                ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT &&
            channel.outgoingUnreliableSequenceNumber < 0xFFFF) {
            commandNumber = CMD_SEND_UNRELIABLE_FRAGMENT;
            // Matches the number setup_outgoing_command will give the first fragment. Reliable
            // fragments then take consecutive reliable numbers, and unreliable ones all share this
            // one.
            startSequenceNumber = enet_uint16(channel.outgoingUnreliableSequenceNumber + 1);
        } else {
            commandNumber = CMD_SEND_FRAGMENT | CMD_FLAG_ACKNOWLEDGE;
            startSequenceNumber = enet_uint16(channel.outgoingReliableSequenceNumber + 1);
        }
        enet_uint32 fragmentNumber = 0;
        for (size_t offset = 0; offset < packet->dataLength;
             ++fragmentNumber, offset += fragmentLength) {
            // Only the last fragment can be shorter.
            if (packet->dataLength - offset < fragmentLength)
                fragmentLength = packet->dataLength - offset;
            wire[CommandHeader::command] = commandNumber;
            wire[CommandHeader::channelID] = channelID;
            wr16(wire + CommandHeader::reliableSequenceNumber, 0);
            wr16(wire + SendFragment::startSequenceNumber, startSequenceNumber);
            wr16(wire + SendFragment::dataLength, enet_uint16(fragmentLength));
            wr32(wire + SendFragment::fragmentCount, enet_uint32(fragmentCount));
            wr32(wire + SendFragment::fragmentNumber, fragmentNumber);
            wr32(wire + SendFragment::totalLength, enet_uint32(packet->dataLength));
            wr32(wire + SendFragment::fragmentOffset, enet_uint32(offset));
            // The wire holds only the fragment header; the payload stays in the packet and is
            // referenced by offset and length.
            peer_queue_outgoing_command(peer, wire, kFragmentHeaderSize, packet,
                                        enet_uint32(offset), enet_uint16(fragmentLength));
        }
        return 0;
    }
    wire[CommandHeader::channelID] = channelID;
    wr16(wire + CommandHeader::reliableSequenceNumber, 0);
    size_t size;
    // Unsequenced only when UNSEQUENCED is set and RELIABLE is not.
    if ((packet->flags & (ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_UNSEQUENCED)) ==
        ENET_PACKET_FLAG_UNSEQUENCED) {
        wire[CommandHeader::command] = CMD_SEND_UNSEQUENCED | CMD_FLAG_UNSEQUENCED;
        wr16(wire + SendUnsequenced::unsequencedGroup, 0);
        wr16(wire + SendUnsequenced::dataLength, enet_uint16(packet->dataLength));
        size = SendUnsequenced::size;
    } else if ((packet->flags & ENET_PACKET_FLAG_RELIABLE) ||
               channel.outgoingUnreliableSequenceNumber >= 0xFFFF) {
        wire[CommandHeader::command] = CMD_SEND_RELIABLE | CMD_FLAG_ACKNOWLEDGE;
        wr16(wire + SendReliable::dataLength, enet_uint16(packet->dataLength));
        size = SendReliable::size;
    } else {
        wire[CommandHeader::command] = CMD_SEND_UNRELIABLE;
        wr16(wire + SendUnreliable::unreliableSequenceNumber, 0);
        wr16(wire + SendUnreliable::dataLength, enet_uint16(packet->dataLength));
        size = SendUnreliable::size;
    }
    peer_queue_outgoing_command(peer, wire, size, packet, 0, enet_uint16(packet->dataLength));
    return 0;
}

void enet_peer_ping(ENetPeer *peer) {
    if (peer->state != ENET_PEER_STATE_CONNECTED) return;
    // A reliable control command with no payload; it is queued only for a connected peer.
    enet_uint8 wire[kPingSize] = {CMD_PING | CMD_FLAG_ACKNOWLEDGE, 0xFF, 0, 0};
    peer_queue_outgoing_command(peer, wire, sizeof wire, nullptr, 0, 0);
}

void enet_peer_ping_interval(ENetPeer *peer, enet_uint32 pingInterval) {
    // Zero selects the default.
    peer->pingInterval = pingInterval ? pingInterval : enet_uint32(ENET_PEER_PING_INTERVAL);
}

void enet_peer_timeout(ENetPeer *peer, enet_uint32 timeoutLimit, enet_uint32 timeoutMinimum,
                       enet_uint32 timeoutMaximum) {
    // Zero selects the default for each limit.
    peer->timeoutLimit = timeoutLimit ? timeoutLimit : enet_uint32(ENET_PEER_TIMEOUT_LIMIT);
    peer->timeoutMinimum = timeoutMinimum ? timeoutMinimum : enet_uint32(ENET_PEER_TIMEOUT_MINIMUM);
    peer->timeoutMaximum = timeoutMaximum ? timeoutMaximum : enet_uint32(ENET_PEER_TIMEOUT_MAXIMUM);
}

void enet_peer_reset(ENetPeer *peer) {
    // Runs before the state is overwritten so the host's connected counts see the old state.
    peer_on_disconnect(peer);
    peer->outgoingPeerID = ENET_PROTOCOL_MAXIMUM_PEER_ID;
    peer->connectID = 0;
    peer->state = ENET_PEER_STATE_DISCONNECTED;
    peer->incomingBandwidth = 0;
    peer->outgoingBandwidth = 0;
    peer->incomingBandwidthThrottleEpoch = 0;
    peer->outgoingBandwidthThrottleEpoch = 0;
    peer->incomingDataTotal = 0;
    peer->totalDataReceived = 0;
    peer->outgoingDataTotal = 0;
    peer->totalDataSent = 0;
    peer->totalDataSent64 = 0;
    peer->totalDataReceived64 = 0;
    peer->lastSendTime = 0;
    peer->lastReceiveTime = 0;
    peer->nextTimeout = 0;
    peer->earliestTimeout = 0;
    peer->packetLossEpoch = 0;
    peer->packetsSent = 0;
    peer->totalPacketsSent = 0;
    peer->packetsLost = 0;
    peer->totalPacketsLost = 0;
    peer->packetLoss = 0;
    peer->packetLossVariance = 0;
    // packetLossInstant survives: it describes the slot's last completed epoch.
    peer->packetThrottle = ENET_PEER_DEFAULT_PACKET_THROTTLE;
    peer->packetThrottleLimit = ENET_PEER_PACKET_THROTTLE_SCALE;
    peer->packetThrottleCounter = 0;
    peer->packetThrottleEpoch = 0;
    peer->packetThrottleAcceleration = ENET_PEER_PACKET_THROTTLE_ACCELERATION;
    peer->packetThrottleDeceleration = ENET_PEER_PACKET_THROTTLE_DECELERATION;
    peer->packetThrottleInterval = ENET_PEER_PACKET_THROTTLE_INTERVAL;
    peer->pingInterval = ENET_PEER_PING_INTERVAL;
    peer->timeoutLimit = ENET_PEER_TIMEOUT_LIMIT;
    peer->timeoutMinimum = ENET_PEER_TIMEOUT_MINIMUM;
    peer->timeoutMaximum = ENET_PEER_TIMEOUT_MAXIMUM;
    peer->lastRoundTripTime = ENET_PEER_DEFAULT_ROUND_TRIP_TIME;
    peer->lowestRoundTripTime = ENET_PEER_DEFAULT_ROUND_TRIP_TIME;
    peer->lastRoundTripTimeVariance = 0;
    peer->highestRoundTripTimeVariance = 0;
    peer->roundTripTime = ENET_PEER_DEFAULT_ROUND_TRIP_TIME;
    peer->roundTripTimeVariance = 0;
    // The MTU returns to the host's value.
    peer->mtu = peer->host->mtu;
    peer->reliableDataInTransit = 0;
    peer->outgoingReliableSequenceNumber = 0;
    peer->windowSize = ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    peer->incomingUnsequencedGroup = 0;
    peer->outgoingUnsequencedGroup = 0;
    peer->eventData = 0;
    peer->totalWaitingData = 0;
    std::memset(peer->unsequencedWindow, 0, sizeof peer->unsequencedWindow);
    // Queues and channels are cleared last, after all counters are back at their defaults.
    peer_reset_queues(peer);
}

void enet_peer_disconnect(ENetPeer *peer, enet_uint32 data) {
    // Peers already leaving or gone are left alone.
    if (peer->state == ENET_PEER_STATE_DISCONNECTING ||
        peer->state == ENET_PEER_STATE_DISCONNECTED ||
        peer->state == ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT ||
        peer->state == ENET_PEER_STATE_ZOMBIE)
        return;
    // Clearing first makes the DISCONNECT the only queued command; it uses channel 0xFF because
    // the channels are now gone.
    peer_reset_queues(peer);
    const bool connected =
        peer->state == ENET_PEER_STATE_CONNECTED || peer->state == ENET_PEER_STATE_DISCONNECT_LATER;
    enet_uint8 wire[Disconnect::size] = {
        enet_uint8(CMD_DISCONNECT | (connected ? CMD_FLAG_ACKNOWLEDGE : CMD_FLAG_UNSEQUENCED)),
        0xFF, 0, 0};
    wr32(wire + Disconnect::data, data);
    peer_queue_outgoing_command(peer, wire, sizeof wire, nullptr, 0, 0);
    // A connected peer waits in DISCONNECTING for the reliable DISCONNECT to be acknowledged. Any
    // other peer gets an unsequenced one flushed at once and is reset.
    if (connected) {
        peer_on_disconnect(peer);
        peer->state = ENET_PEER_STATE_DISCONNECTING;
    } else {
        enet_host_flush(peer->host);
        enet_peer_reset(peer);
    }
}

void enet_peer_disconnect_now(ENetPeer *peer, enet_uint32 data) {
    if (peer->state == ENET_PEER_STATE_DISCONNECTED) return;
    // A zombie or disconnecting peer gets no further DISCONNECT; every remaining case ends with a
    // reset.
    if (peer->state != ENET_PEER_STATE_ZOMBIE && peer->state != ENET_PEER_STATE_DISCONNECTING) {
        peer_reset_queues(peer);
        enet_uint8 wire[Disconnect::size] = {CMD_DISCONNECT | CMD_FLAG_UNSEQUENCED, 0xFF, 0, 0};
        wr32(wire + Disconnect::data, data);
        peer_queue_outgoing_command(peer, wire, sizeof wire, nullptr, 0, 0);
        enet_host_flush(peer->host);
    }
    enet_peer_reset(peer);
}

void enet_peer_disconnect_later(ENetPeer *peer, enet_uint32 data) {
    auto &q = Q(peer);
    // With data still queued or awaiting acknowledgement, the peer only moves to DISCONNECT_LATER
    // and keeps data for later; incoming data is discarded from then on. Otherwise it disconnects
    // at once.
    if ((peer->state == ENET_PEER_STATE_CONNECTED ||
         peer->state == ENET_PEER_STATE_DISCONNECT_LATER) &&
        !(q.outgoingReliableCommands.empty() && q.outgoingUnreliableCommands.empty() &&
          q.sentReliableCommands.empty())) {
        peer->state = ENET_PEER_STATE_DISCONNECT_LATER;
        peer->eventData = data;
    } else {
        enet_peer_disconnect(peer, data);
    }
}

void enet_peer_throttle_configure(ENetPeer *peer, enet_uint32 interval, enet_uint32 acceleration,
                                  enet_uint32 deceleration) {
    // The values apply locally at once and go to the remote end as a reliable control command.
    peer->packetThrottleInterval = interval;
    peer->packetThrottleAcceleration = acceleration;
    peer->packetThrottleDeceleration = deceleration;
    enet_uint8 wire[ThrottleConfigure::size] = {CMD_THROTTLE_CONFIGURE | CMD_FLAG_ACKNOWLEDGE, 0xFF,
                                                0, 0};
    wr32(wire + ThrottleConfigure::packetThrottleInterval, interval);
    wr32(wire + ThrottleConfigure::packetThrottleAcceleration, acceleration);
    wr32(wire + ThrottleConfigure::packetThrottleDeceleration, deceleration);
    peer_queue_outgoing_command(peer, wire, sizeof wire, nullptr, 0, 0);
}

int enet_peer_reliable_queues_empty(ENetPeer *peer) {
    // A non-connected peer reports empty; otherwise the answer is whether reliableDataInTransit is
    // zero.
    if (peer->state != ENET_PEER_STATE_CONNECTED) return 1;
    return peer->reliableDataInTransit == 0 ? 1 : 0;
}

}  // extern "C"
