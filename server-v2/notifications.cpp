/*
 * Turns the library's state callbacks into JSON-RPC notifications on the publish socket, and
 * mirrors the streaming state that the RPC methods and the shutdown wait on. Each callback builds
 * a notification and hands it to the shared publisher. The publisher's lock orders each send
 * against attach and close, so no send uses a closed socket. streaming_state_changed also clears
 * the pending start-up flag on any state, and the pending cleanup flag on RESET.
 */
#include <stdlib.h>
#include <zmq.h>

#include "daemon-state.h"
#include "kelvane_jsonrpc.h"
#include "zmq-utils.h"

// Shared by the main thread, the JSON-RPC thread and the library's callback threads.
DaemonState daemon_state;

const char *receiver_state_text(int state) {
    switch (state) {
        case CLIENT_STATE_CONNECTING:
            return "RECEIVER_STATE_CONNECTING";
        case CLIENT_STATE_CONNECTED:
            return "RECEIVER_STATE_CONNECTED";
        case CLIENT_STATE_HANDSHAKING:
            return "RECEIVER_STATE_HANDSHAKING";
        case CLIENT_STATE_READY:
            return "RECEIVER_STATE_READY";
        case CLIENT_STATE_DISCONNECTING:
            return "RECEIVER_STATE_DISCONNECTING";
        case CLIENT_STATE_DISCONNECTED:
            return "RECEIVER_STATE_DISCONNECTED";
        default:
            return "unknown";
    }
}

const char *streaming_state_text(int state) {
    switch (state) {
        case STREAMING_STATE_RESET:
            return "STREAMING_STATE_RESET";
        case STREAMING_STATE_INIT:
            return "STREAMING_STATE_INIT";
        case STREAMING_STATE_STREAMING:
            return "STREAMING_STATE_STREAMING";
        default:
            return "unknown";
    }
}

void NotificationPublisher::attach(void *socket) {
    kv::ScopedLock guard(lock_);
    socket_ = socket;
}

// Takes ownership of n and releases it on every path; it answers 1 without sending while the
// daemon is stopping or no socket is attached.
int NotificationPublisher::send(json_t *n, const std::atomic<int> &running, Logger_t *logger) {
    kv::ScopedLock guard(lock_);
    if (running.load() == 0 || socket_ == nullptr) {
        json_decref(n);
        return 1;
    }
    char *text = json_dumps(n, JSON_ENCODE_ANY);
    json_decref(n);
    if (text == nullptr) return 1;
    klog_generic(logger, KLOG_LEVEL_DEBUG, "[RPC] Sending JSONRPC [notification: %s]", text);
    // A PUB socket drops what no subscriber takes; failed sends are not reported.
    zmq_sendm_string(socket_, "notification");
    zmq_send_string(socket_, text);
    free(text);
    return 0;
}

void NotificationPublisher::close() {
    kv::ScopedLock guard(lock_);
    // A second close, or one before attach, does nothing.
    if (socket_ == nullptr) return;
    // Zero linger drops queued notifications at once, so the shutdown's zmq_ctx_term does not wait
    // on them.
    const int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(socket_);
    socket_ = nullptr;
}

int send_jsonrpc_notification(json_t *notification) {
    return daemon_state.notification_publisher.send(notification, daemon_state.server_running,
                                                    daemon_state.logger);
}

int receiver_state_changed(char *receiver_ip, ClientConnectionState_t state, const char *reason) {
    try {
        // Null texts from the library go out as empty strings.
        send_jsonrpc_notification(rpc_receiver_state_notification(
            receiver_ip ? receiver_ip : "", receiver_state_text(state), reason ? reason : ""));
    } catch (...) {
        // Called from the library's C threads: nothing may escape.
    }
    return 0;
}

int streaming_state_changed(StreamingState_t state) {
    // Mirrored always, also while stopping: the shutdown waits on it.
    daemon_state.streaming_state.store(state);
    // Any reported state, success or not, ends a start-up under way; init(), clean() and the
    // shutdown wait on this flag.
    daemon_state.init_pending.store(0);
    // Only RESET ends a cleanup; a clean() that timed out leaves the flag set, and init() waits
    // until this clears it.
    if (state == STREAMING_STATE_RESET) daemon_state.clean_pending.store(0);
    try {
        send_jsonrpc_notification(
            rpc_streaming_state_notification(streaming_state_text(state), "ok"));
    } catch (...) {
    }
    return 0;
}
