/*
 * Opens and drives the UDP sockets of the discovery engine. A plain channel binds one socket to a
 * port. A multicast channel asks netif for the adapter list and opens one socket per usable
 * adapter, up to 16. The first of these is bound to the port and becomes the main fd, which holds
 * every group membership; all of them send. The adapter lists persist between refreshes so that
 * channel_multicast_monitor_ifs can compare the previous list with the fresh one, and cleanup
 * should leave the group before closing the sockets.
 */
#include "channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Marks the field after closing it, so a second call on the same field closes nothing.
void close_socket(int *fd) {
    if (*fd != CHANNEL_NO_SOCKET) close(*fd);
    *fd = CHANNEL_NO_SOCKET;
}

int udp_socket() {
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

// maxfd only ever grows here; channel_multicast_bind is the one place that sets it downward.
void raise_maxfd(Channel_t *ch, int fd) {
    if (fd > ch->maxfd) ch->maxfd = fd;
}

// Moves the current list to prevAdapter and makes a fresh one current. A failed query leaves both
// lists as they were, so that the next good one is compared with the last good one.
int refresh_adapters(Channel_t *ch) {
    AdapterInfo_t *fresh = nullptr;
    const int err = netif_query(&fresh);
    if (err != 0) {
        if (!ch->query_failing) {
            if (err == ENOMEM)
                dprintf(STDOUT_FILENO, "Error getting list of interfaces!\n");
            else
                dprintf(STDOUT_FILENO, "GetAdaptersInfo failed with error: %ld\n",
                        static_cast<long>(err));
        }
        ch->query_failing = 1;
        return 0;
    }
    ch->query_failing = 0;
    netif_free_list(ch->prevAdapter);
    ch->prevAdapter = ch->pAdapter;
    ch->pAdapter = fresh;
    return 1;
}

// Adapters that get an interface socket: one without an IPv4 address would send through the
// default route's link and share that link's membership.
bool usable(const AdapterInfo_t *a) {
    return netif_is_suitable(a) && netif_has_ipv4(a);
}

// The adapter's address and index: the index names the very link, so that a link deleted and
// made again is never taken for the old one.
struct ip_mreqn interface_of(const AdapterInfo_t *a) {
    struct ip_mreqn req {};
    inet_pton(AF_INET, a->IpAddress, &req.imr_address);
    req.imr_ifindex = static_cast<int>(a->Index);
    return req;
}

// A group that is not dotted IPv4 text answers -1 without calling setsockopt. Every membership
// goes on the main socket, with the adapter chosen by the request.
int membership(Channel_t *ch, const AdapterInfo_t *a, const char *group, int option) {
    struct ip_mreqn req = interface_of(a);
    if (inet_pton(AF_INET, group, &req.imr_multiaddr) != 1) return -1;
    return setsockopt(ch->fd, IPPROTO_IP, option, &req, sizeof(req));
}

void any_address(struct sockaddr_in *addr, int port) {
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(port));
    addr->sin_addr.s_addr = htonl(INADDR_ANY);
}

}  // namespace

// Every descriptor starts as CHANNEL_NO_SOCKET rather than 0, because 0 is a valid socket. This
// lets the close and send functions tell an unopened slot from a real one.
extern "C" int channel_init(Channel_t *ch) {
    memset(ch, 0, sizeof(*ch));
    ch->fd = CHANNEL_NO_SOCKET;
    for (int &fd : ch->fds)
        fd = CHANNEL_NO_SOCKET;
    ch->maxfd = -1;
    return 1;
}

extern "C" int channel_bind(Channel_t *ch, int port) {
    ch->fd = udp_socket();
    if (ch->fd < 0) {
        ch->fd = CHANNEL_NO_SOCKET;
        dprintf(STDOUT_FILENO, "error creating socket\n");
        return 0;
    }
    raise_maxfd(ch, ch->fd);
    const int on = 1;
    // SO_REUSEADDR lets another socket bind the same port.
    if (setsockopt(ch->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        dprintf(STDOUT_FILENO, "Failed to enable SO_REUSEADDR\n");
        return 0;
    }
    ch->port = port;
    any_address(&ch->addr, port);
    // The port is already recorded before the bind, so a failed bind leaves the requested port in
    // ch->port.
    if (bind(ch->fd, reinterpret_cast<const sockaddr *>(&ch->addr), sizeof(ch->addr)) != 0) {
        dprintf(STDOUT_FILENO, "error binding to port %d: %d\n", port, -1);
        return 0;
    }
    // With port 0 the kernel picks a free port, and getsockname reads it back into ch->port. If
    // that query fails, the call still counts as a success and keeps the requested value.
    struct sockaddr_in bound {};
    socklen_t len = sizeof(bound);
    if (getsockname(ch->fd, reinterpret_cast<sockaddr *>(&bound), &len) != 0) {
        dprintf(STDOUT_FILENO, "error getting socket details!\n");
        return 1;
    }
    ch->port = ntohs(bound.sin_port);
    return 1;
}

extern "C" int channel_multicast_bind(Channel_t *ch, int port) {
    if (!refresh_adapters(ch)) return 0;
    ch->used_fds = 0;
    // Adapters are walked in list order, which is index order with loopback last. The first usable
    // one therefore owns the bound main socket.
    for (const AdapterInfo_t *a = ch->pAdapter; a && ch->used_fds < CHANNEL_MAX_IFS; a = a->Next) {
        if (!usable(a)) continue;
        int fd = udp_socket();
        if (fd < 0) {
            dprintf(STDOUT_FILENO, "Failed to create multicast socket\n");
            return 0;
        }
        // A socket that fails below is closed here; those of earlier adapters stay counted
        // for channel_multicast_close.
        const struct ip_mreqn ifaddr = interface_of(a);
        // IP_MULTICAST_IF with the adapter's index and address makes this socket's group sends
        // leave through that adapter.
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof(ifaddr)) != 0) {
            dprintf(STDOUT_FILENO, "Failed to join multicast on if %s\n", a->AdapterName);
            close(fd);
            return 0;
        }
        const unsigned char loop = 0;
        // Loopback is turned off so that the host does not receive its own announcements on the
        // bound socket.
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
            dprintf(STDOUT_FILENO, "Failed to disable multicast loopback\n");
            close(fd);
            return 0;
        }
        // Only the first socket is bound to the port and receives. The others stay unbound and are
        // used only for sending.
        if (ch->used_fds == 0) {
            const int on = 1;
            if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
                dprintf(STDOUT_FILENO, "error setting SO_REUSEADDR\n");
                close(fd);
                return 0;
            }
            if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
                dprintf(STDOUT_FILENO, "warning setting SO_BROADCAST\n");
            any_address(&ch->addr, port);
            if (bind(fd, reinterpret_cast<const sockaddr *>(&ch->addr), sizeof(ch->addr)) != 0) {
                dprintf(STDOUT_FILENO, "error binding to socket: %d\n", -1);
                close(fd);
                return 0;
            }
            ch->fd = fd;
            ch->maxfd = fd;
        }
        // A socket becomes an interface socket only after its options, and the bind for the first,
        // succeeded.
        ch->fds[ch->used_fds++] = fd;
    }
    return 1;
}

extern "C" int channel_multicast_join(Channel_t *ch, const char *group) {
    // Each usable adapter gets its own membership on the main socket, so the group is received on
    // every link.
    for (const AdapterInfo_t *a = ch->pAdapter; a; a = a->Next) {
        if (!usable(a)) continue;
        // The drop comes first and its result is ignored; otherwise a membership the socket
        // already holds would make the add fail with EADDRINUSE.
        membership(ch, a, group, IP_DROP_MEMBERSHIP);
        if (membership(ch, a, group, IP_ADD_MEMBERSHIP) != 0)
            dprintf(STDOUT_FILENO, "Failed to join multicast group on if %s!\n", a->AdapterName);
    }
    return 1;
}

extern "C" int channel_multicast_leave(Channel_t *ch, const char *group) {
    // With no current list there are no memberships to drop, but a previous list may still be held
    // and is released.
    if (!ch->pAdapter) {
        netif_free_list(ch->prevAdapter);
        ch->prevAdapter = nullptr;
        return 1;
    }
    for (const AdapterInfo_t *a = ch->pAdapter; a; a = a->Next) {
        if (!usable(a)) continue;
        // A link that is gone took its membership with it: nothing to leave, nothing failed.
        if (if_nametoindex(a->AdapterName) != a->Index) continue;
        // After channel_multicast_close has cleared fd, the memberships left with that socket and
        // are not dropped again.
        if (ch->fd != CHANNEL_NO_SOCKET && membership(ch, a, group, IP_DROP_MEMBERSHIP) != 0)
            dprintf(STDOUT_FILENO, "Failed to leave multicast group on if %s!\n", a->AdapterName);
    }
    // Both lists are released, so the next refresh compares against none and reports any address
    // as a change.
    netif_free_list(ch->pAdapter);
    netif_free_list(ch->prevAdapter);
    ch->pAdapter = nullptr;
    ch->prevAdapter = nullptr;
    return 1;
}

extern "C" int channel_multicast_send(Channel_t *ch, const char *group, int port, const void *data,
                                      int size) {
    memset(&ch->client, 0, sizeof(ch->client));
    ch->client.sin_family = AF_INET;
    ch->client.sin_port = htons(static_cast<uint16_t>(port));
    // client is left holding group:port, so a later channel_send on this channel goes to the
    // group.
    inet_pton(AF_INET, group, &ch->client.sin_addr);
    int result = 0;
    for (int i = 0; i < ch->used_fds; ++i) {
        // Slots closed by channel_multicast_close are skipped; used_fds still counts them.
        if (ch->fds[i] == CHANNEL_NO_SOCKET) continue;
        result = static_cast<int>(sendto(ch->fds[i], data, static_cast<size_t>(size), MSG_NOSIGNAL,
                                         reinterpret_cast<const sockaddr *>(&ch->client),
                                         sizeof(ch->client)));
    }
    return result;
}

extern "C" int channel_multicast_close(Channel_t *ch) {
    for (int i = 0; i < ch->used_fds && i < CHANNEL_MAX_IFS; ++i) {
        // When the main socket is also an interface socket, fd is cleared first. This way
        // channel_close, called next in cleanup, does not close the same number a second time,
        // possibly after it has been reused.
        if (ch->fds[i] == ch->fd) ch->fd = CHANNEL_NO_SOCKET;
        close_socket(&ch->fds[i]);
    }
    return 1;
}

extern "C" int channel_multicast_monitor_ifs(Channel_t *ch, int *changed) {
    *changed = 0;
    // On a failed query *changed stays 0. For example, with no earlier list, a fresh list holding
    // one address makes netif_changed(null, list) answer 1.
    if (!refresh_adapters(ch)) return 1;
    *changed = netif_changed(ch->prevAdapter, ch->pAdapter);
    return 0;
}

extern "C" int channel_send(Channel_t *ch, const void *data, int size) {
    // channel_connect only fills client, so this sendto goes to whatever client last held: a
    // connect target, a receive source or a group.
    if (ch->fd == CHANNEL_NO_SOCKET) return -1;
    return static_cast<int>(sendto(ch->fd, data, static_cast<size_t>(size), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr *>(&ch->client),
                                   sizeof(ch->client)));
}

extern "C" int channel_recv(Channel_t *ch, void *buffer, int size) {
    if (ch->fd == CHANNEL_NO_SOCKET || size < 0) return -1;
    struct sockaddr_in from {};
    socklen_t len = sizeof(from);
    ssize_t n;
    // EINTR is retried. Other errors, including EAGAIN on an empty socket, return -1 at once.
    do {
        n = recvfrom(ch->fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr *>(&from), &len);
    } while (n < 0 && errno == EINTR);
    // A zero-length datagram still records its source.
    if (n >= 0) ch->client = from;
    return static_cast<int>(n);
}

// The copy shares the descriptor; closing either channel closes it for both.
extern "C" int channel_clone(const Channel_t *source, Channel_t *target) {
    target->fd = source->fd;
    target->client = source->client;
    return 1;
}

extern "C" int channel_disconnect(Channel_t *ch) {
    // Unconnected UDP answers ENOTCONN here; the result does not matter.
    if (ch->fd != CHANNEL_NO_SOCKET) shutdown(ch->fd, SHUT_RD);
    return 1;
}

extern "C" int channel_close(Channel_t *ch) {
    close_socket(&ch->fd);
    return 1;
}

// Channels sharing one descriptor, such as clones, are polled once and map back to the first such
// channel. The result is the first readable channel in array order, not the first to receive.
extern "C" int channel_wait_all(Channel_t *channels, int count) {
    struct pollfd set[CHANNEL_WAIT_MAX_FDS];
    int n = 0;
    for (int i = 0; i < count && n < CHANNEL_WAIT_MAX_FDS; ++i) {
        const int fd = channels[i].fd;
        if (fd == CHANNEL_NO_SOCKET) continue;
        bool seen = false;
        for (int j = 0; j < n && !seen; ++j)
            seen = set[j].fd == fd;
        if (seen) continue;
        set[n].fd = fd;
        set[n].events = POLLIN;
        set[n].revents = 0;
        ++n;
    }
    const int r = poll(set, static_cast<nfds_t>(n), CHANNEL_WAIT_MS);
    // An interrupted wait answers -1, the same as a time-out, so the caller just retries.
    if (r < 0) return errno == EINTR ? -1 : -2;
    if (r == 0) return -1;
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < n; ++j) {
            // POLLERR counts as ready so that the caller's recv reads and clears the pending
            // socket error.
            if (set[j].fd == channels[i].fd && (set[j].revents & (POLLIN | POLLERR))) return i;
        }
    }
    return -1;
}

extern "C" uint32_t channel_get_and_incr_msgid(Channel_t *ch) {
    // Answers the value before the increment: 0 on the first call after channel_init. It wraps at
    // 2^32.
    return __atomic_fetch_add(&ch->msg_id, 1u, __ATOMIC_SEQ_CST);
}

extern "C" int channel_connect(Channel_t *ch, const char *address, int port) {
    memset(&ch->client, 0, sizeof(ch->client));
    ch->client.sin_family = AF_INET;
    ch->client.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &ch->client.sin_addr);
    return 1;
}

extern "C" int channel_broadcast_set(Channel_t *ch, int on) {
    // The result of setsockopt is ignored; the call always answers 1.
    if (ch->fd != CHANNEL_NO_SOCKET) setsockopt(ch->fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    return 1;
}

extern "C" int channel_broadcast_join(Channel_t *ch) {
    return channel_broadcast_set(ch, 1);
}

extern "C" int channel_broadcast_leave(Channel_t *ch) {
    return channel_broadcast_set(ch, 0);
}

extern "C" int channel_accept(Channel_t *listener, Channel_t *target) {
    const int fd = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        dprintf(STDOUT_FILENO, "Error accepting connection!\n");
        return 0;
    }
    // The target's earlier socket, if any, is closed before it takes the accepted one.
    close_socket(&target->fd);
    target->fd = fd;
    raise_maxfd(target, fd);
    return 1;
}

extern "C" int channel_set_nonblocking(Channel_t *ch, int mode) {
    // If the flags cannot be read, nothing changes and the call still answers 1.
    const int flags = fcntl(ch->fd, F_GETFL);
    if (flags >= 0) fcntl(ch->fd, F_SETFL, mode ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
    return 1;
}

extern "C" int channel_broadcast_send(Channel_t *ch, const void *data, int size) {
    memset(&ch->client, 0, sizeof(ch->client));
    ch->client.sin_family = AF_INET;
    ch->client.sin_port = htons(static_cast<uint16_t>(ch->port));
    ch->client.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    return channel_send(ch, data, size);
}

extern "C" int channel_compare(const Channel_t *a, const Channel_t *b) {
    // Fields are compared as stored, in network byte order; the result is 1 or 0.
    return a->client.sin_family == b->client.sin_family &&
           a->client.sin_port == b->client.sin_port &&
           a->client.sin_addr.s_addr == b->client.sin_addr.s_addr;
}

extern "C" int channel_wait(Channel_t *ch) {
    if (ch->fd == CHANNEL_NO_SOCKET) {
        // With no socket, a poll on zero descriptors just sleeps the 5 ms and reports a time-out.
        poll(nullptr, 0, CHANNEL_WAIT_MS);
        return 0;
    }
    struct pollfd p {
        ch->fd, POLLIN, 0
    };
    const int r = poll(&p, 1, CHANNEL_WAIT_MS);
    return r < 0 ? -1 : r;
}
