#include "jsonrpc-server.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "utils/log_budget.h"
#include "utils/time.h"
#include "zmq-utils.h"

namespace {

// Long enough for the last reply ("program_exit") to leave before the socket closes.
constexpr int kCloseLingerMs = 500;
// A peer that opens a connection and never completes the greeting is dropped after this.
constexpr int kHandshakeMs = 5000;
// Longest wait for a request before the connections are looked over again.
constexpr int kSweepMs = 1000;

// One monitor event as ZeroMQ sends it: its first frame.
struct __attribute__((packed)) MonitorEvent {
    uint16_t event;
    uint32_t value;  // the connection's descriptor for the events watched here
};
static_assert(sizeof(MonitorEvent) == 6, "ZeroMQ's monitor event frame is 6 bytes");

KlogBudget dropped_lines{"Dropped a JSON-RPC connection", "[RPC]"};

struct JsonDeleter {
    void operator()(json_t *v) const { json_decref(v); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};

int receive(zmq_msg_t *msg, void *socket, int flags) {
    int rc;
    do {
        rc = zmq_msg_recv(msg, socket, flags);
    } while (rc == -1 && zmq_errno() == EINTR);
    return rc;
}

void close_now(void *socket) {
    if (socket == nullptr) return;
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(socket);
}

}  // namespace

// A connection as its accept event named it; the descriptor is ZeroMQ's, known here only by
// its number, which ZeroMQ may give to a newer connection once it has closed it.
struct RpcConnection {
    uint64_t serial;       // tells it from a later connection on the same number
    uint32_t accepted_ms;  // when its accept event was taken
    uint32_t answered_ms;  // when its last request was answered; valid when answered
    bool answered;
    uint64_t order;  // place in the order of accepts and answers, for times within one ms
};

struct RpcServer {
    void *socket = nullptr;   // the bound REP socket
    void *monitor = nullptr;  // PAIR socket receiving the REP socket's connection events
    RpcLimits limits{};
    int port = 0;  // the bound TCP port; 0 for other transports
    // Two descriptors held from the open on, so that ending a connection never needs a free
    // one, whatever the process's limit: the handle, onto which the connection's socket is
    // duplicated in place (dup3) for its shutdown, and the stand-in it is reset to after.
    int handle = -1;
    int stand_in = -1;
    // Open connections by the descriptor number ZeroMQ holds.
    // Only the serving thread touches it.
    std::unordered_map<int, RpcConnection> connections;
    uint64_t activity_count = 0;  // orders the entries' activity; no two share a number
    uint64_t serial_count = 0;

    RpcServer() = default;
    RpcServer(const RpcServer &) = delete;
    RpcServer &operator=(const RpcServer &) = delete;
    ~RpcServer() {
        if (handle >= 0) close(handle);
        if (stand_in >= 0) close(stand_in);
    }
};

namespace {

// Passes over the connections beyond the bound per look, so that a flood that goes on does not
// hold the serving thread; the loop looks again at once while the bound does not hold.
constexpr int kDropPasses = 8;

// Takes every queued connection event.
void take_events(RpcServer &server) {
    for (;;) {
        zmq_msg_t head;
        zmq_msg_init(&head);
        if (receive(&head, server.monitor, ZMQ_DONTWAIT) == -1) {
            zmq_msg_close(&head);
            return;
        }
        MonitorEvent ev{};
        const bool whole = zmq_msg_size(&head) >= sizeof ev;
        if (whole) memcpy(&ev, zmq_msg_data(&head), sizeof ev);
        bool more = zmq_msg_more(&head);
        zmq_msg_close(&head);
        while (more) {  // the endpoint frame
            zmq_msg_t rest;
            zmq_msg_init(&rest);
            more = receive(&rest, server.monitor, ZMQ_DONTWAIT) != -1 && zmq_msg_more(&rest);
            zmq_msg_close(&rest);
        }
        if (!whole) continue;
        const int fd = static_cast<int>(ev.value);
        if (ev.event == ZMQ_EVENT_ACCEPTED) {
            server.connections[fd] = RpcConnection{++server.serial_count, get_timestamp(), 0, false,
                                                   ++server.activity_count};
        } else if (ev.event == ZMQ_EVENT_DISCONNECTED || ev.event == ZMQ_EVENT_CLOSED) {
            server.connections.erase(fd);
        }
    }
}

// True when fd is a connection of the bound socket: a connected stream socket, on the bound
// port for TCP. An entry whose end went unreported never has another descriptor shut.
bool is_our_connection(const RpcServer &server, int fd) {
    int type = 0, listening = 1;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
    len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) return false;
    if (server.port == 0) return true;
    sockaddr_storage local{};
    len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) return false;
    int port = 0;
    if (local.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in *>(&local)->sin_port);
    else if (local.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&local)->sin6_port);
    return port == server.port;
}

// Puts a duplicate of fd on the number onto, in place (no free number needed); true when
// done. By the system call itself: fd is ZeroMQ's, whose closes happen in its own thread out of
// the thread checker's sight (libzmq is not instrumented), so the checker's account of the
// number would tie this use to whatever later takes the number in another thread.
bool duplicate_onto(int fd, int onto) {
    return syscall(SYS_dup3, fd, onto, O_CLOEXEC) == onto;
}

// Ends the connection that the entry fd names, if it is still the one of that serial; the entry
// goes either way. The socket is reached through the handle, duplicated from the number before
// the events are taken again: had ZeroMQ closed the connection before the duplicate (its number
// may hold a newer one by then), its end event, sent before the close, is among those taken,
// and the entry is gone. ZeroMQ then closes it as a peer's hang-up.
void drop_connection(RpcServer &server, int fd, uint64_t serial, const char *why,
                     Logger_t *logger) {
    const bool duplicated = duplicate_onto(fd, server.handle);
    take_events(server);
    auto it = server.connections.find(fd);
    if (it == server.connections.end() || it->second.serial != serial) {
        if (duplicated) duplicate_onto(server.stand_in, server.handle);
        return;
    }
    server.connections.erase(it);
    const bool reached = duplicated && is_our_connection(server, server.handle) &&
                         shutdown(server.handle, SHUT_RDWR) == 0;
    if (duplicated) duplicate_onto(server.stand_in, server.handle);
    if (reached && dropped_lines.allow(logger))
        klog_generic(logger, KLOG_LEVEL_WARN, "[RPC] Dropped a JSON-RPC connection (%s)", why);
}

// How long the connection has sent nothing, up to its last request: the kernel's time since
// data last came from the peer (a request still queued behind a busy one included), or since
// its last answer when that is later; since its accept event is taken when neither is known.
uint32_t idle_ms(const RpcConnection &c, int fd, uint32_t now) {
    const uint32_t own = now - (c.answered ? c.answered_ms : c.accepted_ms);
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
        return own;
    return c.answered ? std::min(own, info.tcpi_last_data_recv) : info.tcpi_last_data_recv;
}

struct Candidate {
    int fd;
    uint64_t serial;
    uint32_t idle;
    uint64_t order;
};

// The connections, idle longest first.
std::vector<Candidate> by_idleness(const RpcServer &server) {
    const uint32_t now = get_timestamp();
    std::vector<Candidate> all;
    all.reserve(server.connections.size());
    for (const auto &c : server.connections)
        all.push_back(
            Candidate{c.first, c.second.serial, idle_ms(c.second, c.first, now), c.second.order});
    std::sort(all.begin(), all.end(), [](const Candidate &a, const Candidate &b) {
        return a.idle != b.idle ? a.idle > b.idle : a.order < b.order;
    });
    return all;
}

// Beyond the bound, the connections idle longest are dropped. Each pass drops no more than
// the connections it ranked are beyond it: those that come meanwhile are ranked in the next.
// False when they still keep the bound from holding.
bool drop_beyond_bound(RpcServer &server, Logger_t *logger) {
    const size_t bound = static_cast<size_t>(server.limits.max_connections);
    for (int pass = 0; pass < kDropPasses && server.connections.size() > bound; ++pass) {
        const std::vector<Candidate> ranked = by_idleness(server);
        const size_t excess = ranked.size() - bound;
        for (size_t i = 0; i < excess && server.connections.size() > bound; ++i)
            drop_connection(server, ranked[i].fd, ranked[i].serial, "too many connections", logger);
    }
    return server.connections.size() <= bound;
}

// Takes every queued connection event, then holds the connections to their bound; false when
// the bound does not hold yet.
bool take_monitor_events(RpcServer &server, Logger_t *logger) {
    take_events(server);
    return drop_beyond_bound(server, logger);
}

void drop_idle_connections(RpcServer &server, Logger_t *logger) {
    const uint32_t idle = static_cast<uint32_t>(server.limits.idle_ms);
    for (const Candidate &c : by_idleness(server)) {
        if (c.idle < idle) break;
        drop_connection(server, c.fd, c.serial, "idle", logger);
    }
}

struct Message {
    std::string first;
    bool multi_frame = false;
    int source_fd = -1;
};

// One whole message, every frame read (a REP socket answers only a whole request). False when
// the receive fails.
bool receive_message(void *socket, Message *m) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (receive(&msg, socket, 0) == -1) {
        zmq_msg_close(&msg);
        return false;
    }
    m->first.assign(static_cast<const char *>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    m->source_fd = zmq_msg_get(&msg, ZMQ_SRCFD);
    m->multi_frame = false;
    while (zmq_msg_more(&msg)) {
        m->multi_frame = true;
        if (receive(&msg, socket, 0) == -1) {
            zmq_msg_close(&msg);
            return false;
        }
    }
    zmq_msg_close(&msg);
    return true;
}

json_t *answer(const RpcMethods &methods, const char *data, size_t size, bool multi_frame,
               int *stop) {
    rpc_request_t request{};
    bool parsed = false;
    // A frame with a NUL byte inside would be read only up to it: refused whole, like a
    // request split over several frames.
    if (!multi_frame && data != nullptr && memchr(data, '\0', size) == nullptr) {
        const std::string text(data, size);
        parsed = parse_jsonrpc_request(text.c_str(), methods.logger, &request) == 0;
    }
    JsonPtr params(parsed ? request.params : nullptr);
    JsonPtr reply(parsed ? methods.dispatch(methods.user, &request, stop) : nullptr);
    if (!reply) reply.reset(rpc_invalid_request_message());
    if (parsed || methods.invalid_id == RPC_INVALID_ID_AS_READ) {
        json_t *id = json_object_get(reply.get(), "id");
        if (!json_is_integer(id) || json_integer_value(id) == 0)
            json_object_set_new(reply.get(), "id", json_integer(request.id));
    }
    if (json_object_get(reply.get(), "jsonrpc") == nullptr)
        json_object_set_new(reply.get(), "jsonrpc", json_string("2.0"));
    return reply.release();
}

}  // namespace

std::string rpc_answer_message(const RpcMethods &methods, const char *data, size_t size,
                               bool multi_frame, int *stop) {
    JsonPtr reply(answer(methods, data, size, multi_frame, stop));
    std::unique_ptr<char, FreeDeleter> text(json_dumps(reply.get(), JSON_ENCODE_ANY));
    return text ? std::string(text.get()) : std::string();
}

RpcServer *rpc_server_open(void *zmq_context, const char *endpoint, const RpcLimits &limits) {
    try {
        auto server = std::make_unique<RpcServer>();
        server->limits = limits;
        server->stand_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (server->stand_in < 0) return nullptr;
        server->handle = fcntl(server->stand_in, F_DUPFD_CLOEXEC, 0);
        if (server->handle < 0) return nullptr;
        server->socket = zmq_socket(zmq_context, ZMQ_REP);
        if (server->socket == nullptr) return nullptr;
        const int64_t max_size = static_cast<int64_t>(limits.max_message_bytes);
        const int handshake = kHandshakeMs, linger = 0;
        zmq_setsockopt(server->socket, ZMQ_MAXMSGSIZE, &max_size, sizeof max_size);
        zmq_setsockopt(server->socket, ZMQ_HANDSHAKE_IVL, &handshake, sizeof handshake);
        zmq_setsockopt(server->socket, ZMQ_LINGER, &linger, sizeof linger);

        // The connection events, watched from before the first connection.
        char monitor_endpoint[64];
        snprintf(monitor_endpoint, sizeof monitor_endpoint, "inproc://rpc-monitor-%p",
                 static_cast<void *>(server.get()));
        const int events = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED;
        if (zmq_socket_monitor(server->socket, monitor_endpoint, events) == 0) {
            server->monitor = zmq_socket(zmq_context, ZMQ_PAIR);
            const int unlimited = 0;  // a flood's events must not be lost
            if (server->monitor != nullptr) {
                zmq_setsockopt(server->monitor, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
                if (zmq_connect(server->monitor, monitor_endpoint) != 0) {
                    close_now(server->monitor);
                    server->monitor = nullptr;
                }
            }
        }
        if (server->monitor == nullptr || zmq_bind(server->socket, endpoint) != 0) {
            zmq_socket_monitor(server->socket, nullptr, 0);
            close_now(server->monitor);
            close_now(server->socket);
            return nullptr;
        }
        char bound[256];
        size_t bound_len = sizeof bound;
        unsigned port = 0;
        if (zmq_getsockopt(server->socket, ZMQ_LAST_ENDPOINT, bound, &bound_len) == 0) {
            const char *colon = strrchr(bound, ':');
            if (strncmp(bound, "tcp://", 6) == 0 && colon && sscanf(colon + 1, "%u", &port) != 1)
                port = 0;
        }
        server->port = static_cast<int>(port);
        return server.release();
    } catch (...) {
        return nullptr;
    }
}

namespace {

int serve(RpcServer *server, const RpcMethods &methods) {
    Message message;
    uint32_t last_sweep = get_timestamp();
    bool within_bound = true;
    while (methods.serving(methods.user) != 0) {
        zmq_pollitem_t items[] = {{server->socket, 0, ZMQ_POLLIN, 0},
                                  {server->monitor, 0, ZMQ_POLLIN, 0}};
        const int ready = zmq_poll(items, 2, within_bound ? kSweepMs : 0);
        if (ready == -1) {
            if (zmq_errno() == EINTR) continue;
            return 1;
        }
        within_bound = take_monitor_events(*server, methods.logger);
        if (get_timestamp() - last_sweep >= static_cast<uint32_t>(kSweepMs)) {
            drop_idle_connections(*server, methods.logger);
            last_sweep = get_timestamp();
        }
        if (!(items[0].revents & ZMQ_POLLIN)) continue;
        if (!receive_message(server->socket, &message)) return 1;
        int stop = 0;
        std::string reply;
        try {
            reply = rpc_answer_message(methods, message.first.data(), message.first.size(),
                                       message.multi_frame, &stop);
        } catch (...) {
            // Out of memory for this request: it is answered as invalid.
        }
        if (reply.empty())
            reply = R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": )"
                    R"("Invalid request"}, "id": null})";
        // A failed send is not reported; the next receive goes on.
        zmq_send_string(server->socket, reply.c_str());
        // Active until answered: a request that took long leaves its connection the newest.
        auto known = server->connections.find(message.source_fd);
        if (known != server->connections.end()) {
            known->second.answered = true;
            known->second.answered_ms = get_timestamp();
            known->second.order = ++server->activity_count;
        }
        if (stop) return 0;
    }
    return 0;
}

}  // namespace

int rpc_server_serve(RpcServer *server, const RpcMethods &methods) {
    // Every text json_dumps answers is released with free().
    json_set_alloc_funcs(malloc, free);
    try {
        return serve(server, methods);
    } catch (...) {
        // Out of memory between requests: a server that can no longer answer stops.
        return 1;
    }
}

void rpc_server_close(RpcServer *server) {
    if (server == nullptr) return;
    std::unique_ptr<RpcServer> owned(server);
    zmq_socket_monitor(server->socket, nullptr, 0);
    close_now(server->monitor);
    const int linger = kCloseLingerMs;
    zmq_setsockopt(server->socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(server->socket);
}

int rpc_raise_descriptor_limit(void) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur == limit.rlim_max) return 0;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : -1;
}
