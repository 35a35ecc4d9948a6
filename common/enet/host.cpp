// Placeholder bodies while the transport is written.
#include "enet/kv_enet.h"

extern "C" {
int enet_initialize(void) {
    return 0;
}
void enet_deinitialize(void) {}
ENetVersion enet_linked_version(void) {
    return ENET_VERSION;
}
enet_uint32 enet_time_get(void) {
    return 0;
}
void enet_time_set(enet_uint32) {}
ENetSocket enet_socket_create(ENetSocketType) {
    return ENET_SOCKET_NULL;
}
int enet_socket_bind(ENetSocket, const ENetAddress *) {
    return -1;
}
int enet_socket_get_address(ENetSocket, ENetAddress *) {
    return -1;
}
int enet_socket_set_option(ENetSocket, ENetSocketOption, int) {
    return -1;
}
int enet_socket_get_option(ENetSocket, ENetSocketOption, int *) {
    return -1;
}
int enet_socket_send(ENetSocket, const ENetAddress *, const ENetBuffer *, size_t) {
    return -1;
}
int enet_socket_receive(ENetSocket, ENetAddress *, ENetBuffer *, size_t) {
    return -1;
}
int enet_socket_wait(ENetSocket, enet_uint32 *, enet_uint32) {
    return -1;
}
void enet_socket_destroy(ENetSocket) {}
int enet_address_set_host_ip(ENetAddress *, const char *) {
    return -1;
}
int enet_address_set_host(ENetAddress *, const char *) {
    return -1;
}
int enet_address_get_host_ip(const ENetAddress *, char *, size_t) {
    return -1;
}
int enet_address_get_host(const ENetAddress *, char *, size_t) {
    return -1;
}
ENetPacket *enet_packet_create(const void *, size_t, enet_uint32) {
    return nullptr;
}
void enet_packet_destroy(ENetPacket *) {}
ENetHost *enet_host_create(const ENetAddress *, size_t, size_t, enet_uint32, enet_uint32) {
    return nullptr;
}
ENetHost *enet_host_create_tos(const ENetAddress *, size_t, size_t, enet_uint32, enet_uint32,
                               enet_uint32) {
    return nullptr;
}
void enet_host_destroy(ENetHost *) {}
ENetPeer *enet_host_connect(ENetHost *, const ENetAddress *, size_t, enet_uint32) {
    return nullptr;
}
int enet_host_check_events(ENetHost *, ENetEvent *) {
    return -1;
}
int enet_host_service(ENetHost *, ENetEvent *, enet_uint32) {
    return -1;
}
void enet_host_flush(ENetHost *) {}
void enet_host_channel_limit(ENetHost *, size_t) {}
void enet_host_bandwidth_limit(ENetHost *, enet_uint32, enet_uint32) {}
int enet_peer_send(ENetPeer *, enet_uint8, ENetPacket *) {
    return -1;
}
void enet_peer_ping(ENetPeer *) {}
void enet_peer_ping_interval(ENetPeer *, enet_uint32) {}
void enet_peer_timeout(ENetPeer *, enet_uint32, enet_uint32, enet_uint32) {}
void enet_peer_reset(ENetPeer *) {}
void enet_peer_disconnect(ENetPeer *, enet_uint32) {}
void enet_peer_disconnect_now(ENetPeer *, enet_uint32) {}
void enet_peer_disconnect_later(ENetPeer *, enet_uint32) {}
void enet_peer_throttle_configure(ENetPeer *, enet_uint32, enet_uint32, enet_uint32) {}
int enet_peer_reliable_queues_empty(ENetPeer *) {
    return 1;
}
}
