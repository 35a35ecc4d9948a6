// A minimal receiver host: starts the streaming client library with its output plug-ins, waits
// for a streamer (or connects to one), runs until a time limit or a signal, prints the library's
// state, and ends the stream and the library in order. Prints every state change it is told of.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "libkelvane-client.h"
#include "tool_support.h"

namespace {

constexpr int kStreamerPort = 8001;
constexpr int kStateTimeoutMs = 30000;

tool_support::Console g_console("kelvane-receive");
// The states and the streamer below are guarded by g_console.mutex.
int g_streaming_state = -1;
int g_client_state = -1;
char g_streamer_ip[64];  // the current streamer as the library reported it
int g_streamer_port = 0;

const char *client_state_text(ClientConnectionState_t s) {
    static const char *const names[] = {"CONNECTING", "CONNECTED",     "HANDSHAKING",
                                        "READY",      "DISCONNECTING", "DISCONNECTED"};
    return tool_support::state_name(names, s);
}

const char *streaming_state_text(StreamingState_t s) {
    static const char *const names[] = {"RESET", "INIT", "STREAMING"};
    return tool_support::state_name(names, s);
}

// Called on the library's threads.
int on_connection(char *ip, int port, ClientConnectionState_t state) {
    if (state == CLIENT_STATE_CONNECTED) {
        // Before the state, so that whoever sees CONNECTED finds the streamer.
        std::lock_guard<std::mutex> guard(g_console.mutex);
        snprintf(g_streamer_ip, sizeof(g_streamer_ip), "%s", ip ? ip : "");
        g_streamer_port = port;
    }
    g_console.report(&g_client_state, state, "streamer %s:%d %s", ip ? ip : "?", port,
                     client_state_text(state));
    return 0;
}

int on_streaming(StreamingState_t state) {
    g_console.report(&g_streaming_state, state, "streaming state %s", streaming_state_text(state));
    return 0;
}

int on_mismatch(int smaj, int smin, int cmaj, int cmin, char *ip) {
    g_console.say("protocol mismatch %d.%d (ours %d.%d) from %s", smaj, smin, cmaj, cmin,
                  ip ? ip : "?");
    return 0;
}

bool wait_for(const int *what, int value, int timeout_ms) {
    return g_console.wait_until([&] { return *what == value; }, timeout_ms);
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

    const sigset_t signals = tool_support::block_end_signals();
    tool_support::start_log();

    Callback_t callbacks{on_connection, on_streaming, on_mismatch};
    if (kelvane_client_init(&callbacks, nullptr) != KELVANE_OK) {
        g_console.say("the streaming client library did not start");
        klog_finish();
        return 1;
    }
    int status = 0;
    if (!wait_for(&g_streaming_state, STREAMING_STATE_INIT, kStateTimeoutMs)) {
        g_console.say("the streaming client library did not reach INIT");
        status = 1;
    } else {
        g_console.print_clock_origin();
        if (host) {
            g_console.say("connecting to %s:%d", host, port);
            kelvane_client_connect(const_cast<char *>(host), port);
        } else {
            g_console.say("listening on UDP port 8002");
        }
        tool_support::wait_for_end(signals, seconds);
    }

    if (json_t *state = kelvane_client_json_dump_state()) {
        char *text = json_dumps(state, JSON_COMPACT);
        g_console.say("state %s", text ? text : "{}");
        free(text);
        json_decref(state);
    }
    int client_state;
    static char streamer_ip[sizeof(g_streamer_ip)];
    int streamer_port;
    {
        std::lock_guard<std::mutex> guard(g_console.mutex);
        client_state = g_client_state;
        snprintf(streamer_ip, sizeof(streamer_ip), "%s", g_streamer_ip);
        streamer_port = g_streamer_port;
    }
    if (client_state >= CLIENT_STATE_CONNECTED && client_state <= CLIENT_STATE_READY) {
        // The library keeps the pointer until it has handled the call; streamer_ip outlives it.
        kelvane_client_disconnect(streamer_ip, streamer_port);
        // Up to the transport's own time-out, for a lossy link.
        if (!wait_for(&g_client_state, CLIENT_STATE_DISCONNECTED, 16000))
            g_console.say("the stream did not end");
    }
    kelvane_client_cleanup();
    if (!wait_for(&g_streaming_state, STREAMING_STATE_RESET, kStateTimeoutMs)) {
        g_console.say("the streaming client library did not reach RESET");
        status = 1;
    }
    kelvane_client_destroy();
    klog_finish();
    g_console.say("done");
    return status;
}
