// The streamer daemon's process state, its two library callbacks and the notifications they
// publish.
#pragma once

#include <jansson.h>

#include <atomic>
#include "utils/mutex.h"

#include "kelvane.h"
#include "libkelvane-server.h"
#include "utils/log.h"
#include "utils/time.h"

// The publish socket of the notifications. One notification's two frames go out under one hold
// of the lock, so frames of two notifications never interleave.
class NotificationPublisher {
  public:
    // Takes the socket (owned from here on; closed by close()).
    void attach(void *socket);
    // Sends n unless sending is stopped or the socket is closed; always releases n. 0 sent,
    // 1 not sent.
    int send(json_t *n, const std::atomic<int> &running, Logger_t *logger);
    // Closes the socket without waiting for what it still holds; nothing is sent afterwards.
    void close();

  private:
    kv::Mutex lock_;                               // held for every send on socket_
    void *socket_ KV_GUARDED_BY(lock_) = nullptr;  // ZeroMQ PUB socket
};

struct DaemonState {
    Logger_t *logger = nullptr;  // "kelvane-server"; owned by main
    std::atomic<int> server_running{1};
    // The last streaming state the library reported.
    std::atomic<int> streaming_state{STREAMING_STATE_RESET};
    // Set when "init" posts a start-up; cleared by the next streaming-state report, so that a
    // shutdown can wait for the start-up's outcome instead of racing it.
    std::atomic<int> init_pending{0};
    // Set when "clean" asks the library to clean up; cleared once the library reports RESET (or
    // "clean" finds it there), so that an "init" waits for a cleanup still under way.
    std::atomic<int> clean_pending{0};
    NotificationPublisher notification_publisher;
    Streamer_Callback_t streamer_callbacks{};
    // The library's start-up call; the fuzz target puts a stand-in here.
    int (*library_init)(int caps, Streamer_Callback_t *callbacks) = kelvane_server_init;
};

// Polls until cond holds, at most limit_ms; false when the time ran out.
template <typename Cond>
bool wait_until(Cond cond, int step_ms, int limit_ms) {
    for (int waited = 0; !cond(); waited += step_ms) {
        if (waited >= limit_ms) return false;
        sleep_ms(step_ms);
    }
    return true;
}

// The one instance of the process.
extern DaemonState daemon_state;

const char *receiver_state_text(int state);
const char *streaming_state_text(int state);

// The library's callbacks; they run on its state-machine and network threads and answer 0.
int receiver_state_changed(char *receiver_ip, ClientConnectionState_t state, const char *reason);
int streaming_state_changed(StreamingState_t state);

// Sends one notification of daemon_state and releases it; 1 without sending once the daemon
// stops, else 0.
int send_jsonrpc_notification(json_t *notification);
