// A minimal streamer host: starts the streaming server library with video (and sound with -a),
// optionally in a streaming mode, connects it to a receiver, streams until a time limit or a
// signal and cleans up; prints every state change the library reports.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "libkelvane-server.h"
#include "tool_support.h"

namespace {

// Used when no port argument follows the host; a second bare argument replaces it.
constexpr int kReceiverPort = 8002;
// Limit for each wait on a streaming state, 30 s; main treats a timeout as failure.
constexpr int kStateTimeoutMs = 30000;

tool_support::Console g_console("kelvane-stream");
// -1 means no state reported yet; on_streaming writes it through report() and wait_streaming_state
// reads it under the same mutex.
int g_streaming_state = -1;  // guarded by g_console.mutex

// Looks states up by value in the table; any value outside 0..5 prints "unknown".
const char *receiver_state_name(ClientConnectionState_t state) {
    static const char *const names[] = {
        "RECEIVER_STATE_CONNECTING", "RECEIVER_STATE_CONNECTED",     "RECEIVER_STATE_HANDSHAKING",
        "RECEIVER_STATE_READY",      "RECEIVER_STATE_DISCONNECTING", "RECEIVER_STATE_DISCONNECTED"};
    return tool_support::state_name(names, state);
}

const char *streaming_state_name(StreamingState_t state) {
    static const char *const names[] = {"STREAMING_STATE_RESET", "STREAMING_STATE_INIT",
                                        "STREAMING_STATE_STREAMING"};
    return tool_support::state_name(names, state);
}

// Called on the library's threads.
int on_receiver(char *ip, ClientConnectionState_t state, const char *reason) {
    g_console.say("receiver %s %s %s", ip ? ip : "?", receiver_state_name(state),
                  reason ? reason : "");
    return 0;
}

// Besides printing, it stores the new state and wakes any wait_streaming_state waiting in main.
int on_streaming(StreamingState_t state) {
    g_console.report(&g_streaming_state, state, "streaming state %s", streaming_state_name(state));
    return 0;
}

// False when the state was not reached within kStateTimeoutMs; a state passed through and left
// before the check also counts as not reached.
bool wait_streaming_state(int state) {
    return g_console.wait_until([state] { return g_streaming_state == state; }, kStateTimeoutMs);
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = 0;
    const char *host = nullptr;
    int port = kReceiverPort;
    bool reliable = false;
    int fps = 0;
    bool audio = false;
    // -1 means no -m given; -2 marks an unknown mode name and ends the run.
    int mode = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-r") {
            reliable = true;
        } else if (a == "-a") {
            audio = true;
        } else if (a == "-m" && i + 1 < argc) {
            const std::string m = argv[++i];
            mode = m == "video"     ? IM_MODE_VIDEO
                   : m == "work"    ? IM_MODE_WORK
                   : m == "present" ? IM_MODE_PRESENT
                                    : -2;
            if (mode == -2) {
                fprintf(stderr, "%s: unknown mode %s\n", argv[0], m.c_str());
                return 1;
            }
        } else if (a == "-f" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, and fps 0 leaves the library's frame
            // rate unchanged.
            fps = atoi(argv[++i]);
        } else if (a == "-t" && i + 1 < argc) {
            seconds = atoi(argv[++i]);
        } else if (a[0] != '-' && !host) {
            host = argv[i];
        } else if (a[0] != '-' && host) {
            port = atoi(argv[i]);
        } else {
            // Also reached when -m, -f or -t is the last argument, since it has no value after it.
            fprintf(stderr,
                    "Usage: %s [-a] [-m video|work|present] [-r] [-f fps] [-t seconds] "
                    "[<receiver host> [port]]\n",
                    argv[0]);
            return 1;
        }
    }

    // Blocked before the library starts, so threads it creates inherit the mask and the signals
    // reach wait_for_end in main.
    const sigset_t signals = tool_support::block_end_signals();
    tool_support::start_log();

    Streamer_Callback_t callbacks{on_receiver, on_streaming};
    if (kelvane_server_init(audio ? 3 : 1, &callbacks) != KELVANE_OK) {
        g_console.say("the streaming library did not start");
        klog_finish();
        return 1;
    }
    int status = 0;
    // The setters below run only after INIT has been reported.
    if (!wait_streaming_state(STREAMING_STATE_INIT)) {
        g_console.say("the streaming library did not reach INIT");
        status = 1;
    } else {
        // -m: a streaming mode's settings first, so that -r and -f can still override them.
        if (mode >= 0 &&
            kelvane_server_set_streaming_mode(static_cast<IMStreamingMode_t>(mode)) != KELVANE_OK)
            status = 1;
        // -r: media go reliably instead of unsequenced.
        if (reliable && kelvane_server_set_reliable_transport(1) != KELVANE_OK) status = 1;
        if (fps > 0 && kelvane_server_set_video_framerate(fps) != KELVANE_OK) status = 1;
        g_console.print_clock_origin();
        if (host) {
            g_console.say("connecting to %s:%d", host, port);
            if (kelvane_server_connect(host, port) != KELVANE_OK) status = 1;
        } else {
            g_console.say("waiting for receivers on UDP port 8001");
        }
        // Any failed setter or connect skips streaming and goes straight to cleanup, with exit
        // status 1.
        if (status == 0) tool_support::wait_for_end(signals, seconds);
        g_console.say("encode latency %d ms", kelvane_server_get_video_encode_latency());
    }

    // The wait for RESET happens only if cleanup itself succeeded; a failing cleanup leaves status
    // as it was.
    if (kelvane_server_cleanup() == KELVANE_OK && !wait_streaming_state(STREAMING_STATE_RESET)) {
        g_console.say("the streaming library did not reach RESET");
        status = 1;
    }
    // Runs whether or not RESET was reached, and before the log is finished.
    kelvane_server_destroy();
    klog_finish();
    g_console.say("done");
    return status;
}
