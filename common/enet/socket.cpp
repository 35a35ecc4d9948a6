// Sockets, addresses and the millisecond clock over BSD sockets and CLOCK_MONOTONIC.
#include "enet/kv_enet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

// The wall clock may jump; the monotonic clock does not.
enet_uint64 monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds from seconds plus nanoseconds, with the fraction truncated. For example, tv_sec
    // 5 and tv_nsec 250000000 give 5000 + 250 = 5250.
    return enet_uint64(ts.tv_sec) * 1000u + enet_uint64(ts.tv_nsec) / 1000000u;
}

// Offset so that the first reading is 1: several fields use 0 for "not yet".
std::atomic<enet_uint64> g_timeBase{0};

// Sets the base lazily on the first call, so no setup call is needed. If two threads race, the
// compare-exchange lets only one base win. The loser gets the winner's value back in expected, so
// every caller uses the same base.
enet_uint64 time_base() {
    enet_uint64 base = g_timeBase.load(std::memory_order_relaxed);
    if (base == 0) {
        enet_uint64 expected = 0;
        // One below the current reading, so the first enet_time_get returns 1. For example,
        // monotonic 10000 gives base 9999, and the first reading is 1.
        enet_uint64 fresh = monotonic_ms() - 1;
        // A zero base would look unset and be replaced by a later caller. All-ones wraps in the
        // subtraction instead: monotonic 1 then reads as 2, not 1.
        if (fresh == 0) fresh = ~enet_uint64(0);  // keep 0 meaning "unset"
        if (g_timeBase.compare_exchange_strong(expected, fresh)) return fresh;
        return expected;
    }
    return base;
}

// The host is copied unchanged because it is already in network order; only the port is swapped.
// Zeroing the struct first also clears sin_zero.
void to_sockaddr(const ENetAddress *address, sockaddr_in *sin) {
    std::memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(address->port);
    sin->sin_addr.s_addr = address->host;
}

}  // namespace

extern "C" {

// Truncated to 32 bits, so the reading wraps after 2^32 ms (about 49.7 days). Callers compare
// times by difference.
enet_uint32 enet_time_get(void) {
    return enet_uint32(monotonic_ms() - time_base());
}

void enet_time_set(enet_uint32 newTimeBase) {
    // Chooses the base so that enet_time_get returns newTimeBase now. For example, monotonic 50000
    // and newTimeBase 200 give base 49800, so the clock reads 200. The store replaces any base set
    // earlier.
    enet_uint64 base = monotonic_ms() - newTimeBase;
    if (base == 0) base = ~enet_uint64(0);
    g_timeBase.store(base, std::memory_order_relaxed);
}

// Any type other than datagram yields a stream socket. Failure returns socket()'s -1.
ENetSocket enet_socket_create(ENetSocketType type) {
    // Not inherited: a child process must not keep the bound port alive.
    return socket(PF_INET,
                  (type == ENET_SOCKET_TYPE_DATAGRAM ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
}

// A null address binds to ENET_HOST_ANY and ENET_PORT_ANY. Returns bind's 0 or -1.
int enet_socket_bind(ENetSocket socket, const ENetAddress *address) {
    sockaddr_in sin;
    if (address != nullptr) {
        to_sockaddr(address, &sin);
    } else {
        ENetAddress any{ENET_HOST_ANY, ENET_PORT_ANY};
        to_sockaddr(&any, &sin);
    }
    return bind(socket, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
}

int enet_socket_get_address(ENetSocket socket, ENetAddress *address) {
    sockaddr_in sin;
    socklen_t len = sizeof sin;
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&sin), &len) == -1) return -1;
    // The host stays in network order and the port is converted to host order, the reverse of
    // to_sockaddr.
    address->host = sin.sin_addr.s_addr;
    address->port = ntohs(sin.sin_port);
    return 0;
}

int enet_socket_set_option(ENetSocket socket, ENetSocketOption option, int value) {
    int result = -1;
    switch (option) {
        case ENET_SOCKOPT_NONBLOCK: {
            // Reads the current flags so that only O_NONBLOCK changes and the other file status
            // flags are kept.
            int flags = fcntl(socket, F_GETFL);
            if (flags == -1) return -1;
            result = fcntl(socket, F_SETFL, value ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
            break;
        }
        case ENET_SOCKOPT_BROADCAST:
            result = setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &value, sizeof value);
            break;
        case ENET_SOCKOPT_REUSEADDR:
            result = setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value);
            break;
        case ENET_SOCKOPT_RCVBUF:
            result = setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
            break;
        case ENET_SOCKOPT_SNDBUF:
            result = setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
            break;
        case ENET_SOCKOPT_RCVTIMEO:
        case ENET_SOCKOPT_SNDTIMEO: {
            struct timeval tv;
            // Milliseconds to a timeval. For example, 2500 becomes 2 s and 500000 µs.
            tv.tv_sec = value / 1000;
            tv.tv_usec = (value % 1000) * 1000;
            result = setsockopt(socket, SOL_SOCKET,
                                option == ENET_SOCKOPT_RCVTIMEO ? SO_RCVTIMEO : SO_SNDTIMEO, &tv,
                                sizeof tv);
            break;
        }
        case ENET_SOCKOPT_NODELAY:
            result = setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
            break;
        case ENET_SOCKOPT_TOS:
            result = setsockopt(socket, IPPROTO_IP, IP_TOS, &value, sizeof value);
            break;
        // An unknown option leaves result at -1, so the call reports failure.
        default:
            break;
    }
    return result == -1 ? -1 : 0;
}

int enet_socket_get_option(ENetSocket socket, ENetSocketOption option, int *value) {
    // SO_ERROR is the only option read. Reading it also clears the socket's pending error.
    if (option != ENET_SOCKOPT_ERROR) return -1;
    socklen_t len = sizeof(int);
    return getsockopt(socket, SOL_SOCKET, SO_ERROR, value, &len) == -1 ? -1 : 0;
}

// A null address sends on a connected socket. The return is the byte count, 0 when the socket
// would block, or -1. MSG_NOSIGNAL keeps a broken stream from raising SIGPIPE.
int enet_socket_send(ENetSocket socket, const ENetAddress *address, const ENetBuffer *buffers,
                     size_t bufferCount) {
    msghdr msg;
    sockaddr_in sin;
    std::memset(&msg, 0, sizeof msg);
    if (address != nullptr) {
        to_sockaddr(address, &sin);
        msg.msg_name = &sin;
        msg.msg_namelen = sizeof sin;
    }
    // ENetBuffer has the layout of struct iovec.
    msg.msg_iov = reinterpret_cast<iovec *>(const_cast<ENetBuffer *>(buffers));
    msg.msg_iovlen = bufferCount;
    for (;;) {
        ssize_t sent = sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (sent >= 0) return int(sent);
        // An interrupted call is retried, so signals never surface as errors.
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK || errno == EAGAIN) return 0;
        return -1;
    }
}

int enet_socket_receive(ENetSocket socket, ENetAddress *address, ENetBuffer *buffers,
                        size_t bufferCount) {
    msghdr msg;
    sockaddr_in sin;
    std::memset(&msg, 0, sizeof msg);
    if (address != nullptr) {
        msg.msg_name = &sin;
        msg.msg_namelen = sizeof sin;
    }
    msg.msg_iov = reinterpret_cast<iovec *>(buffers);
    msg.msg_iovlen = bufferCount;
    ssize_t got;
    for (;;) {
        // Returns 0 when nothing is queued, otherwise the bytes received.
        got = recvmsg(socket, &msg, 0);
        if (got >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK || errno == EAGAIN) return 0;
        return -1;
    }
    // A datagram larger than the buffers is reported as an error, not as a partial read. The
    // address is then left untouched.
    if (msg.msg_flags & MSG_TRUNC) return -1;
    if (address != nullptr) {
        address->host = sin.sin_addr.s_addr;
        address->port = ntohs(sin.sin_port);
    }
    return int(got);
}

int enet_socket_wait(ENetSocket socket, enet_uint32 *condition, enet_uint32 timeout) {
    pollfd pfd;
    pfd.fd = socket;
    pfd.events = 0;
    pfd.revents = 0;
    if (*condition & ENET_SOCKET_WAIT_SEND) pfd.events |= POLLOUT;
    if (*condition & ENET_SOCKET_WAIT_RECEIVE) pfd.events |= POLLIN;
    // poll takes an int timeout, so larger values are clamped to 0x7FFFFFFF ms.
    int result = poll(&pfd, 1, int(timeout > 0x7FFFFFFFu ? 0x7FFFFFFFu : timeout));
    if (result < 0) {
        // An interrupted poll counts as success only when the caller asked for
        // ENET_SOCKET_WAIT_INTERRUPT. Otherwise it returns -1.
        if (errno == EINTR && (*condition & ENET_SOCKET_WAIT_INTERRUPT)) {
            *condition = ENET_SOCKET_WAIT_INTERRUPT;
            return 0;
        }
        return -1;
    }
    *condition = ENET_SOCKET_WAIT_NONE;
    // A timeout leaves condition at ENET_SOCKET_WAIT_NONE.
    if (result == 0) return 0;
    if (pfd.revents & POLLOUT) *condition |= ENET_SOCKET_WAIT_SEND;
    // POLLERR counts as readable, so the caller's receive picks up the error.
    if (pfd.revents & (POLLIN | POLLERR)) *condition |= ENET_SOCKET_WAIT_RECEIVE;
    return 0;
}

void enet_socket_destroy(ENetSocket socket) {
    if (socket != ENET_SOCKET_NULL) close(socket);
}

// Parses a dotted IPv4 literal only, with no name lookup. Returns -1 on null or unparsable text.
int enet_address_set_host_ip(ENetAddress *address, const char *hostName) {
    in_addr in;
    if (hostName == nullptr || inet_pton(AF_INET, hostName, &in) != 1) return -1;
    address->host = in.s_addr;
    return 0;
}

int enet_address_set_host(ENetAddress *address, const char *hostName) {
    if (hostName == nullptr) return -1;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    addrinfo *result = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &result) == 0) {
        // The first IPv4 result that holds a full sockaddr_in is taken. The list is freed exactly
        // once on every path.
        for (addrinfo *r = result; r != nullptr; r = r->ai_next) {
            if (r->ai_family == AF_INET && r->ai_addr != nullptr &&
                r->ai_addrlen >= sizeof(sockaddr_in)) {
                address->host = reinterpret_cast<sockaddr_in *>(r->ai_addr)->sin_addr.s_addr;
                freeaddrinfo(result);
                return 0;
            }
        }
    }
    if (result != nullptr) freeaddrinfo(result);
    // If lookup fails or gives no IPv4 address, the name is tried as a literal.
    return enet_address_set_host_ip(address, hostName);
}

int enet_address_get_host_ip(const ENetAddress *address, char *hostName, size_t nameLength) {
    in_addr in;
    in.s_addr = address->host;
    // inet_ntop fails when nameLength cannot hold the dotted form and its NUL.
    if (inet_ntop(AF_INET, &in, hostName, socklen_t(nameLength)) == nullptr) return -1;
    return 0;
}

int enet_address_get_host(const ENetAddress *address, char *hostName, size_t nameLength) {
    sockaddr_in sin;
    to_sockaddr(address, &sin);
    // With NI_NAMEREQD, an address with no name fails with EAI_NONAME instead of being formatted
    // numerically.
    int err = getnameinfo(reinterpret_cast<sockaddr *>(&sin), sizeof sin, hostName,
                          socklen_t(nameLength), nullptr, 0, NI_NAMEREQD);
    if (err == 0) {
        // A name that fills the buffer without a terminating NUL counts as failure.
        if (hostName != nullptr && nameLength > 0 &&
            std::memchr(hostName, '\0', nameLength) == nullptr)
            return -1;
        return 0;
    }
    // Only a missing name falls back to the numeric form; other lookup errors return -1.
    if (err != EAI_NONAME) return -1;
    return enet_address_get_host_ip(address, hostName, nameLength);
}

}  // extern "C"
