#include "rpc-server.h"

#include <stdlib.h>
#include <string.h>
#include <zmq.h>

#include <string>

#include "kelvane_jsonrpc.h"
#include "zmq-utils.h"

namespace kelvane {

json_t *rpc_reply_to(const char *text, RpcServerArgs *args) {
    rpc_request_t request{};
    json_t *reply = nullptr;
    if (parse_jsonrpc_request(text, args->logger, &request) != 0) {
        reply = rpc_invalid_request_message();
    } else {
        if (strcmp(request.method, "get_state") == 0) {
            reply = args->get_state ? args->get_state() : nullptr;
            if (!reply) reply = json_object();
        } else if (strcmp(request.method, "program_exit") == 0) {
            args->running->store(0);
            reply = rpc_ok_message();
        } else {
            klog_generic(args->logger, KLOG_LEVEL_DEBUG, "[RPC] Method not found");
            reply = rpc_invalid_request_message();
        }
        json_decref(request.params);
    }
    json_t *id = json_object_get(reply, "id");
    if (!id || json_is_null(id) || (json_is_integer(id) && json_integer_value(id) == 0))
        json_object_set_new(reply, "id", json_integer(request.id));
    return reply;
}

void handle_rpc_requests(void *user) {
    auto *args = static_cast<RpcServerArgs *>(user);
    void *socket = zmq_socket(args->zmq_context, ZMQ_REP);
    const std::string endpoint = "tcp://*:" + std::to_string(kRpcPort);
    if (!socket || zmq_bind(socket, endpoint.c_str()) != 0) {
        klog_generic(args->logger, KLOG_LEVEL_ERROR,
                     "[STA] Couldn't create RPC server. Make sure port %d is open", kRpcPort);
    }
    if (socket) {
        const int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
        klog_generic(args->logger, KLOG_LEVEL_DEBUG,
                     "[STA] Waiting for JSON RPC commands on [port: %d]", kRpcPort);
    }
    while (socket && args->running->load()) {
        char *text = zmq_recv_string(socket);
        if (!text) break;  // the context was destroyed
        try {
            json_t *reply = rpc_reply_to(text, args);
            char *out = json_dumps(reply, JSON_ENCODE_ANY);
            // A reply socket must answer before it can receive again.
            zmq_send_string(socket, out ? out : "{}");
            free(out);
            json_decref(reply);
        } catch (...) {
            zmq_send_string(socket, "{}");
        }
        free(text);
    }
    if (socket) zmq_close(socket);
    klog_generic(args->logger, KLOG_LEVEL_DEBUG, "[STA] Finished the RPC thread loop");
}

}  // namespace kelvane
