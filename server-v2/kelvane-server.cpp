// The streamer daemon: runs the streaming server library for a desktop application, which drives
// it over JSON-RPC on a loopback reply socket and hears its state changes on a loopback publish
// socket.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "daemon-state.h"
#include "kvpulse.h"
#include "rpc-server.h"
#include "ssdp_uuid.h"
#include "utils/log.h"
#include "utils/stop_signals.h"
#include "utils/time.h"
#include "utils/version.h"

namespace {

constexpr int kRpcPort = 8004;
constexpr int kNotificationPort = 8005;
constexpr const char *kEndpointFormat = "tcp://127.0.0.1:%d";
constexpr int kLogUploadPeriodS = 900;
constexpr int kRunPollMs = 10;
constexpr int kStatePollMs = 5;
// Bounds of the shutdown's waits on the library, so that a stop always ends.
constexpr int kInitOutcomeWaitMs = 30000;
constexpr int kResetWaitMs = 30000;

// Set by the signal handler, which may do nothing else; the main thread logs and stops.
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

Logger_t *logger = nullptr;
LogUploader_t *log_uploader = nullptr;

void int_handler(int) {
    caught_signal.store(1);
}

void init_logging() {
    char uuid[KELVANE_UUID_BUFFER_SIZE] = {0};
    int len = 0;
    const int loaded = kelvane_load_or_create_uuid(uuid, &len);
    klog_init(uuid);
    logger = klog_logger_create("kelvane-server");
    daemon_state.logger = logger;
    if (loaded == 2)
        klog_generic(logger, KLOG_LEVEL_ERROR, "[STA] Failed to save the UUID to a file!");
    log_uploader = klog_uploader_create();
    if (log_uploader) klog_uploader_schedule(log_uploader, kLogUploadPeriodS);
}

// The console's Ctrl-C and close become SIGINT, SIGTERM and SIGHUP. They stay blocked in every
// thread and the main thread takes them (utils/stop_signals.h). The handler only serves should
// some thread unblock them.
sigset_t init_sighandlers() {
    const sigset_t stop_signals = kv::block_stop_signals({SIGINT, SIGTERM, SIGHUP});
    struct sigaction sa {};
    sa.sa_handler = int_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stop_signals;
}

void *bind_socket(void *ctx, int type, int port, int linger) {
    void *socket = zmq_socket(ctx, type);
    if (!socket) return nullptr;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, kEndpointFormat, port);
    if (zmq_bind(socket, endpoint) != 0) {
        zmq_close(socket);
        return nullptr;
    }
    return socket;
}

RpcServer *init_rpc(void *ctx) {
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, kEndpointFormat, kRpcPort);
    RpcServer *server = rpc_server_open(ctx, endpoint, kRpcDefaultLimits);
    if (!server) {
        klog_generic(logger, KLOG_LEVEL_ERROR,
                     "[-] Couldn't create RPC server. Make sure port %d is open", kRpcPort);
        return nullptr;
    }
    klog_generic(logger, KLOG_LEVEL_INFO, "[STA] Waiting for JSON RPC commands on [port: %d]",
                 kRpcPort);
    return server;
}

int init_notification_publisher(void *ctx) {
    void *socket = bind_socket(ctx, ZMQ_PUB, kNotificationPort, 0);
    if (!socket) {
        klog_generic(logger, KLOG_LEVEL_ERROR,
                     "[-] Couldn't start notification publisher. Make sure port %d is open",
                     kNotificationPort);
        return 1;
    }
    daemon_state.notification_publisher.attach(socket);
    klog_generic(logger, KLOG_LEVEL_INFO, "[STA] Ready to publish notifications on [port: %d]",
                 kNotificationPort);
    return 0;
}

void finish_logging() {
    klog_uploader_close(log_uploader);
    log_uploader = nullptr;
    daemon_state.logger = nullptr;
    klog_logger_close(logger);
    logger = nullptr;
    klog_finish();
}

// What a failed start-up leaves: sockets closed with the context, logging finished.
int failed_start(void *ctx, RpcServer *rpc_server) {
    rpc_server_close(rpc_server);
    daemon_state.notification_publisher.close();
    while (zmq_ctx_term(ctx) != 0 && zmq_errno() == EINTR) {
    }
    finish_logging();
    return 1;
}

int run() {
    daemon_state.streamer_callbacks = {receiver_state_changed, streaming_state_changed};

    // Blocked before the first thread starts (the context starts ZeroMQ's).
    const sigset_t stop_signals = init_sighandlers();
    void *zmq_context = zmq_ctx_new();
    if (!zmq_context) return 1;
    init_logging();
    // A streamer killed while it streamed sound left the user's speakers muted and rerouted:
    // put back before anything captures again, whatever this start is asked to stream.
    kvp::RepairEarlierRun(logger);

    // Each JSON-RPC connection holds a descriptor; the daemon takes what the system allows.
    if (rpc_raise_descriptor_limit() != 0)
        klog_generic(logger, KLOG_LEVEL_WARN, "[STA] Couldn't raise the descriptor limit");
    RpcServer *rpc_server = init_rpc(zmq_context);
    if (!rpc_server) return failed_start(zmq_context, nullptr);
    if (init_notification_publisher(zmq_context) != 0) return failed_start(zmq_context, rpc_server);
    klog_generic(logger, KLOG_LEVEL_INFO, "[STA] kelvane-server [version: %s]",
                 KELVANE_SOFTWARE_VERSION);

    std::thread rpc_server_thread;
    try {
        rpc_server_thread =
            std::thread([rpc_server] { handle_rpc_requests(daemon_state, rpc_server); });
    } catch (const std::system_error &) {
        return failed_start(zmq_context, rpc_server);
    }

    while (daemon_state.server_running.load() != 0) {
        if (kv::take_stop_signal(stop_signals, kRunPollMs) != 0 || caught_signal.load() != 0) {
            klog_generic(logger, KLOG_LEVEL_INFO, "[STA] Caught Ctrl-C");
            daemon_state.server_running.store(0);
            break;
        }
    }
    // A second signal during the shutdown changes nothing: it stays blocked.

    daemon_state.notification_publisher.close();
    // Ends the JSON-RPC thread's receive; completes once that thread has closed its socket. A
    // signal may interrupt it; it is then taken up again.
    while (zmq_ctx_term(zmq_context) != 0 && zmq_errno() == EINTR) {
    }

    // The cleanup is asked first, so that a start-up waiting for the desktop gives up at once;
    // it is queued behind a start-up posted by a late "init". Until that start-up reports, the
    // state mirrored here still says RESET: its outcome is awaited before the state is trusted,
    // so that the library is not ended under it.
    kelvane_server_cleanup();
    bool ended = wait_until([] { return daemon_state.init_pending.load() == 0; }, kStatePollMs,
                            kInitOutcomeWaitMs);
    if (!ended) {
        klog_generic(logger, KLOG_LEVEL_ERROR, "[STA] The library did not report its start-up");
    } else if (!wait_until(
                   [] { return daemon_state.streaming_state.load() == STREAMING_STATE_RESET; },
                   kStatePollMs, kResetWaitMs)) {
        klog_generic(logger, KLOG_LEVEL_ERROR, "[STA] The library did not reach RESET");
        ended = false;
    }
    rpc_server_thread.join();
    if (!ended) {
        // A start-up or cleanup that has not ended holds the library's locks, which its end
        // would wait on for good: the process ends without it, and without running the
        // process's exit handlers under the library's threads.
        klog_generic(logger, KLOG_LEVEL_ERROR, "[STA] Ending without ending the library");
        finish_logging();
        fflush(nullptr);
        std::_Exit(1);
    }
    kelvane_server_destroy();
    finish_logging();
    return 0;
}

}  // namespace

int main(int, char **) {
    try {
        return run();
    } catch (...) {
        return 1;
    }
}
