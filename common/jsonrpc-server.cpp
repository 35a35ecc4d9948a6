#include "jsonrpc-server.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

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

// A connection's last accept or request: its time, and its place in the order of activity,
// which tells the one idle longest apart even within one millisecond.
struct Activity {
    uint32_t last_ms;
    uint64_t order;
};

// A connection as its accept event named it. The events are taken only between requests, and
// by then ZeroMQ may have closed the descriptor and given its number to a newer connection; the
// handle, a duplicate taken when the event is taken, stays on the socket the event named. (Taken
// late, it may be a duplicate of the newer connection's; the ended one's event then waits
// behind it in the queue, and every queued event is taken before any drop.)
struct RpcConnection {
    int handle;  // our duplicate of the descriptor; -1 when none could be made
    Activity activity;
};

struct RpcServer {
    void *socket = nullptr;   // the bound REP socket
    void *monitor = nullptr;  // PAIR socket receiving the REP socket's connection events
    RpcLimits limits{};
    // Open connections by the descriptor ZeroMQ holds; each entry owns its handle.
    // Only the serving thread touches it (and the close, after serving has ended).
    std::unordered_map<int, RpcConnection> connections;
    uint64_t activity_count = 0;  // orders the entries' activity; no two share a number
};

namespace {

// Forgets the connection ZeroMQ holds as fd, releasing its handle.
void forget_connection(RpcServer &server, int fd) {
    auto it = server.connections.find(fd);
    if (it == server.connections.end()) return;
    if (it->second.handle >= 0) close(it->second.handle);
    server.connections.erase(it);
}

// The connection is ended from under ZeroMQ through the handle, which reaches the socket the
// accept event named whatever its number now holds; ZeroMQ then closes it as a peer's hang-up.
void drop_connection(RpcServer &server, int fd, const char *why, Logger_t *logger) {
    auto it = server.connections.find(fd);
    if (it == server.connections.end()) return;
    const bool reached = it->second.handle >= 0 && shutdown(it->second.handle, SHUT_RDWR) == 0;
    forget_connection(server, fd);
    if (reached && dropped_lines.allow(logger))
        klog_generic(logger, KLOG_LEVEL_WARN, "[RPC] Dropped a JSON-RPC connection (%s)", why);
}

// Beyond the bound, the connections idle longest are dropped.
void drop_beyond_bound(RpcServer &server, Logger_t *logger) {
    while (server.connections.size() > static_cast<size_t>(server.limits.max_connections)) {
        auto oldest = server.connections.begin();
        for (auto it = server.connections.begin(); it != server.connections.end(); ++it)
            if (it->second.activity.order < oldest->second.activity.order) oldest = it;
        drop_connection(server, oldest->first, "too many connections", logger);
    }
}

// Takes every queued connection event, then holds the connections to their bound.
void take_monitor_events(RpcServer &server, Logger_t *logger) {
    if (server.monitor == nullptr) return;
    for (;;) {
        zmq_msg_t head;
        zmq_msg_init(&head);
        if (receive(&head, server.monitor, ZMQ_DONTWAIT) == -1) {
            zmq_msg_close(&head);
            break;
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
            forget_connection(server, fd);
            server.connections[fd] = RpcConnection{
                fcntl(fd, F_DUPFD_CLOEXEC, 0), Activity{get_timestamp(), ++server.activity_count}};
        } else if (ev.event == ZMQ_EVENT_DISCONNECTED || ev.event == ZMQ_EVENT_CLOSED) {
            forget_connection(server, fd);
        }
    }
    drop_beyond_bound(server, logger);
}

void drop_idle_connections(RpcServer &server, Logger_t *logger) {
    const uint32_t now = get_timestamp();
    std::vector<int> idle;
    for (const auto &c : server.connections)
        if (now - c.second.activity.last_ms >= static_cast<uint32_t>(server.limits.idle_ms))
            idle.push_back(c.first);
    for (int fd : idle)
        drop_connection(server, fd, "idle", logger);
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
        return server.release();
    } catch (...) {
        return nullptr;
    }
}

namespace {

int serve(RpcServer *server, const RpcMethods &methods) {
    Message message;
    uint32_t last_sweep = get_timestamp();
    while (methods.serving(methods.user) != 0) {
        zmq_pollitem_t items[] = {{server->socket, 0, ZMQ_POLLIN, 0},
                                  {server->monitor, 0, ZMQ_POLLIN, 0}};
        const int ready = zmq_poll(items, 2, kSweepMs);
        if (ready == -1) {
            if (zmq_errno() == EINTR) continue;
            return 1;
        }
        take_monitor_events(*server, methods.logger);
        if (get_timestamp() - last_sweep >= static_cast<uint32_t>(kSweepMs)) {
            drop_idle_connections(*server, methods.logger);
            last_sweep = get_timestamp();
        }
        if (!(items[0].revents & ZMQ_POLLIN)) continue;
        if (!receive_message(server->socket, &message)) return 1;
        auto known = server->connections.find(message.source_fd);
        if (known != server->connections.end())
            known->second.activity = Activity{get_timestamp(), ++server->activity_count};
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
    for (const auto &c : server->connections)
        if (c.second.handle >= 0) close(c.second.handle);
}

int rpc_raise_descriptor_limit(void) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur == limit.rlim_max) return 0;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : -1;
}
