// Packets: the header and the payload share one allocation; large reassembly buffers are
// mapped pages of their own.
#include "enet/kv_enet_internal.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace kvenet {

namespace {

// Buffers this large are mapped: fresh pages read as zero and take memory only once written.
constexpr size_t kMapThreshold = 64 * 1024;

void unmap_data(ENetPacket *packet) {
    munmap(packet->data, packet->dataLength);
}

}  // namespace

ENetPacket *reassembly_packet_create(size_t dataLength, enet_uint32 flags) {
    if (dataLength < kMapThreshold) {
        ENetPacket *packet = enet_packet_create(nullptr, dataLength, flags);
        // Gaps the fragments leave must not show earlier heap contents.
        if (packet != nullptr && dataLength > 0) std::memset(packet->data, 0, dataLength);
        return packet;
    }
    void *data =
        mmap(nullptr, dataLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return nullptr;
    ENetPacket *packet = enet_packet_create(data, dataLength, flags | ENET_PACKET_FLAG_NO_ALLOCATE);
    if (packet == nullptr) {
        munmap(data, dataLength);
        return nullptr;
    }
    packet->flags = flags;
    packet->freeCallback = unmap_data;
    return packet;
}

}  // namespace kvenet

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
