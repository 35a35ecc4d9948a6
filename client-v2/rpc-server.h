// The receiver's JSON-RPC 2.0 server: a ZeroMQ reply socket on tcp port 8006 of every interface,
// answering "get_state" with the client library's state object and "program_exit" by clearing
// the run flag (the thread ends once that reply is out). Nothing else is changed by a request.
#ifndef KELVANE_RPC_SERVER_H
#define KELVANE_RPC_SERVER_H

#include <jansson.h>

#include <atomic>

#include "utils/log.h"

namespace kelvane {

constexpr int kRpcPort = 8006;

// Borrowed by the thread; everything must outlive it.
struct RpcServerArgs {
    void *zmq_context;          // destroying it ends a receive the thread waits in
    std::atomic<int> *running;  // "program_exit" clears it; the loop ends when it is 0
    Logger_t *logger;
    json_t *(*get_state)(void);  // a new object, released by the server
};

// The thread routine (argument: RpcServerArgs*).
void handle_rpc_requests(void *args);

}  // namespace kelvane

#endif
