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
#include "temp_dir.h"
#include "wait.h"
#include "xvfb.h"

using testsupport::ChildProcess;
using testsupport::command_output;
using testsupport::lines_of;
using testsupport::TempDir;
using testsupport::Xvfb;

namespace {

constexpr int kDesktopWidth = 1366;
constexpr int kDesktopHeight = 768;
constexpr int kStreamSeconds = 4;

// The painter on a thread of its own, about 30 pictures a second.
class MovingDesktop {
  public:
    explicit MovingDesktop(const std::string &display) : painter_(display.c_str()) {
        if (painter_.ok()) thread_ = std::thread([this] { run(); });
    }
    ~MovingDesktop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return painter_.ok(); }

  private:
    void run() {
        while (!stop_) {
            painter_.step();
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    }
    kelvane_painter::Painter painter_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The x264 module's encode-resolution rule for a source SW x SH and a wanted TW x TH.
std::pair<int, int> encode_size(int sw, int sh, int tw, int th) {
    tw = std::min(tw, 1920);
    th = std::min(th, 1080);
    const float scale_w = static_cast<float>(static_cast<double>(tw) / sw);
    const float scale_h = static_cast<float>(static_cast<double>(th) / sh);
    const float tar = static_cast<float>(static_cast<double>(tw) / th);
    const float far = static_cast<float>(static_cast<double>(sw) / sh);
    float factor = tar > far ? scale_h : scale_w;
    if (factor > 1) factor = 1;
    auto dim = [factor](int v, int max) {
        const int d = static_cast<int>(static_cast<double>(v) * factor) & ~15;
        return std::max(std::min(d, max), 16);
    };
    return {dim(sw, 1920), dim(sh, 1080)};
}

// A program started in its own working directory (each keeps its identity and logs there).
std::unique_ptr<ChildProcess> start_in(const std::string &dir, const std::string &command) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "cd '" + dir + "' && exec " + command});
}

bool has_line(const ChildProcess &p, const std::string &prefix) {
    return p.count(prefix) > 0;
}

// Reads what the programs print (so that none blocks on a full pipe) until cond holds; false
// when timeout_ms passes first.
bool pump(const std::vector<ChildProcess *> &procs, const std::function<bool()> &cond,
          int timeout_ms) {
    return testsupport::wait_until(
        [&] {
            for (ChildProcess *p : procs) {
                std::string line;
                for (int i = 0; i < 500 && p->read_line(&line, 5); ++i) {
                }
            }
            return cond();
        },
        timeout_ms, 0);  // reading paces the loop
}

// The tools' own lines, without the library's log lines, for failure messages.
std::string tool_lines(const ChildProcess &p) {
    std::string out;
    for (const auto &l : p.lines())
        if (l.compare(0, 8, "kelvane-") == 0) out += "  " + l + "\n";
    return out;
}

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

// "key=value" lines of ffprobe; other lines (decoder complaints) under "errors".
std::map<std::string, std::string> ffprobe(const std::string &file) {
    const std::string out = command_output(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 '" +
        file + "' 2>&1");
    std::map<std::string, std::string> values;
    for (const std::string &line : lines_of(out)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line.find(' ') == std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
        else if (!line.empty())
            values["errors"] += line + "\n";
    }
    return values;
}

// Number of different decoded pictures.
size_t distinct_pictures(const std::string &file) {
    const std::string out =
        command_output("ffmpeg -v error -i '" + file + "' -f framemd5 - 2>/dev/null");
    std::set<std::string> hashes;
    for (const std::string &line : lines_of(out)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.rfind(',');
        if (comma != std::string::npos) hashes.insert(line.substr(comma + 1));
    }
    return hashes.size();
}

// The first decoded picture as RGB bytes.
std::string first_picture(const std::string &file) {
    return command_output("ffmpeg -v error -i '" + file +
                          "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

// Share of the picture's pixels close to rgb (0xRRGGBB).
double colour_share(const std::string &picture, uint32_t rgb) {
    if (picture.empty() || picture.size() % 3) return 0;
    const int want[3] = {static_cast<int>(rgb >> 16 & 0xFF), static_cast<int>(rgb >> 8 & 0xFF),
                         static_cast<int>(rgb & 0xFF)};
    size_t close = 0;
    for (size_t i = 0; i < picture.size(); i += 3) {
        bool near = true;
        for (int c = 0; c < 3; ++c)
            if (std::abs(static_cast<uint8_t>(picture[i + c]) - want[c]) > 16) near = false;
        if (near) ++close;
    }
    return static_cast<double>(close) / static_cast<double>(picture.size() / 3);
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
    Xvfb xvfb(std::to_string(kDesktopWidth) + "x" + std::to_string(kDesktopHeight) + "x24");
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    MovingDesktop desktop(xvfb.display());
    ASSERT_TRUE(desktop.ok());

    TempDir dir("kelvane-e2e");
    ASSERT_FALSE(dir.path().empty());
    const std::string rdir = dir.path() + "/receiver", sdir = dir.path() + "/streamer";
    std::filesystem::create_directories(rdir);
    std::filesystem::create_directories(sdir);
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
    s->signal(SIGTERM);
    EXPECT_TRUE(pump(
        both, [&] { return has_line(*s, "kelvane-stream: done"); }, 30000))
        << tool_lines(*s);
    const int sstatus = s->wait_exit(10000);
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
    // The moving rectangle makes the pictures differ.
    EXPECT_GE(distinct_pictures(file), 3u);
    // The first picture shows the painted desktop in its colours: mostly background, and the
    // rectangle (a sixteenth of the desktop) in one of its colours.
    using kelvane_painter::Painter;
    const std::string picture = first_picture(file);
    ASSERT_EQ(static_cast<size_t>(enc_w) * enc_h * 3, picture.size());
    EXPECT_GT(colour_share(picture, Painter::kBackground), 0.5);
    double rectangle = 0;
    for (uint32_t c : Painter::kColours)
        rectangle = std::max(rectangle, colour_share(picture, c));
    EXPECT_GT(rectangle, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Connections, EndToEnd,
                         ::testing::Values(Direction{"StreamerConnects", true},
                                           Direction{"ReceiverConnects", false}),
                         [](const ::testing::TestParamInfo<Direction> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
