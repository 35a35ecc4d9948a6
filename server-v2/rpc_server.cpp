#include "rpc_server.h"

#include <errno.h>
#include <jansson.h>
#include <stdlib.h>
#include <zmq.h>

#include <string>

#include "rpc_methods.h"
#include "zmq-utils.h"

namespace {

// Long enough for the last reply ("program_exit") to leave before the socket closes.
constexpr int kCloseLingerMs = 500;

struct Frame {
    std::string bytes;
    bool extra_frames = false;
};

// A blocking receive that a signal does not end.
int receive_frame(zmq_msg_t *msg, void *socket) {
    int rc;
    do {
        rc = zmq_msg_recv(msg, socket, 0);
    } while (rc == -1 && zmq_errno() == EINTR);
    return rc;
}

// One whole request: its first frame, with any further frames of the message read and dropped
// (a REP socket answers only once the whole request has been read). False when the receive
// fails (the context is ending).
bool receive_request(void *socket, Frame *frame) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (receive_frame(&msg, socket) == -1) {
        zmq_msg_close(&msg);
        return false;
    }
    frame->bytes.assign(static_cast<const char *>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    frame->extra_frames = false;
    while (zmq_msg_more(&msg)) {
        frame->extra_frames = true;
        if (receive_frame(&msg, socket) == -1) {
            zmq_msg_close(&msg);
            return false;
        }
    }
    zmq_msg_close(&msg);
    return true;
}

void serve(DaemonState &state, void *rpc_server) {
    Frame frame;
    while (state.server_running.load() != 0) {
        if (!receive_request(rpc_server, &frame)) break;
        RpcOutcome outcome;
        try {
            outcome =
                handle_rpc_frame(state, frame.bytes.data(), frame.bytes.size(), frame.extra_frames);
        } catch (...) {
            outcome.reply =
                R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid request"}, )"
                R"("id": null})";
        }
        // A failed send is not reported; the next receive goes on.
        zmq_send_string(rpc_server, outcome.reply.c_str());
        // Raised only once the reply is queued, so that the shutdown cannot end the context
        // before it.
        if (outcome.exit_requested) state.server_running.store(0);
    }
}

}  // namespace

int handle_rpc_requests(DaemonState &state, void *rpc_server) {
    // Every text json_dumps answers, here and in the notifications, is released with free().
    json_set_alloc_funcs(malloc, free);
    try {
        serve(state, rpc_server);
    } catch (...) {
        // Out of memory for a request: a daemon that can no longer answer stops. The socket
        // must still be closed for the shutdown to complete.
        state.server_running.store(0);
    }
    const int linger = kCloseLingerMs;
    zmq_setsockopt(rpc_server, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(rpc_server);
    return 0;
}
