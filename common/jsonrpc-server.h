// The JSON-RPC serving loop both daemons run on their reply socket: receive one message, parse
// it, hand a valid request to the daemon's own method table and send the completed reply. The
// socket refuses messages beyond a size cap, keeps a bounded number of connections and drops
// idle ones; the lines a sender can cause are budgeted.
#ifndef KELVANE_JSONRPC_SERVER_H
#define KELVANE_JSONRPC_SERVER_H

#include <jansson.h>
#include <stddef.h>

#include <string>

#include "kelvane_jsonrpc.h"
#include "utils/log.h"

// What a request that is not valid JSON-RPC is answered with as its "id".
enum RpcInvalidId {
    RPC_INVALID_ID_NULL,     // null
    RPC_INVALID_ID_AS_READ,  // the integer id read before the request was found invalid, else 0
};

// A daemon's methods. Borrowed by the loop; must outlive it.
struct RpcMethods {
    // The reply to a valid request: a new object the loop releases (NULL counts as an invalid
    // request). *stop set: the loop ends once this reply is out. Must not throw.
    json_t *(*dispatch)(void *user, const rpc_request_t *request, int *stop);
    void *user;
    // 0: the loop ends before its next receive.
    int (*serving)(void *user);
    RpcInvalidId invalid_id;
    Logger_t *logger;  // may be NULL
};

struct RpcLimits {
    size_t max_message_bytes;  // larger messages are refused by the socket (connection dropped)
    int max_connections;       // beyond it the connection idle longest is dropped
    int idle_ms;               // a connection that sends nothing for this long is dropped
};

// Requests are a few hundred bytes; a manager or desktop application holds one connection.
constexpr RpcLimits kRpcDefaultLimits = {64 * 1024, 64, 60000};

struct RpcServer;

// A reply socket bound to endpoint with limits applied, or NULL (nothing is left open). The
// caller owns the server; rpc_server_close releases it.
RpcServer *rpc_server_open(void *zmq_context, const char *endpoint, const RpcLimits &limits);

// Serves until methods.serving answers 0, a dispatch asks to stop, or the socket's context is
// ended. Answers 0 after a stop, 1 when the context ended or a receive failed.
int rpc_server_serve(RpcServer *server, const RpcMethods &methods);

// Closes the socket, leaving a reply already sent time to go out. NULL is ignored.
void rpc_server_close(RpcServer *server);

// The reply text to one received message: data/size are its first frame, multi_frame tells that
// more frames came with it (such a message is one invalid request). *stop as in dispatch.
std::string rpc_answer_message(const RpcMethods &methods, const char *data, size_t size,
                               bool multi_frame, int *stop);

// Raises this process's soft limit of open descriptors to its hard limit. 0 done, -1 failed.
int rpc_raise_descriptor_limit(void);

#endif
