// The streamer end to end on a private desktop: Xvfb with a moving rectangle, kelvane-stream (the
// streaming server library with the real capture and x264 plug-ins) and kelvane-dump-receiver
// (the receiver's side of the handshake on the project's transport), each its own process in
// this test's network namespace. What arrived is read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "command_output.h"
#include "painter.h"
#include "stream_check.h"
#include "temp_dir.h"

using namespace testsupport;

namespace {

constexpr int kDesktopWidth = 1366;
constexpr int kDesktopHeight = 768;
constexpr int kStreamSeconds = 4;

struct ReceiverSummary {
    unsigned frames = 0, fragments = 0, incomplete = 0, skipped = 0, span_ms = 0;
    unsigned long long bytes = 0;
    int cap_w = 0, cap_h = 0, enc_w = 0, enc_h = 0;
    bool complete = false;
};

ReceiverSummary parse_summary(const ChildProcess &r) {
    ReceiverSummary s;
    int found = 0;
    for (const auto &l : r.lines()) {
        if (sscanf(l.c_str(),
                   "kelvane-dump-receiver: frames %u, bytes %llu, fragments %u, incomplete %u, "
                   "skipped %u, span %u ms",
                   &s.frames, &s.bytes, &s.fragments, &s.incomplete, &s.skipped, &s.span_ms) == 6)
            ++found;
        if (sscanf(l.c_str(),
                   "kelvane-dump-receiver: streamer announced capture %dx%d, encode %dx%d",
                   &s.cap_w, &s.cap_h, &s.enc_w, &s.enc_h) == 4)
            ++found;
    }
    s.complete = found == 2;
    return s;
}

// Connection states the streamer's host saw for the receiver, in order.
std::vector<std::string> receiver_states(const ChildProcess &s) {
    std::vector<std::string> states;
    const std::string prefix = "kelvane-stream: receiver 127.0.0.1 RECEIVER_STATE_";
    for (const auto &l : s.lines())
        if (l.compare(0, prefix.size(), prefix) == 0) states.push_back(l.substr(prefix.size()));
    return states;
}

struct Direction {
    const char *name;
    bool streamer_connects;  // else the receiver connects to the streamer's port 8001
};

void PrintTo(const Direction &d, std::ostream *os) {
    *os << d.name;
}

class EndToEnd : public ::testing::TestWithParam<Direction> {};

TEST_P(EndToEnd, DesktopArrivesAsDecodableH264) {
    const bool streamer_connects = GetParam().streamer_connects;
    const StreamScene scene(
        std::to_string(kDesktopWidth) + "x" + std::to_string(kDesktopHeight) + "x24",
        "kelvane-e2e");
    ASSERT_TRUE(scene.ok()) << scene.failure();
    const std::string &rdir = scene.receiver_dir(), &sdir = scene.streamer_dir();
    const std::string file = rdir + "/stream.h264";
    const std::string receiver_cmd =
        std::string(KELVANE_DUMP_RECEIVER_BIN) + " -t 120 -o '" + file + "'";
    const std::string stream_cmd = std::string(KELVANE_STREAM_BIN) + " -t 120";

    std::unique_ptr<ChildProcess> r, s;
    if (streamer_connects) {
        r = start_in(rdir, receiver_cmd);
        ASSERT_TRUE(pump(
            {r.get()}, [&] { return has_line(*r, "kelvane-dump-receiver: listening"); }, 30000))
            << r->transcript();
        s = start_in(sdir, stream_cmd + " 127.0.0.1");
    } else {
        s = start_in(sdir, stream_cmd);
        ASSERT_TRUE(pump(
            {s.get()}, [&] { return has_line(*s, "kelvane-stream: waiting for receivers"); },
            30000))
            << tool_lines(*s);
        r = start_in(rdir, receiver_cmd + " 127.0.0.1");
    }
    const std::vector<ChildProcess *> both{r.get(), s.get()};

    // The handshake, as each side reports it.
    ASSERT_TRUE(pump(
        both,
        [&] {
            return has_line(*s,
                            "kelvane-stream: streaming state "
                            "STREAMING_STATE_STREAMING") &&
                   has_line(*s,
                            "kelvane-stream: receiver 127.0.0.1 "
                            "RECEIVER_STATE_READY ok") &&
                   has_line(*r, "kelvane-dump-receiver: READY");
        },
        30000))
        << "streamer:\n"
        << tool_lines(*s) << "receiver:\n"
        << tool_lines(*r);
    EXPECT_TRUE(has_line(*r, "kelvane-dump-receiver: streamer version 1.1 v1.0.7-u2"))
        << tool_lines(*r);

    // Streams for a while, then the receiver leaves in an orderly way.
    pump(
        both, [] { return false; }, kStreamSeconds * 1000);
    r->signal(SIGTERM);
    ASSERT_TRUE(pump(
        both, [&] { return has_line(*r, "kelvane-dump-receiver: video written"); }, 30000))
        << tool_lines(*r);
    const int rstatus = r->wait_exit(10000);
    EXPECT_TRUE(WIFEXITED(rstatus) && WEXITSTATUS(rstatus) == 0) << "status " << rstatus;

    // The streamer sees the receiver go and falls back to INIT; a signal then ends it cleanly.
    EXPECT_TRUE(pump(
        both,
        [&] {
            return has_line(*s,
                            "kelvane-stream: receiver 127.0.0.1 "
                            "RECEIVER_STATE_DISCONNECTED ok") &&
                   s->count("kelvane-stream: streaming state STREAMING_STATE_INIT") >= 2;
        },
        30000))
        << tool_lines(*s);
    const int sstatus = stop_streamer(*s, both);
    EXPECT_TRUE(has_line(*s, "kelvane-stream: done")) << tool_lines(*s);
    EXPECT_TRUE(WIFEXITED(sstatus) && WEXITSTATUS(sstatus) == 0) << "status " << sstatus;
    EXPECT_TRUE(has_line(*s, "kelvane-stream: streaming state STREAMING_STATE_RESET"));

    // No machine here has a GPU: the hardware encoder, first in the streamer's list, is skipped
    // with its one line telling why, and the software encoder streams.
    const std::string qsv_skip = "[error/videnc_qsv]: [MOD] Module failed the test sequence!";
    EXPECT_EQ(s->count(qsv_skip), 1) << s->transcript();
    EXPECT_EQ(s->count("[error/videnc_qsv]"), 1) << s->transcript();
    bool x264_loaded = false;
    for (const auto &l : s->lines())
        if (l.find("[STA] Loaded video encode module [name: libvidenc_x264.so]") !=
            std::string::npos)
            x264_loaded = true;
    EXPECT_TRUE(x264_loaded) << s->transcript();

    std::vector<std::string> expected_states{"CONNECTED ok", "READY ok", "DISCONNECTED ok"};
    if (streamer_connects) expected_states.insert(expected_states.begin(), "CONNECTING ok");
    EXPECT_EQ(expected_states, receiver_states(*s)) << tool_lines(*s);

    // What the receiver counted. The streamer reports its encode size, which the x264 rule
    // gives for the desktop's own size: it does not act on the receiver's 640x480 request.
    const ReceiverSummary sum = parse_summary(*r);
    ASSERT_TRUE(sum.complete) << tool_lines(*r);
    const auto [enc_w, enc_h] =
        encode_size(kDesktopWidth, kDesktopHeight, kDesktopWidth, kDesktopHeight);
    EXPECT_EQ(kDesktopWidth, sum.cap_w);
    EXPECT_EQ(kDesktopHeight, sum.cap_h);
    EXPECT_EQ(enc_w, sum.enc_w);
    EXPECT_EQ(enc_h, sum.enc_h);
    // The key frame asked for when the receiver connected must reach it, so that it can decode
    // within a few frames instead of waiting for the encoder's next periodic key frame.
    EXPECT_LE(sum.skipped, 5u) << "frames before the first key frame";
    // Capture runs at up to 30 frames a second; a loaded machine may manage far fewer.
    ASSERT_GE(sum.frames, 10u) << tool_lines(*r);
    EXPECT_LE(sum.frames, sum.span_ms * 30 * 3 / 2000 + 3) << tool_lines(*r);
    EXPECT_LE(sum.span_ms, (kStreamSeconds + 10) * 1000u);
    EXPECT_GE(sum.fragments, sum.frames);

    // The file as a decoder sees it.
    auto probe = ffprobe(file);
    EXPECT_EQ("h264", probe["codec_name"]) << probe["errors"];
    EXPECT_EQ(std::to_string(enc_w), probe["width"]);
    EXPECT_EQ(std::to_string(enc_h), probe["height"]);
    EXPECT_EQ(std::to_string(sum.frames), probe["nb_read_frames"]) << probe["errors"];
    // Without a lost fragment every picture decodes cleanly (video goes unsequenced by default).
    if (sum.incomplete == 0) {
        EXPECT_EQ("", probe["errors"]);
    }
    // The moving rectangle makes the pictures differ; the first shows the painted desktop.
    EXPECT_TRUE(shows_painted_desktop(file, enc_w, enc_h));
}

INSTANTIATE_TEST_SUITE_P(Connections, EndToEnd,
                         ::testing::Values(Direction{"StreamerConnects", true},
                                           Direction{"ReceiverConnects", false}),
                         [](const ::testing::TestParamInfo<Direction> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
