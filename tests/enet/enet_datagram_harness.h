// Feeds arbitrary bytes to a host as datagrams received from a connected peer. Shared by the
// libFuzzer target and the test that replays its seed corpus.
//
// Input: chunks of [u8 mode][u16 length][length bytes]. Mode bit 0: send the bytes as they are;
// otherwise the harness puts the peer's correct header (peer ID, session, sent time) in front,
// so the bytes are the command list. Mode bit 1: service the host after this chunk.
#pragma once

#include "enet/kv_enet_internal.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace enetharness {

class DatagramHarness {
  public:
    DatagramHarness() {
        enet_initialize();
        host_ = enet_host_create(nullptr, 2, 0, 0, 0);
        from_.host = htonl(INADDR_LOOPBACK);
        from_.port = 9;  // discard: whatever the host answers goes nowhere
    }
    ~DatagramHarness() { enet_host_destroy(host_); }
    DatagramHarness(const DatagramHarness &) = delete;
    DatagramHarness &operator=(const DatagramHarness &) = delete;

    bool ok() const { return host_ != nullptr; }
    size_t received() const { return received_; }

    void run(const uint8_t *data, size_t size) {
        for (size_t i = 0; i < host_->peerCount; ++i)
            enet_peer_reset(&host_->peers[i]);
        peer_ = connect_peer();
        if (peer_ == nullptr) return;
        size_t pos = 0;
        while (size - pos >= 3) {
            const uint8_t mode = data[pos];
            size_t len = size_t(data[pos + 1]) << 8 | data[pos + 2];
            pos += 3;
            if (len > size - pos) len = size - pos;
            std::vector<uint8_t> d;
            if (!(mode & 1)) d = header();
            d.insert(d.end(), data + pos, data + pos + len);
            pos += len;
            deliver(d);
            if (mode & 2) drain();
        }
        drain();
    }

  private:
    std::vector<uint8_t> header() const {
        const uint16_t word =
            uint16_t(peer_->incomingPeerID | (peer_->incomingSessionID << 12) | 0x8000);
        const uint16_t t = uint16_t(enet_time_get());
        return {uint8_t(word >> 8), uint8_t(word), uint8_t(t >> 8), uint8_t(t)};
    }

    void deliver(const std::vector<uint8_t> &d) {
        host_->serviceTime = enet_time_get();
        ENetEvent ev{};
        if (kvenet::handle_datagram(host_, &from_, d.data(), d.size(), &ev) == 1) consume(ev);
        drain_events();
    }

    void consume(ENetEvent &ev) {
        if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
            ++received_;
            enet_packet_destroy(ev.packet);
        }
    }

    void drain_events() {
        ENetEvent ev{};
        while (enet_host_check_events(host_, &ev) > 0)
            consume(ev);
    }

    // Sends what the host has queued (acknowledgements, answers) and handles time-outs.
    void drain() {
        ENetEvent ev{};
        while (enet_host_service(host_, &ev, 0) > 0)
            consume(ev);
    }

    // CONNECT, the host's VERIFY_CONNECT goes out, then its acknowledgement: a connected peer.
    ENetPeer *connect_peer() {
        uint8_t c[kvenet::Header::size + kvenet::Connect::size] = {};
        c[0] = 0x8F;  // peer ID "none", sent time
        c[1] = 0xFF;
        const uint16_t t = uint16_t(enet_time_get());
        c[2] = uint8_t(t >> 8);
        c[3] = uint8_t(t);
        using kvenet::CommandHeader;
        using kvenet::Connect;
        uint8_t *k = c + kvenet::Header::size;
        k[CommandHeader::command] = kvenet::CMD_CONNECT | kvenet::CMD_FLAG_ACKNOWLEDGE;
        k[CommandHeader::channelID] = 0xFF;
        kvenet::wr16(k + CommandHeader::reliableSequenceNumber, 1);
        kvenet::wr16(k + Connect::outgoingPeerID, 0);  // our peer ID at the remote
        k[Connect::incomingSessionID] = 0xFF;
        k[Connect::outgoingSessionID] = 0xFF;
        kvenet::wr32(k + Connect::mtu, 1400);
        kvenet::wr32(k + Connect::windowSize, 65536);
        kvenet::wr32(k + Connect::channelCount, 3);
        kvenet::wr32(k + Connect::packetThrottleInterval, ENET_PEER_PACKET_THROTTLE_INTERVAL);
        kvenet::wr32(k + Connect::packetThrottleAcceleration,
                     ENET_PEER_PACKET_THROTTLE_ACCELERATION);
        kvenet::wr32(k + Connect::packetThrottleDeceleration,
                     ENET_PEER_PACKET_THROTTLE_DECELERATION);
        kvenet::wr32(k + Connect::connectID, 0x12345678);
        host_->serviceTime = enet_time_get();
        ENetEvent ev{};
        kvenet::handle_datagram(host_, &from_, c, sizeof c, &ev);
        ENetPeer *peer = &host_->peers[0];
        if (peer->state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) return nullptr;
        enet_host_flush(host_);
        peer_ = peer;
        std::vector<uint8_t> ack = header();
        const uint16_t sent = uint16_t(host_->serviceTime);
        const uint8_t a[8] = {1, 0xFF, 0, 1, 0, 1, uint8_t(sent >> 8), uint8_t(sent)};
        ack.insert(ack.end(), a, a + 8);
        host_->serviceTime = enet_time_get();
        ev = ENetEvent{};
        kvenet::handle_datagram(host_, &from_, ack.data(), ack.size(), &ev);
        return peer->state == ENET_PEER_STATE_CONNECTED ? peer : nullptr;
    }

    ENetHost *host_ = nullptr;
    ENetPeer *peer_ = nullptr;
    ENetAddress from_{};
    size_t received_ = 0;
};

}  // namespace enetharness
