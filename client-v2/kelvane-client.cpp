// The receiver daemon: announces the receiver on the local network, follows its name in the
// settings file, tells the splash browser what to show, answers JSON-RPC on port 8006, and runs
// the streaming client library, listening for a streamer (-L) or connecting to one.
//   kelvane-client [-L] [-n] <ip / hostname>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "device-name.h"
#include "kelvane.h"
#include "libkelvane-client.h"
#include "jsonrpc-server.h"
#include "rpc-server.h"
#include "splash.h"
#include "ssdp-thread.h"
#include "ssdp_uuid.h"
#include "utils/log.h"
#include "utils/mutex.h"
#include "utils/stop_signals.h"
#include "utils/threading.h"
#include "utils/time.h"

namespace {

constexpr const char *kVersion = "v1.0.7-u2";
constexpr int kStreamerPort = 8001;
constexpr int kLogUploadPeriodSeconds = 600;
constexpr int kShutdownWaitMs = 5000;

std::atomic<int> receiver_running{1};
// Set when a stop signal came: taken by the main thread, or caught by the handler.
std::atomic<int> interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler sets it");
// SIGINT and SIGTERM, blocked in every thread; the main thread takes them while it waits.
sigset_t stop_signals;
std::atomic<int> curr_streaming_state{STREAMING_STATE_RESET};
std::atomic<int> curr_clientconn_state{CLIENT_STATE_DISCONNECTED};
// RESET reports of the library: its machine starts in RESET, and comes back to it when its
// start-up failed (or after the cleanup).
std::atomic<int> resets_reported{0};

kv::Mutex client_lock;
// At most 19 characters of the peer's address text.
char client_ip[20] KV_GUARDED_BY(client_lock) = {0};
int client_port KV_GUARDED_BY(client_lock) = 0;

Logger_t *logger = nullptr;
kelvane::SplashPublisher splash;
kelvane::DeviceName device_name;

int client_connection_state_cb(char *ip, int port, ClientConnectionState_t state) {
    klog_generic(logger, KLOG_LEVEL_INFO,
                 "[STA] Client [IP: %s][Port: %d] changed state to [State: %d]", ip ? ip : "", port,
                 static_cast<int>(state));
    {
        kv::ScopedLock guard(client_lock);
        snprintf(client_ip, sizeof(client_ip), "%s", ip ? ip : "");
        client_port = port;
    }
    curr_clientconn_state = state;
    if (state == CLIENT_STATE_READY) splash.hide();
    if (state == CLIENT_STATE_DISCONNECTED) splash.show();
    return 0;
}

int streaming_state_cb(StreamingState_t state) {
    klog_generic(logger, KLOG_LEVEL_INFO, "[STA] Streaming state changed [State: %d]",
                 static_cast<int>(state));
    if (state == STREAMING_STATE_RESET) resets_reported++;
    curr_streaming_state = state;
    return 0;
}

int protocol_mismatch(int streamer_major, int streamer_minor, int client_major, int client_minor,
                      char *ip) {
    klog_generic(
        logger, KLOG_LEVEL_INFO,
        "[NOT] Protocol mismatch [Streamer version: %d.%d][Client version: %d.%d][Streamer IP: %s]",
        streamer_major, streamer_minor, client_major, client_minor, ip ? ip : "");
    return 0;
}

Callback_t callbacks = {client_connection_state_cb, streaming_state_cb, protocol_mismatch};

// The default action back for both, so that a second signal ends the process at once.
void restore_default_stop() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
}

void take_interrupt() {
    interrupted.store(1);
    receiver_running.store(0);
    restore_default_stop();
}

// Once the signals are no longer blocked (the shutdown), or should a thread unblock them. Only
// what is safe in a signal handler; main logs the interrupt.
void intHandler(int) {
    take_interrupt();
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = intHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

json_t *library_state() {
    return kelvane_client_json_dump_state();
}

// Waits in steps of step_ms while running and not done; no limit. A stop signal ends the step
// at once and the wait with it.
template <typename Done>
void wait_running(int step_ms, Done done) {
    while (receiver_running.load() && !done())
        if (kv::take_stop_signal(stop_signals, step_ms) != 0) take_interrupt();
}

// Waits in steps of step_ms until done, at most kShutdownWaitMs; a time-out is logged. False
// when it timed out.
template <typename Done>
bool wait_bounded(int step_ms, Done done, const char *what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShutdownWaitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            klog_generic(logger, KLOG_LEVEL_ERROR, "[STA] Gave up waiting for %s after %d ms", what,
                         kShutdownWaitMs);
            return false;
        }
        sleep_ms(step_ms);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // Before the first thread starts (the log uploader's), so that every thread inherits it.
    stop_signals = kv::block_stop_signals({SIGINT, SIGTERM});

    // Start-up, in order.
    // The one identity of the process: the log lines, the announcements and the library's.
    char uuid[KELVANE_UUID_BUFFER_SIZE] = {0};
    int uuid_len = 0;
    const int uuid_made = kelvane_load_or_create_uuid(uuid, &uuid_len);
    void *zmq_context = zmq_ctx_new();
    klog_init(uuid);
    logger = klog_logger_create("kelvane-client");
    if (uuid_made != 0)
        klog_generic(logger, KLOG_LEVEL_ERROR, "[DSC] Could not find saved UUID. [UUID: %s]", uuid);
    if (uuid_made == 2)
        klog_generic(logger, KLOG_LEVEL_ERROR, "[DSC] Failed to save the UUID to a file.");
    LogUploader_t *uploader = klog_uploader_create();
    if (uploader) klog_uploader_schedule(uploader, kLogUploadPeriodSeconds);

    auto end_logging = [&] {
        if (uploader) klog_uploader_close(uploader);  // before logging ends: it reads the logs
        klog_logger_close(logger);
        logger = nullptr;
        klog_finish();
    };
    if (argc < 2) {
        klog_generic(logger, KLOG_LEVEL_ERROR, "[-] Usage: %s [-L] [-n] <ip / hostname>", argv[0]);
        end_logging();
        zmq_ctx_term(zmq_context);
        return 0;
    }
    klog_generic(logger, KLOG_LEVEL_INFO, "[-] [Version: %s]", kVersion);
    install_signal_handlers();
    splash.init(zmq_context, logger);

    // Each JSON-RPC connection holds a descriptor; the daemon takes what the system allows.
    if (rpc_raise_descriptor_limit() != 0)
        klog_generic(logger, KLOG_LEVEL_WARN, "[STA] Couldn't raise the descriptor limit");
    kelvane::RpcServerArgs rpc_args{zmq_context, &receiver_running, logger, library_state};
    Thread_t rpc_server_thread{};
    if (threading_create_thread(&rpc_server_thread, kelvane::handle_rpc_requests, &rpc_args) != 0) {
        klog_generic(logger, KLOG_LEVEL_ERROR, "[STA] Couldn't start the RPC thread");
        return 1;
    }

    kelvane::NameFromSettings names(&device_name, logger);
    names.start(kelvane::settings_file_path());
    klog_generic(logger, KLOG_LEVEL_DEBUG, "[-] [Name: %s]", device_name.get().c_str());

    kelvane::SsdpThreadArgs ssdp_args{&receiver_running, &device_name, logger,
                                      KELVANE_SSDP_LOCATION, uuid};
    Thread_t ssdp_thread{};

    curr_streaming_state = STREAMING_STATE_RESET;
    curr_clientconn_state = CLIENT_STATE_DISCONNECTED;
    splash.show();
    kelvane_client_init(&callbacks, nullptr);
    // A second RESET before INIT is the library's failed start-up (its network port taken, its
    // video plug-ins missing): the receiver cannot receive, so it ends rather than run on.
    wait_running(10, [] {
        return curr_streaming_state.load() == STREAMING_STATE_INIT || resets_reported.load() >= 2;
    });
    int status = 0;
    if (receiver_running.load() && curr_streaming_state.load() != STREAMING_STATE_INIT) {
        klog_generic(logger, KLOG_LEVEL_FATAL,
                     "[STA] The streaming library could not start: the receiver cannot receive. "
                     "Exiting.");
        status = 1;
        receiver_running = 0;
    }

    // Announced only once the library can receive: nobody is sent to a receiver that cannot.
    if (status == 0) threading_create_thread(&ssdp_thread, kelvane::ssdp_main_thread, &ssdp_args);

    const std::string mode(argv[1], strnlen(argv[1], 2));
    if (status != 0) {
        // Straight to the shutdown.
    } else if (mode == "-L") {
        klog_generic(logger, KLOG_LEVEL_DEBUG,
                     "[STA] Listening for incoming connections from server.");
        wait_running(100, [] { return false; });
    } else if (mode == "-n") {
        // Ends at once, but still through the ordered shutdown, so that no thread outlives the
        // logger.
        klog_generic(logger, KLOG_LEVEL_DEBUG, "[-] Trying to connect. [Local: %s]",
                     argc > 2 ? argv[2] : "");
        receiver_running = 0;
    } else {
        // The library keeps the address pointer; argv lives as long as the process.
        if (kelvane_client_connect(argv[1], kStreamerPort) < 0) {
            klog_generic(logger, KLOG_LEVEL_ERROR, "[-] Failed to connect!");
            return 1;
        }
        wait_running(10, [] { return curr_clientconn_state.load() == CLIENT_STATE_CONNECTED; });
        wait_running(100, [] { return false; });
    }
    if (interrupted.load()) klog_generic(logger, KLOG_LEVEL_DEBUG, "[STA] Interrupt caught.");
    // The shutdown no longer waits for a signal: one that comes now (or came since the first)
    // goes to the handler, or ends the process once the first was taken.
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

    // Shutdown, in order; each wait on the library is bounded.
    // Any state of an established connection counts, the handshake included: the library's
    // cleanup is ignored while it streams, so a streamer not disconnected here would learn of
    // the end only from its peer time-out.
    const int conn = curr_clientconn_state.load();
    bool disconnected = true;
    if (conn == CLIENT_STATE_CONNECTED || conn == CLIENT_STATE_HANDSHAKING ||
        conn == CLIENT_STATE_READY) {
        static char peer_ip[20];  // the library keeps the pointer until it handled the message
        int peer_port;
        {
            kv::ScopedLock guard(client_lock);
            memcpy(peer_ip, client_ip, sizeof(peer_ip));
            peer_port = client_port;
        }
        kelvane_client_disconnect(peer_ip, static_cast<int16_t>(peer_port));
        // The library ends the stream within a second or two even when the streamer never
        // acknowledges; this bound is only a backstop.
        disconnected = wait_bounded(
            10, [] { return curr_clientconn_state.load() == CLIENT_STATE_DISCONNECTED; },
            "the disconnect");
    }
    // A cleanup is ignored while a stream goes on; the library's destroy then takes the
    // pipelines down itself.
    if (disconnected) {
        kelvane_client_cleanup();
        wait_bounded(
            5, [] { return curr_streaming_state.load() == STREAMING_STATE_RESET; },
            "the library's cleanup");
    }
    kelvane_client_destroy();
    threading_cleanup_thread(&ssdp_thread);
    splash.close();
    zmq_ctx_shutdown(zmq_context);  // ends the receive the JSON-RPC thread waits in
    threading_cleanup_thread(&rpc_server_thread);
    zmq_ctx_term(zmq_context);
    names.stop();
    end_logging();
    return status;
}
