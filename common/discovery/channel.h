/* UDP channels of the discovery engine: a plain UDP socket bound to one port, or a multicast
   channel with one socket per suitable adapter that has an IPv4 address (the first bound to the
   port and holding every group membership, all of them sending, each through its adapter).
   Functions answer 1 for success and 0 for failure unless said otherwise, and print their failures
   to standard output. No global state; a channel is used by one thread at a time. Plain C and POSIX
   only, so that the discovery add-on can link it. */
#ifndef KELVANE_CHANNEL_H
#define KELVANE_CHANNEL_H

#include <netinet/in.h>
#include <stdint.h>

#include "netif.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CHANNEL_MAX_IFS 16      /* interface sockets of one multicast channel */
#define CHANNEL_WAIT_MAX_FDS 64 /* distinct sockets one wait looks at */
#define CHANNEL_WAIT_MS 5
#define CHANNEL_NO_SOCKET (-1) /* descriptor 0 is a valid socket here */

typedef struct Channel_t {
    int id;                     /* zeroed by channel_init; nothing reads it */
    int fd;                     /* main socket, or CHANNEL_NO_SOCKET */
    int fds[CHANNEL_MAX_IFS];   /* interface sockets, in adapter-list order */
    int used_fds;               /* valid entries of fds */
    AdapterInfo_t *pAdapter;    /* current adapter list (owned), or null */
    AdapterInfo_t *prevAdapter; /* the list before the last refresh (owned), or null */
    struct sockaddr_in addr;    /* local address of the main socket */
    struct sockaddr_in client;  /* source of the last receive, destination of channel_send */
    int port;                   /* bound port, host order */
    uint32_t msg_id;            /* counter of channel_get_and_incr_msgid (atomic) */
    int maxfd;                  /* highest socket of the channel */
    int query_failing;          /* a failing adapter query is printed once until one succeeds */
} Channel_t;

int channel_init(Channel_t *ch);
int channel_bind(Channel_t *ch, int port);
int channel_multicast_bind(Channel_t *ch, int port);
int channel_multicast_join(Channel_t *ch, const char *group);
/* Also releases the adapter lists (current and previous). */
int channel_multicast_leave(Channel_t *ch, const char *group);
/* The last send's result; 0 with no interface socket. Sets client to group:port. */
int channel_multicast_send(Channel_t *ch, const char *group, int port, const void *data, int size);
/* Closes the interface sockets (each marked CHANNEL_NO_SOCKET); used_fds keeps its value. */
int channel_multicast_close(Channel_t *ch);
/* 0 done (*changed 0 or 1), 1 the adapter query failed. A failed query keeps the last good list,
   and the next good one is compared with it; a channel that never had a list compares with none,
   so that any address is a change. */
int channel_multicast_monitor_ifs(Channel_t *ch, int *changed);
/* Bytes sent, or -1. */
int channel_send(Channel_t *ch, const void *data, int size);
/* Bytes received (at most size), or -1; never blocks. The source becomes client. */
int channel_recv(Channel_t *ch, void *buffer, int size);
int channel_clone(const Channel_t *source, Channel_t *target);
int channel_disconnect(Channel_t *ch);
/* Closes fd and marks it CHANNEL_NO_SOCKET. */
int channel_close(Channel_t *ch);
/* Index of the first readable channel after at most 5 ms, -1 when none, or a negative wait
   error below -1. */
int channel_wait_all(Channel_t *channels, int count);

uint32_t channel_get_and_incr_msgid(Channel_t *ch);
int channel_connect(Channel_t *ch, const char *address, int port);
int channel_broadcast_set(Channel_t *ch, int on);
int channel_broadcast_join(Channel_t *ch);
int channel_broadcast_leave(Channel_t *ch);
int channel_accept(Channel_t *listener, Channel_t *target);
int channel_set_nonblocking(Channel_t *ch, int mode);
int channel_broadcast_send(Channel_t *ch, const void *data, int size);
/* 1 when the two client addresses are equal. */
int channel_compare(const Channel_t *a, const Channel_t *b);
/* 1 readable, 0 time-out, -1 error, within 5 ms. */
int channel_wait(Channel_t *ch);

#ifdef __cplusplus
}
#endif

#endif
