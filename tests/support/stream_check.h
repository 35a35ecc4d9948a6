// Helpers of the end-to-end tests: a private desktop with moving content, programs in their own
// working directories, and what ffprobe and ffmpeg read from a received stream.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "command_output.h"
#include "painter.h"
#include "temp_dir.h"
#include "xvfb.h"

namespace testsupport {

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

// What a streamer and a receiver run on: a private Xvfb (screen "WxHxD") with the painter moving
// on it, and a temporary folder with a working folder for each side.
class StreamScene {
  public:
    StreamScene(const std::string &screen, const std::string &prefix)
        : xvfb_(screen), dir_(prefix) {
        // Without its own X server the painter would draw on whatever DISPLAY names.
        if (xvfb_.ok()) desktop_ = std::make_unique<MovingDesktop>(xvfb_.display());
        if (!dir_.ok()) return;
        receiver_dir_ = dir_.path() + "/receiver";
        streamer_dir_ = dir_.path() + "/streamer";
        std::filesystem::create_directories(receiver_dir_);
        std::filesystem::create_directories(streamer_dir_);
    }
    // What did not start; empty when everything did.
    std::string failure() const {
        if (!xvfb_.ok()) return "Xvfb did not start";
        if (!desktop_ || !desktop_->ok()) return "the painter did not start";
        if (!dir_.ok()) return "no temporary folder";
        return "";
    }
    bool ok() const { return failure().empty(); }
    const std::string &receiver_dir() const { return receiver_dir_; }
    const std::string &streamer_dir() const { return streamer_dir_; }

  private:
    Xvfb xvfb_;
    std::unique_ptr<MovingDesktop> desktop_;
    TempDir dir_;
    std::string receiver_dir_, streamer_dir_;
};

// The x264 module's encode-resolution rule for a source SW x SH and a wanted TW x TH.
inline std::pair<int, int> encode_size(int sw, int sh, int tw, int th) {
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
inline std::unique_ptr<ChildProcess> start_in(const std::string &dir, const std::string &command) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "cd '" + dir + "' && exec " + command});
}

inline bool has_line(const ChildProcess &p, const std::string &prefix) {
    return p.count(prefix) > 0;
}

// Reads what the programs print (so that none blocks on a full pipe) until cond holds; false
// when timeout_ms passes first.
inline bool pump(const std::vector<ChildProcess *> &procs, const std::function<bool()> &cond,
                 int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (ChildProcess *p : procs) {
            std::string line;
            for (int i = 0; i < 500 && p->read_line(&line, 5); ++i) {
            }
        }
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
}

// kelvane-receive (bin) with the plug-ins of module_dir, writing into dir, receiving for
// seconds from the streamer at 127.0.0.1:port.
inline std::unique_ptr<ChildProcess> start_receiver(const std::string &bin,
                                                    const std::string &module_dir,
                                                    const std::string &dir, int seconds, int port) {
    return start_in(dir, "env KELVANE_MODULES='" + module_dir + "' KELVANE_OUTPUT_DIR='" + dir +
                             "' " + bin + " -t " + std::to_string(seconds) + " 127.0.0.1 " +
                             std::to_string(port));
}

// Ends kelvane-stream with SIGTERM, reading procs (the streamer among them) meanwhile; its exit
// status.
inline int stop_streamer(ChildProcess &s, const std::vector<ChildProcess *> &procs) {
    s.signal(SIGTERM);
    pump(
        procs, [&] { return has_line(s, "kelvane-stream: done"); }, 30000);
    return s.wait_exit(10000);
}

// One line of an output plug-in's event log: "<ms> <event> <a> <b>".
struct PluginEvent {
    uint32_t at;  // the receiver's millisecond clock
    unsigned long a, b;
};

// The events of one name in an event log, in order.
inline std::vector<PluginEvent> read_events(const std::string &file, const std::string &name) {
    std::vector<PluginEvent> events;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string event;
        PluginEvent e{};
        if (ls >> e.at >> event && event == name) {
            ls >> e.a >> e.b;
            events.push_back(e);
        }
    }
    return events;
}

// The tools' own lines, without the library's log lines, for failure messages.
inline std::string tool_lines(const ChildProcess &p) {
    std::string out;
    for (const auto &l : p.lines())
        if (l.compare(0, 8, "kelvane-") == 0) out += "  " + l + "\n";
    return out;
}

// "key=value" lines of ffprobe; other lines (decoder complaints) under "errors".
inline std::map<std::string, std::string> ffprobe(const std::string &file) {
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
inline size_t distinct_pictures(const std::string &file) {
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
inline std::string first_picture(const std::string &file) {
    return command_output("ffmpeg -v error -i '" + file +
                          "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

// Share of the picture's pixels close to rgb (0xRRGGBB).
inline double colour_share(const std::string &picture, uint32_t rgb) {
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

// How much of a picture shows the painter's desktop: the share of background pixels and the
// largest share of one of the rectangle's colours.
struct PaintedShares {
    double background = 0;
    double rectangle = 0;
};
inline PaintedShares painted_shares(const std::string &picture) {
    using kelvane_painter::Painter;
    PaintedShares p;
    p.background = colour_share(picture, Painter::kBackground);
    for (uint32_t c : Painter::kColours)
        p.rectangle = std::max(p.rectangle, colour_share(picture, c));
    return p;
}

// The received stream in file shows the painter's desktop, encoded at width x height: the moving
// rectangle makes its pictures differ, and the first is mostly background, with the rectangle (a
// sixteenth of the desktop) in one of its colours.
inline ::testing::AssertionResult shows_painted_desktop(const std::string &file, int width,
                                                        int height) {
    const size_t distinct = distinct_pictures(file);
    if (distinct < 3)
        return ::testing::AssertionFailure() << distinct << " distinct pictures, fewer than 3";
    const std::string picture = first_picture(file);
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    if (picture.size() != size)
        return ::testing::AssertionFailure()
               << "first picture of " << picture.size() << " bytes, not " << size;
    const PaintedShares shares = painted_shares(picture);
    if (!(shares.background > 0.5))
        return ::testing::AssertionFailure() << "background share " << shares.background;
    if (!(shares.rectangle > 0.02))
        return ::testing::AssertionFailure() << "rectangle share " << shares.rectangle;
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
