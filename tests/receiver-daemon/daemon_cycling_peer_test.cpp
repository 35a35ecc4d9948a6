// The receiver daemon as a process, in a private network namespace, against a peer on Debian's
// stock ENet that connects, completes the handshake and disconnects in a fast loop: the work it
// hands the streaming library's state machine stays bounded while it cycles, and a well-behaved
// streamer that comes next is served at once, its first frame and most of the rest shown.
#include <gtest/gtest.h>
#include <jansson.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>

#include "stream_check.h"
#include "temp_dir.h"
#include "zmq_rpc.h"

using namespace testsupport;

namespace {

constexpr int kCycles = 600;
constexpr int kFrames = 100;
// The newcomer's first frame carries this capture stamp.
constexpr unsigned long kFirstStamp = 1000;
// One stream's hand-overs to the machine (connected, handshaking, start, ready, disconnected)
// and the transition the machine posts itself, with room to spare.
constexpr int kMostQueued = 10;

std::string bin(const char *name) {
    return std::string(getenv("KELVANE_BUILD_DIR")) + "/bin/" + name;
}

// Messages waiting in the library's state machine, from "get_state" (-1 without an answer).
int queued_messages(RpcClient &rpc) {
    const auto reply =
        rpc.request("{\"jsonrpc\":\"2.0\",\"method\":\"get_state\",\"params\":{},\"id\":1}", 3000);
    if (!reply) return -1;
    json_t *state = json_loads(reply->c_str(), 0, nullptr);
    const json_t *n =
        json_object_get(json_object_get(state, "streaming_state_machine"), "num_queue_messages");
    const int queued = json_is_integer(n) ? static_cast<int>(json_integer_value(n)) : -1;
    json_decref(state);
    return queued;
}

TEST(DaemonCyclingPeer, QueuesOneStreamAtMostAndServesTheNextStreamerAtOnce) {
    tsan_zmq_children();
    TempDir dir("kelvane-daemon-cycling");
    ASSERT_TRUE(dir.ok());
    setenv("KELVANE_LOG_PATH", dir.path().c_str(), 1);
    setenv("KELVANE_SETTINGS_FILE", dir.file("kelvane-manager.json").c_str(), 1);
    auto daemon = start_in(dir.path(), bin("kelvane-client") + " -L");
    ASSERT_TRUE(pump(
        {daemon.get()},
        [&] { return has_line(*daemon, "[debug/kelvane-client]: [STA] Listening for incoming"); },
        30000))
        << daemon->transcript();
    RpcClient rpc("tcp://127.0.0.1:8006", "");

    const std::string peer = bin("kc-stock-streamer") + " 127.0.0.1 8002 --deadline 200";
    auto cycler = start_in(dir.path(), peer + " --cycles " + std::to_string(kCycles));
    int most = 0;
    ASSERT_TRUE(pump(
        {daemon.get(), cycler.get()},
        [&] {
            most = std::max(most, queued_messages(rpc));
            return has_line(*cycler, "result ");
        },
        240000))
        << cycler->transcript();
    ASSERT_TRUE(has_line(*cycler, "result ok")) << cycler->transcript();
    most = std::max(most, queued_messages(rpc));
    printf("at most %d messages queued while the peer cycled\n", most);
    EXPECT_LE(most, kMostQueued);

    auto next = start_in(dir.path(), peer + " --frames " + std::to_string(kFrames));
    const std::string events = dir.file("viddisp.events");
    auto first_shown = [&] {
        for (const PluginEvent &e : read_events(events, "frame"))
            if (e.a == kFirstStamp) return true;
        return false;
    };
    EXPECT_TRUE(pump(
        {daemon.get(), next.get()}, [&] { return has_line(*next, "result "); }, 60000))
        << next->transcript();
    EXPECT_TRUE(has_line(*next, "result ok")) << next->transcript();
    EXPECT_TRUE(pump({daemon.get(), next.get()}, first_shown, 20000))
        << "the newcomer's first frame was not shown\n"
        << daemon->transcript();
    size_t shown = 0;
    for (const PluginEvent &e : read_events(events, "frame"))
        shown += e.a >= kFirstStamp;
    printf("%zu of the newcomer's %d frames shown\n", shown, kFrames);
    // The rings before the display hold about a second of its frames: only a stall of the
    // receiver longer than that would lose any. Behind a backlog, most of them are lost.
    EXPECT_GE(shown * 2, static_cast<size_t>(kFrames));

    daemon->signal(SIGTERM);
    int status = -1;
    EXPECT_TRUE(pump(
        {daemon.get()}, [&] { return (status = daemon->wait_exit(0)) != -1; }, 30000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
