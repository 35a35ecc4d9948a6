// Streamer and receiver end to end on a private desktop: Xvfb with a moving rectangle,
// kelvane-stream (the streaming server library with the real capture and x264 plug-ins) and
// kelvane-receive (the streaming client library with its four output plug-ins), each its own
// process in this test's network namespace; optionally through a relay that loses a seeded
// share of the datagrams. The display plug-in's file is read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>

#include "stream_check.h"
#include "udp_relay.h"

using namespace testsupport;

namespace {

constexpr int kDesktopWidth = 1280;
constexpr int kDesktopHeight = 720;
constexpr int kStreamSeconds = 5;
constexpr long kFramesPerSecond = 30;
constexpr int kStreamerPort = 8001;

struct Variant {
    const char *name;
    int loss_percent;  // 0: no relay
    bool reliable;
};

void PrintTo(const Variant &v, std::ostream *os) {
    *os << v.name;
}

// An integer member of an object member of the receiver's printed state (compact JSON).
long state_value(const std::string &state, const std::string &section, const std::string &key) {
    const size_t s = state.find("\"" + section + "\":{");
    if (s == std::string::npos) return -1;
    const size_t k = state.find("\"" + key + "\":", s);
    if (k == std::string::npos) return -1;
    return atol(state.c_str() + k + key.size() + 3);
}

class ReceiverEndToEnd : public ::testing::TestWithParam<Variant> {};

TEST_P(ReceiverEndToEnd, DesktopReachesTheDisplayPlugin) {
    const Variant v = GetParam();
    const StreamScene scene(
        std::to_string(kDesktopWidth) + "x" + std::to_string(kDesktopHeight) + "x24",
        "kelvane-e2e-receiver");
    ASSERT_TRUE(scene.ok()) << scene.failure();
    const std::string &rdir = scene.receiver_dir(), &sdir = scene.streamer_dir();

    std::unique_ptr<UdpRelay> relay;
    int port = kStreamerPort;
    if (v.loss_percent) {
        relay = std::make_unique<UdpRelay>(kStreamerPort);
        relay->set_drop(v.loss_percent, 20261214u);
        port = relay->port();
    }
    auto s =
        start_in(sdir, std::string(KELVANE_STREAM_BIN) + (v.reliable ? " -r" : "") + " -t 120");
    ASSERT_TRUE(pump(
        {s.get()}, [&] { return has_line(*s, "kelvane-stream: waiting for receivers"); }, 30000))
        << tool_lines(*s);
    auto r = start_receiver(KELVANE_RECEIVE_BIN, KELVANE_MODULE_DIR, rdir, kStreamSeconds, port);
    const std::vector<ChildProcess *> both{r.get(), s.get()};
    ASSERT_TRUE(pump(
        both,
        [&] {
            for (const auto &l : r->lines())
                if (l.size() > 6 && l.compare(l.size() - 6, 6, " READY") == 0) return true;
            return false;
        },
        30000))
        << "receiver:\n"
        << tool_lines(*r) << "streamer:\n"
        << tool_lines(*s);
    // The stream lasts from READY until the receiver prints its state at its time limit.
    const auto ready_at = std::chrono::steady_clock::now();
    auto state_at = ready_at;
    ASSERT_TRUE(pump(
        both,
        [&] {
            if (state_at == ready_at && has_line(*r, "kelvane-receive: state "))
                state_at = std::chrono::steady_clock::now();
            return has_line(*r, "kelvane-receive: done");
        },
        (kStreamSeconds + 30) * 1000))
        << tool_lines(*r);
    const double streamed_s = std::chrono::duration<double>(state_at - ready_at).count();
    const int rstatus = r->wait_exit(10000);
    EXPECT_TRUE(WIFEXITED(rstatus) && WEXITSTATUS(rstatus) == 0) << "status " << rstatus;

    // The receiver's order of states and its counters during the stream.
    std::vector<std::string> states;
    std::string state;
    for (const auto &l : r->lines()) {
        const size_t at = l.rfind(' ');
        if (l.compare(0, 25, "kelvane-receive: streamer") == 0 && at != std::string::npos)
            states.push_back(l.substr(at + 1));
        if (l.compare(0, 23, "kelvane-receive: state ") == 0) state = l.substr(23);
    }
    const std::vector<std::string> want{"CONNECTING", "CONNECTED", "HANDSHAKING", "READY",
                                        "DISCONNECTED"};
    EXPECT_EQ(want, states) << tool_lines(*r);
    ASSERT_FALSE(state.empty()) << tool_lines(*r);
    const long received = state_value(state, "video_jb_stats", "frames_received");
    const long flushed = state_value(state, "video_jb_stats", "num_frames_force_flushed");
    const long timed_out = state_value(state, "video_jb_stats", "num_frames_timed_out");
    const long losses = state_value(state, "video_jb_stats", "num_packet_losses");
    const long late = state_value(state, "video_jb_stats", "num_late_packets");
    printf("receiver counted: frames %ld, force-flushed %ld, timed out %ld, losses %ld, late %ld\n",
           received, flushed, timed_out, losses, late);

    const int sstatus = stop_streamer(*s, both);
    EXPECT_TRUE(WIFEXITED(sstatus) && WEXITSTATUS(sstatus) == 0) << "status " << sstatus;

    // Capture runs at 30 frames a second. An eighth of that over the time the stream ran leaves
    // room for a streamer slowed by a loaded machine (seen: 5 a second at load 40) and for frames
    // lost whole on a lossy link, and still fails a stream that mostly never arrived.
    printf("streamed %.1f s\n", streamed_s);
    EXPECT_GE(received, static_cast<long>(kFramesPerSecond * streamed_s / 8)) << state;
    EXPECT_LE(received, kFramesPerSecond * (kStreamSeconds + 1) * 3 / 2) << state;
    if (v.loss_percent == 0 || v.reliable) {
        // Nothing is lost: the transport resends what the relay dropped. (A frame held up by a
        // resend beyond the buffer's maximum delay is force-flushed, but complete.)
        EXPECT_EQ(0, losses) << state;
        EXPECT_EQ(0, late) << state;
        // Without loss frames leave complete; a stall of the loaded machine may hold one up.
        if (v.loss_percent == 0) {
            EXPECT_LE(flushed + timed_out, 2) << state;
        }
    }

    const std::string file = rdir + "/display.h264";
    const std::vector<PluginEvent> frames = read_events(rdir + "/viddisp.events", "frame");
    const int shown = static_cast<int>(frames.size());
    EXPECT_GE(shown, received * 8 / 10);
    // Shown in capture order, up to the stream's end: every frame the buffer released before the
    // state was printed reached the display (none held back, no freeze), also over a lossy link.
    ASSERT_FALSE(frames.empty());
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_GT(frames[i].a, frames[i - 1].a) << "frame " << i;
    EXPECT_GE(static_cast<long>(frames.back().a),
              state_value(state, "video_jb_stats", "last_decoded_timestamp"))
        << state;
    auto probe = ffprobe(file);
    const auto [enc_w, enc_h] =
        encode_size(kDesktopWidth, kDesktopHeight, kDesktopWidth, kDesktopHeight);
    EXPECT_EQ("h264", probe["codec_name"]) << probe["errors"];
    printf("display frames %d, ffprobe %s\n", shown, probe["nb_read_frames"].c_str());
    if (v.loss_percent && !v.reliable) {
        // Unsequenced video over a lossy link: the relay did drop media on the way, and the
        // receiver went on showing what arrived (the counts and order above). Whether the loss
        // shows in its counters depends on the datagrams hit (a small frame travels whole in one
        // datagram, and its loss leaves nothing incomplete); the incomplete-frame rules have their
        // own tests.
        const UdpRelay::Count c = relay->count(UdpRelay::kFromTarget);
        EXPECT_LT(c.fwd_datagrams, c.datagrams);
        printf("loss seen: buffer %s, decoder %s\n",
               losses > 0 || flushed + timed_out > 0 ? "yes" : "no",
               probe["nb_read_frames"] != std::to_string(shown) || !probe["errors"].empty() ? "yes"
                                                                                            : "no");
    } else {
        EXPECT_EQ(std::to_string(enc_w), probe["width"]);
        EXPECT_EQ(std::to_string(enc_h), probe["height"]);
        // Frames the streamer had queued before its key frame for this receiver cannot decode
        // (a few, more when resends delay the handshake); everything after it does.
        const int decoded = atoi(probe["nb_read_frames"].c_str());
        EXPECT_GE(decoded, shown - (v.loss_percent ? 15 : 5)) << probe["errors"];
        if (decoded == shown) {
            EXPECT_EQ("", probe["errors"]);
        }
        EXPECT_TRUE(shows_painted_desktop(file, enc_w, enc_h));
    }
}

INSTANTIATE_TEST_SUITE_P(Links, ReceiverEndToEnd,
                         ::testing::Values(Variant{"Direct", 0, false},
                                           Variant{"LossyReliable", 5, true},
                                           Variant{"LossyUnsequenced", 5, false}),
                         [](const ::testing::TestParamInfo<Variant> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
