// Binds a ZeroMQ pull socket (by default where the receiver sends its splash messages) and prints
// every message it receives as one line, until interrupted.
//   kelvane-splash-listener [endpoint]
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <zmq.h>

#include <string>

#include "end_signals.h"

namespace {}  // namespace

int main(int argc, char **argv) {
    const char *endpoint = argc > 1 ? argv[1] : "ipc:///tmp/kelvane-browser";
    tool_support::catch_end_signals();

    void *context = zmq_ctx_new();
    void *socket = context ? zmq_socket(context, ZMQ_PULL) : nullptr;
    if (!socket || zmq_bind(socket, endpoint) != 0) {
        fprintf(stderr, "cannot listen on %s: %s\n", endpoint, zmq_strerror(zmq_errno()));
        if (socket) zmq_close(socket);
        if (context) zmq_ctx_term(context);
        return 1;
    }
    // A short receive time-out lets a signal end the loop.
    const int timeout_ms = 100;
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
    printf("listening on %s\n", endpoint);
    fflush(stdout);

    while (!tool_support::end_requested) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        if (zmq_msg_recv(&msg, socket, 0) >= 0) {
            // Control characters are shown as '?', so that one message stays one line.
            std::string text(static_cast<const char *>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
            for (char &c : text)
                if (static_cast<unsigned char>(c) < 0x20) c = '?';
            printf("%s\n", text.c_str());
            fflush(stdout);
        }
        zmq_msg_close(&msg);
    }
    zmq_close(socket);
    zmq_ctx_term(context);
    return 0;
}
