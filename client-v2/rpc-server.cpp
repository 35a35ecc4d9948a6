/*
 * Runs the receiver's JSON-RPC loop. It opens a reply server on every interface at kRpcPort and
 * serves it with a dispatch for the two known methods and a keep-going test on the shared run
 * flag, then closes it when serving ends. Both hooks reach RpcServerArgs through the user pointer.
 */
#include "rpc-server.h"

#include <string.h>

#include <string>

#include "jsonrpc-server.h"
#include "kelvane_jsonrpc.h"

namespace kelvane {

namespace {

json_t *dispatch(void *user, const rpc_request_t *request, int *stop) {
    auto *args = static_cast<RpcServerArgs *>(user);
    if (strcmp(request->method, "get_state") == 0) {
        json_t *state = args->get_state ? args->get_state() : nullptr;
        // A missing state hook or a null state is answered with an empty object.
        return state ? state : json_object();
    }
    if (strcmp(request->method, "program_exit") == 0) {
        // Clearing the shared flag also ends the other loops that read it, and *stop ends serving
        // once this reply is out.
        args->running->store(0);
        *stop = 1;
        return rpc_ok_message();
    }
    return rpc_method_not_found(args->logger);
}

int serving(void *user) {
    return static_cast<RpcServerArgs *>(user)->running->load();
}

}  // namespace

void handle_rpc_requests(void *user) {
    auto *args = static_cast<RpcServerArgs *>(user);
    const std::string endpoint = "tcp://*:" + std::to_string(kRpcPort);
    RpcServer *server = rpc_server_open(args->zmq_context, endpoint.c_str(), kRpcDefaultLimits);
    if (!server) {
        klog_generic(args->logger, KLOG_LEVEL_ERROR,
                     "[STA] Couldn't create RPC server. Make sure port %d is open", kRpcPort);
        // Without a server the thread ends at once, and the daemon runs on without RPC.
        return;
    }
    klog_generic(args->logger, KLOG_LEVEL_DEBUG,
                 "[STA] Waiting for JSON RPC commands on [port: %d]", kRpcPort);
    // An invalid request is answered with the id read from it, 0 if none.
    const RpcMethods methods{dispatch, args, serving, RPC_INVALID_ID_AS_READ, args->logger};
    rpc_server_serve(server, methods);
    rpc_server_close(server);
    klog_generic(args->logger, KLOG_LEVEL_DEBUG, "[STA] Finished the RPC thread loop");
}

}  // namespace kelvane
