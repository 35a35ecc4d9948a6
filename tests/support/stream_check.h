// Helpers of the end-to-end tests: a private desktop with moving content, programs in their own
// working directories, and what ffprobe and ffmpeg read from a received stream.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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

}  // namespace testsupport
