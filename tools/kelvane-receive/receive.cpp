// A minimal receiver host: starts the streaming client library with its output plug-ins, waits
// for a streamer (or connects to one), runs until a time limit or a signal, prints the library's
// state, and ends the stream and the library in order. Prints every state change it is told of.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "libkelvane-client.h"
#include "ssdp_uuid.h"
#include "tool_support.h"
#include "utils/log.h"

namespace {

constexpr int kStreamerPort = 8001;
constexpr int kStateTimeoutMs = 30000;

std::mutex g_mutex;  // guards the two states and stdout
std::condition_variable g_cond;
int g_streaming_state = -1;
int g_client_state = -1;
char g_streamer_ip[64];  // the current streamer as the library reported it
int g_streamer_port = 0;

const char *client_state_text(ClientConnectionState_t s) {
    static const char *const names[] = {"CONNECTING", "CONNECTED",     "HANDSHAKING",
                                        "READY",      "DISCONNECTING", "DISCONNECTED"};
    return s >= 0 && s < 6 ? names[s] : "unknown";
}

const char *streaming_state_text(StreamingState_t s) {
    static const char *const names[] = {"RESET", "INIT", "STREAMING"};
    return s >= 0 && s < 3 ? names[s] : "unknown";
}

// Called on the library's threads.
int on_connection(char *ip, int port, ClientConnectionState_t state) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_client_state = state;
    if (state == CLIENT_STATE_CONNECTED) {
        snprintf(g_streamer_ip, sizeof(g_streamer_ip), "%s", ip ? ip : "");
        g_streamer_port = port;
    }
    printf("kelvane-receive: streamer %s:%d %s\n", ip ? ip : "?", port, client_state_text(state));
    fflush(stdout);
    g_cond.notify_all();
    return 0;
}

int on_streaming(StreamingState_t state) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_streaming_state = state;
    printf("kelvane-receive: streaming state %s\n", streaming_state_text(state));
    fflush(stdout);
    g_cond.notify_all();
    return 0;
}

int on_mismatch(int smaj, int smin, int cmaj, int cmin, char *ip) {
    std::lock_guard<std::mutex> guard(g_mutex);
    printf("kelvane-receive: protocol mismatch %d.%d (ours %d.%d) from %s\n", smaj, smin, cmaj,
           cmin, ip ? ip : "?");
    fflush(stdout);
    return 0;
}

bool wait_for(int *what, int value, int timeout_ms) {
    std::unique_lock<std::mutex> guard(g_mutex);
    return g_cond.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                           [&] { return *what == value; });
}

void say(const std::string &text) {
    std::lock_guard<std::mutex> guard(g_mutex);
    printf("kelvane-receive: %s\n", text.c_str());
    fflush(stdout);
}

void print_clock_origin() {
    std::lock_guard<std::mutex> guard(g_mutex);
    printf("kelvane-receive: clock origin %lld\n", tool_support::clock_origin_ms());
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = 0;
    const char *host = nullptr;
    int port = kStreamerPort;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-t" && i + 1 < argc) {
            seconds = atoi(argv[++i]);
        } else if (a[0] != '-' && !host) {
            host = argv[i];
        } else if (a[0] != '-' && host) {
            port = atoi(argv[i]);
        } else {
            fprintf(stderr, "Usage: %s [-t seconds] [<streamer host> [port]]\n", argv[0]);
            return 1;
        }
    }

    // Blocked before the library starts its threads, so that only sigtimedwait takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    char uuid[KELVANE_UUID_BUFFER_SIZE] = {0};
    int len = 0;
    kelvane_load_or_create_uuid(uuid, &len);
    klog_init(uuid);

    Callback_t callbacks{on_connection, on_streaming, on_mismatch};
    if (kelvane_client_init(&callbacks, nullptr) != KELVANE_OK) {
        say("the streaming client library did not start");
        klog_finish();
        return 1;
    }
    int status = 0;
    if (!wait_for(&g_streaming_state, STREAMING_STATE_INIT, kStateTimeoutMs)) {
        say("the streaming client library did not reach INIT");
        status = 1;
    } else {
        print_clock_origin();
        if (host) {
            {
                std::lock_guard<std::mutex> guard(g_mutex);
                printf("kelvane-receive: connecting to %s:%d\n", host, port);
                fflush(stdout);
            }
            kelvane_client_connect(const_cast<char *>(host), port);
        } else {
            say("listening on UDP port 8002");
        }
        tool_support::wait_for_end(signals, seconds);
    }

    if (json_t *state = kelvane_client_json_dump_state()) {
        char *text = json_dumps(state, JSON_COMPACT);
        say(std::string("state ") + (text ? text : "{}"));
        free(text);
        json_decref(state);
    }
    int client_state;
    static char streamer_ip[sizeof(g_streamer_ip)];
    int streamer_port;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        client_state = g_client_state;
        snprintf(streamer_ip, sizeof(streamer_ip), "%s", g_streamer_ip);
        streamer_port = g_streamer_port;
    }
    if (client_state >= CLIENT_STATE_CONNECTED && client_state <= CLIENT_STATE_READY) {
        // The library keeps the pointer until it has handled the call; streamer_ip outlives it.
        kelvane_client_disconnect(streamer_ip, streamer_port);
        // Up to the transport's own time-out, for a lossy link.
        if (!wait_for(&g_client_state, CLIENT_STATE_DISCONNECTED, 16000))
            say("the stream did not end");
    }
    kelvane_client_cleanup();
    if (!wait_for(&g_streaming_state, STREAMING_STATE_RESET, kStateTimeoutMs)) {
        say("the streaming client library did not reach RESET");
        status = 1;
    }
    kelvane_client_destroy();
    klog_finish();
    say("done");
    return status;
}
