/*
 * Sends and receives C strings as single ZeroMQ frames, retrying calls that a signal interrupted.
 * A send copies the text, without its NUL, into a new message. A receive copies the frame into a
 * malloc'd buffer and adds the NUL.
 */
#include "zmq-utils.h"

#include <zmq.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int send_frame(void *socket, const char *text, int flags) {
    if (text == nullptr) return -1;
    size_t len = std::strlen(text);
    zmq_msg_t msg;
    // Allocates a buffer of len bytes; with len 0 the frame is empty, so the copy is skipped.
    if (zmq_msg_init_size(&msg, len) != 0) return -1;
    if (len > 0) std::memcpy(zmq_msg_data(&msg), text, len);
    int rc;
    do {
        rc = zmq_msg_send(&msg, socket, flags);
    } while (rc == -1 && zmq_errno() == EINTR);
    // After a successful send ZeroMQ owns the message; only after a failure does the caller still
    // have to close it.
    if (rc == -1) {
        zmq_msg_close(&msg);
        return -1;
    }
    return 0;
}

}  // namespace

int zmq_send_string(void *socket, const char *text) {
    return send_frame(socket, text, 0);
}

int zmq_sendm_string(void *socket, const char *text) {
    return send_frame(socket, text, ZMQ_SNDMORE);
}

char *zmq_recv_string(void *socket) {
    zmq_msg_t msg;
    if (zmq_msg_init(&msg) != 0) return nullptr;
    int rc;
    // A signal must not end the caller's receive loop; only a real failure does.
    do {
        rc = zmq_msg_recv(&msg, socket, 0);
    } while (rc == -1 && zmq_errno() == EINTR);
    if (rc == -1) {
        zmq_msg_close(&msg);
        return nullptr;
    }
    size_t len = zmq_msg_size(&msg);
    // One extra byte for the terminator; when malloc fails, null comes back as for a failed
    // receive.
    char *text = static_cast<char *>(std::malloc(len + 1));
    if (text != nullptr) {
        if (len > 0) std::memcpy(text, zmq_msg_data(&msg), len);
        text[len] = '\0';
    }
    zmq_msg_close(&msg);
    return text;
}
