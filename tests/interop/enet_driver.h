// One end of an interop exchange, written against the ENet API only, so the same code runs on
// Debian's stock library (in the helper process) and on our own transport (inside the tests).
// Include an ENet header before this one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "interop_payload.h"

namespace interop {

// Records one handled event: its type as an int, the peer it came with, and the event's data
// value.
struct PeerEvent {
    int type;
    ENetPeer *peer;
    uint32_t data;
};

// Each step() queues outgoing batches through pump(), waits once in enet_host_service and passes
// any event to handle(), which updates connected, target, expects and events; the caller reads
// these fields between steps to decide when the exchange is over.
class Driver {
  public:
    ENetHost *host = nullptr;
    ENetPeer *target = nullptr;  // sends go to the first peer that connected
    std::vector<Flow> sends;
    // queued[i] counts the messages of sends[i] already handed to the transport; add_send pushes
    // to both vectors so the indices stay aligned.
    std::vector<uint32_t> queued;
    std::vector<Expect> expects;
    bool echo = false;
    // enet_peer_timeout figures for every peer; all 0 = leave, a single 0 = the default
    uint32_t timeout_limit = 0, timeout_min = 0, timeout_max = 0;
    // Peers that have connected and not yet disconnected, in connection order.
    std::vector<ENetPeer *> connected;
    std::vector<PeerEvent> events;
    // Holds only the first error; later ones are just logged.
    std::string error;
    std::function<void(const std::string &)> log;
    // Messages queued per flow on each pump() call: a 3000-message unsequenced flow needs 1500
    // calls, while a 400-message reliable one is queued in a single call.
    uint32_t unsequenced_batch = 2;
    uint32_t reliable_batch = 512;

    void add_send(const Flow &s) {
        sends.push_back(s);
        queued.push_back(0);
    }
    void add_expect(const Flow &s) { expects.emplace_back(s); }

    // True when every flow is fully queued, and also when there are no sends.
    bool sends_queued() const {
        for (size_t i = 0; i < sends.size(); ++i)
            if (queued[i] < sends[i].count) return false;
        return true;
    }
    bool expects_done() const {
        for (const auto &e : expects)
            if (!e.done()) return false;
        return true;
    }
    std::string expect_error() const {
        for (const auto &e : expects)
            if (!e.error.empty()) return e.flow.text() + ": " + e.error;
        return {};
    }

    // Queues the next batch of each send flow while the target is connected.
    void pump() {
        // A target that is still connecting, or has gone, gets nothing queued.
        if (!target || target->state != ENET_PEER_STATE_CONNECTED) return;
        for (size_t i = 0; i < sends.size(); ++i) {
            const Flow &s = sends[i];
            uint32_t batch = s.reliable ? reliable_batch : unsequenced_batch;
            if (queued[i] == s.count) continue;
            std::vector<uint8_t> buf(s.size);
            for (uint32_t k = 0; k < batch && queued[i] < s.count; ++k) {
                // The one buffer is refilled for each message, with content that depends on its
                // index, channel and reliability.
                fill(buf.data(), s.size, queued[i], s.chan, s.reliable);
                ENetPacket *p = enet_packet_create(
                    buf.data(), s.size,
                    s.reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNSEQUENCED);
                // A refused packet was not taken by the peer, so it is destroyed here; pump then
                // stops for every remaining flow until the next call.
                if (!p || enet_peer_send(target, s.chan, p) < 0) {
                    if (p) enet_packet_destroy(p);
                    note_error("send refused for " + s.text());
                    return;
                }
                ++queued[i];
            }
            // Logged once: on later calls a finished flow is skipped by the check above before
            // reaching this line.
            if (queued[i] == s.count && log) log("sent " + s.text());
        }
    }

    // One service step: queue, wait up to timeout_ms, handle what arrived.
    // Returns the event type handled, 0 for none, -1 on a transport error.
    int step(uint32_t timeout_ms) {
        // Queuing before the service call lets the new packets go out during the same wait.
        pump();
        ENetEvent ev;
        int r = enet_host_service(host, &ev, timeout_ms);
        if (r < 0) {
            note_error("service failed");
            return -1;
        }
        if (r == 0) return 0;
        handle(ev);
        return static_cast<int>(ev.type);
    }

    void watch(ENetPeer *peer) {
        // With all three figures 0 the peer keeps the transport's own settings.
        if (timeout_limit || timeout_min || timeout_max)
            enet_peer_timeout(peer, timeout_limit, timeout_min, timeout_max);
    }

  private:
    void note_error(const std::string &e) {
        if (error.empty()) error = e;
        if (log) log("error " + e);
    }

    static std::string addr(const ENetAddress &a) {
        // Reads the host field's bytes in memory order, which for ENet is network order, so they
        // print as a dotted address.
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&a.host);
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
               "." + std::to_string(b[3]) + ":" + std::to_string(a.port);
    }

    void handle(ENetEvent &ev) {
        // Every event is recorded before it is handled, receives included.
        events.push_back({static_cast<int>(ev.type), ev.peer, ev.data});
        switch (ev.type) {
            case ENET_EVENT_TYPE_CONNECT:
                connected.push_back(ev.peer);
                // Only the first connection becomes the target; later connections never replace it
                // while it lives.
                if (!target) target = ev.peer;
                watch(ev.peer);
                if (log) log("connected " + addr(ev.peer->address));
                break;
            case ENET_EVENT_TYPE_RECEIVE: {
                const uint8_t *d = ev.packet->data;
                size_t n = ev.packet->dataLength;
                bool matched = false;
                // The first matching expectation takes the message and the loop stops, so one
                // message counts only once.
                for (auto &e : expects) {
                    if (e.matches(d, n, ev.channelID)) {
                        bool was_done = e.done();
                        e.take(d, n);
                        matched = true;
                        if (log && !was_done && e.done()) log("expect-ok " + e.flow.text());
                        break;
                    }
                }
                if (echo) {
                    // The reply keeps the received packet's reliability flag; a copy the peer
                    // refuses is destroyed.
                    uint32_t flags = ev.packet->flags &
                                     (ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_UNSEQUENCED);
                    ENetPacket *p = enet_packet_create(d, n, flags);
                    if (p && enet_peer_send(ev.peer, ev.channelID, p) < 0) enet_packet_destroy(p);
                } else if (!matched && !expects.empty()) {
                    note_error("unexpected message of " + std::to_string(n) + " bytes on " +
                               std::to_string(ev.channelID));
                }
                // The received packet is released here after use.
                enet_packet_destroy(ev.packet);
                break;
            }
            default: {  // DISCONNECT, and the time-out variant where the transport has one
                for (size_t i = 0; i < connected.size(); ++i) {
                    if (connected[i] == ev.peer) {
                        connected.erase(connected.begin() + static_cast<long>(i));
                        break;
                    }
                }
                // Once the target goes, pump() queues nothing until a later connection becomes the
                // target.
                if (target == ev.peer) target = nullptr;
                if (log)
                    log((ev.type == ENET_EVENT_TYPE_DISCONNECT ? "disconnected " : "timeout ") +
                        std::to_string(ev.data));
                break;
            }
        }
    }
};

}  // namespace interop
