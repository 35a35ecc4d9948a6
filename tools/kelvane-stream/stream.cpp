// A minimal streamer host: starts the streaming server library with video, connects it to a
// receiver, streams until a time limit or a signal and cleans up; prints every state change the
// library reports.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "libkelvane-server.h"
#include "ssdp_uuid.h"
#include "tool_support.h"
#include "utils/log.h"

namespace {

constexpr int kReceiverPort = 8002;
constexpr int kStateTimeoutMs = 30000;

std::mutex g_mutex;
std::condition_variable g_cond;
int g_streaming_state = -1;

const char *receiver_state_name(ClientConnectionState_t state) {
    static const char *const names[] = {
        "RECEIVER_STATE_CONNECTING", "RECEIVER_STATE_CONNECTED",     "RECEIVER_STATE_HANDSHAKING",
        "RECEIVER_STATE_READY",      "RECEIVER_STATE_DISCONNECTING", "RECEIVER_STATE_DISCONNECTED"};
    return state >= 0 && state < 6 ? names[state] : "unknown";
}

const char *streaming_state_name(StreamingState_t state) {
    static const char *const names[] = {"STREAMING_STATE_RESET", "STREAMING_STATE_INIT",
                                        "STREAMING_STATE_STREAMING"};
    return state >= 0 && state < 3 ? names[state] : "unknown";
}

// Called on the library's threads.
int on_receiver(char *ip, ClientConnectionState_t state, const char *reason) {
    std::lock_guard<std::mutex> guard(g_mutex);
    printf("kelvane-stream: receiver %s %s %s\n", ip ? ip : "?", receiver_state_name(state),
           reason ? reason : "");
    fflush(stdout);
    return 0;
}

int on_streaming(StreamingState_t state) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_streaming_state = state;
    printf("kelvane-stream: streaming state %s\n", streaming_state_name(state));
    fflush(stdout);
    g_cond.notify_all();
    return 0;
}

bool wait_streaming_state(int state) {
    std::unique_lock<std::mutex> guard(g_mutex);
    return g_cond.wait_for(guard, std::chrono::milliseconds(kStateTimeoutMs),
                           [state] { return g_streaming_state == state; });
}

void say(const char *text) {
    std::lock_guard<std::mutex> guard(g_mutex);
    printf("kelvane-stream: %s\n", text);
    fflush(stdout);
}

std::string device_uuid() {
    char uuid[KELVANE_UUID_BUFFER_SIZE] = {0};
    int len = 0;
    kelvane_load_or_create_uuid(uuid, &len);
    return uuid;
}

void print_clock_origin() {
    std::lock_guard<std::mutex> guard(g_mutex);
    printf("kelvane-stream: clock origin %lld\n", tool_support::clock_origin_ms());
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = 0;
    const char *host = nullptr;
    int port = kReceiverPort;
    bool reliable = false;
    int fps = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-r") {
            reliable = true;
        } else if (a == "-f" && i + 1 < argc) {
            fps = atoi(argv[++i]);
        } else if (a == "-t" && i + 1 < argc) {
            seconds = atoi(argv[++i]);
        } else if (a[0] != '-' && !host) {
            host = argv[i];
        } else if (a[0] != '-' && host) {
            port = atoi(argv[i]);
        } else {
            fprintf(stderr, "Usage: %s [-r] [-f fps] [-t seconds] [<receiver host> [port]]\n",
                    argv[0]);
            return 1;
        }
    }

    // Blocked before the library starts its threads, so that only sigtimedwait takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const std::string uuid = device_uuid();
    klog_init(uuid.c_str());

    Streamer_Callback_t callbacks{on_receiver, on_streaming};
    if (kelvane_server_init(1, &callbacks) != KELVANE_OK) {
        say("the streaming library did not start");
        klog_finish();
        return 1;
    }
    int status = 0;
    if (!wait_streaming_state(STREAMING_STATE_INIT)) {
        say("the streaming library did not reach INIT");
        status = 1;
    } else {
        // -r: media go reliably instead of unsequenced.
        if (reliable && kelvane_server_set_reliable_transport(1) != KELVANE_OK) status = 1;
        if (fps > 0 && kelvane_server_set_video_framerate(fps) != KELVANE_OK) status = 1;
        print_clock_origin();
        if (host) {
            {
                std::lock_guard<std::mutex> guard(g_mutex);
                printf("kelvane-stream: connecting to %s:%d\n", host, port);
                fflush(stdout);
            }
            if (kelvane_server_connect(host, port) != KELVANE_OK) status = 1;
        } else {
            say("waiting for receivers on UDP port 8001");
        }
        if (status == 0) tool_support::wait_for_end(signals, seconds);
        {
            std::lock_guard<std::mutex> guard(g_mutex);
            printf("kelvane-stream: encode latency %d ms\n",
                   kelvane_server_get_video_encode_latency());
            fflush(stdout);
        }
    }

    if (kelvane_server_cleanup() == KELVANE_OK && !wait_streaming_state(STREAMING_STATE_RESET)) {
        say("the streaming library did not reach RESET");
        status = 1;
    }
    kelvane_server_destroy();
    klog_finish();
    say("done");
    return status;
}
