// Packets: the header and the payload share one allocation.
#include "enet/kv_enet.h"

#include <cstdlib>
#include <cstring>

extern "C" {

ENetPacket *enet_packet_create(const void *data, size_t dataLength, enet_uint32 flags) {
    const bool owned = !(flags & ENET_PACKET_FLAG_NO_ALLOCATE);
    if (owned && dataLength > ~size_t(0) - sizeof(ENetPacket)) return nullptr;
    void *block = std::malloc(sizeof(ENetPacket) + (owned ? dataLength : 0));
    if (block == nullptr) return nullptr;
    auto *packet = static_cast<ENetPacket *>(block);
    if (owned) {
        packet->data = reinterpret_cast<enet_uint8 *>(packet + 1);
        if (data != nullptr && dataLength > 0) std::memcpy(packet->data, data, dataLength);
    } else {
        packet->data = static_cast<enet_uint8 *>(const_cast<void *>(data));
    }
    packet->referenceCount = 0;
    packet->flags = flags;
    packet->dataLength = dataLength;
    packet->freeCallback = nullptr;
    packet->userData = nullptr;
    return packet;
}

void enet_packet_destroy(ENetPacket *packet) {
    if (packet == nullptr) return;
    if (packet->freeCallback != nullptr) packet->freeCallback(packet);
    std::free(packet);
}

}  // extern "C"
