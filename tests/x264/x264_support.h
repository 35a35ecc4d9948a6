// Helpers of the software encoder tests: loading the plug-in through the real loader, pictures of
// known content, collecting the encoded chunks, and reading the stream back with ffprobe/ffmpeg.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "command_output.h"
#include "module_depr.h"
#include "utils/circular_buffer.h"
#include "utils/image.h"
#include "utils/log.h"
#include "temp_dir.h"

namespace x264test {

// ---- the plug-in ----------------------------------------------------------------------------

class Plugin {
  public:
    // KELVANE_MODULES names the folder, and list holds the comma-separated candidates. api_ stays
    // null when the variable is unset or loading fails, which the fixture's SetUp turns into a
    // failure.
    explicit Plugin(const char *list = "libvidenc_x264.so") {
        const char *dir = getenv("KELVANE_MODULES");
        if (dir && module_depr_load_from_string(&mod_, dir, list) == 0)
            api_ = static_cast<video_encode_api_t *>(module_depr_funcs(&mod_));
    }
    // Runs in every case, including after a failed load, on the zero-initialized record.
    ~Plugin() { module_depr_cleanup(&mod_); }
    // Copying is refused so the module is not cleaned up twice.
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    video_encode_api_t *api() const { return api_; }
    Module_depr_t &module() { return mod_; }

  private:
    Module_depr_t mod_{};
    video_encode_api_t *api_ = nullptr;
};

// ---- collected chunks -----------------------------------------------------------------------

struct Chunk {
    // Position of the chunk within its frame; on the end record, the number of data chunks before
    // it.
    int id;
    // NAL_FRAME_START, NAL_FRAME_CONTINUE or NAL_FRAME_END.
    int type;
    int width;
    int height;
    uint32_t tstamp;
    // A copy of the encoded bytes, so later checks do not depend on the module's buffer; empty on
    // end records.
    std::vector<uint8_t> bytes;
};

// Inline variables, so every file that includes this header shares one instance. The mutex orders
// collect_nal's appends against take_chunks' swap.
inline std::mutex g_chunks_mutex;
inline std::vector<Chunk> g_chunks;

// The encode callback: copies the record's current chunk into g_chunks and always answers 0.
inline int collect_nal(VideoEncode_depr_t *rec) {
    const EncodedNAL_t &n = rec->encoded_nal;
    Chunk c{n.id, n.type, n.width, n.height, n.tstamp, {}};
    // End records and empty chunks keep no bytes.
    if (n.type != NAL_FRAME_END && n.data && n.size > 0) c.bytes.assign(n.data, n.data + n.size);
    std::lock_guard<std::mutex> lock(g_chunks_mutex);
    g_chunks.push_back(std::move(c));
    return 0;
}

inline std::vector<Chunk> take_chunks() {
    std::lock_guard<std::mutex> lock(g_chunks_mutex);
    std::vector<Chunk> out;
    // The swap leaves g_chunks empty and hands back every chunk in arrival order.
    out.swap(g_chunks);
    return out;
}

// Chunks split into frames at each end record (the end record stays the frame's last chunk).
inline std::vector<std::vector<Chunk>> split_frames(const std::vector<Chunk> &chunks) {
    // Starts with one open frame; each end record closes it and opens the next. The last open
    // frame is dropped: it is empty when the chunks end with an end record, and otherwise holds
    // whatever came after the last one. For example, S C E S E gives [S C E] and [S E].
    std::vector<std::vector<Chunk>> frames(1);
    for (const Chunk &c : chunks) {
        frames.back().push_back(c);
        if (c.type == NAL_FRAME_END) frames.emplace_back();
    }
    frames.pop_back();
    return frames;
}

inline bool has_start_code(const std::vector<uint8_t> &b) {
    // Accepts a four-byte 00 00 00 01 or a three-byte 00 00 01 start code, either followed by at
    // least one byte.
    return (b.size() > 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) ||
           (b.size() > 3 && b[0] == 0 && b[1] == 0 && b[2] == 1);
}

inline int nal_type(const std::vector<uint8_t> &b) {
    // The NAL header follows the start code, and its low five bits are the H.264 nal_unit_type.
    // For 00 00 00 01 67, 0x67 & 0x1f = 7, an SPS. Input too short gives -1.
    const size_t at = (b.size() > 3 && b[2] == 1) ? 3 : 4;
    return at < b.size() ? (b[at] & 0x1f) : -1;
}

inline std::vector<int> nal_types(const std::vector<Chunk> &frame) {
    std::vector<int> types;
    // End records carry no bytes and are left out.
    for (const Chunk &c : frame)
        if (c.type != NAL_FRAME_END) types.push_back(nal_type(c.bytes));
    return types;
}

// One frame as the contract gives it: first chunk type 1 id 0, further ones type 0 with ids
// counting up, then the end record with the number of chunks delivered.
inline void expect_frame_shape(const std::vector<Chunk> &frame, uint32_t tstamp, int width,
                               int height) {
    // A frame needs at least one data chunk plus the end record.
    ASSERT_GE(frame.size(), 2u);
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        const Chunk &c = frame[i];
        EXPECT_EQ(c.type, i == 0 ? NAL_FRAME_START : NAL_FRAME_CONTINUE) << "chunk " << i;
        EXPECT_EQ(c.id, static_cast<int>(i));
        EXPECT_TRUE(has_start_code(c.bytes)) << "chunk " << i;
        EXPECT_EQ(c.tstamp, tstamp);
        EXPECT_EQ(c.width, width);
        EXPECT_EQ(c.height, height);
    }
    const Chunk &end = frame.back();
    EXPECT_EQ(end.type, NAL_FRAME_END);
    // The end record's id counts the data chunks: a frame of three data chunks has end.id 3.
    EXPECT_EQ(end.id, static_cast<int>(frame.size() - 1));
    EXPECT_EQ(end.tstamp, tstamp);
}

// Joins the chunks in order. Since each starts with a start code, the result is a raw H.264 byte
// stream for writing to a file.
inline std::vector<uint8_t> stream_of(const std::vector<Chunk> &chunks) {
    std::vector<uint8_t> out;
    for (const Chunk &c : chunks)
        out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    return out;
}

// ---- pictures -------------------------------------------------------------------------------

struct Rgb {
    int r, g, b;
};

// Quadrant colours: top-left red, top-right green, bottom-left blue, bottom-right light grey.
inline Rgb quadrant_colour(int qx, int qy) {
    // Indexed [qy][qx], so row 0 is the top half.
    static const Rgb colours[2][2] = {{{220, 30, 30}, {30, 200, 30}},
                                      {{30, 30, 220}, {230, 230, 230}}};
    return colours[qy][qx];
}

inline void put_rgb(Image_t_new *img, uint8_t *buf, int x, int y, Rgb c) {
    // Rows step by bytesperrow, not by width times pixel size.
    uint8_t *row = buf + static_cast<size_t>(y) * img->bytesperrow;
    switch (img->type) {
        case IMAGE_TYPE_RGB565: {
            // Keeps the top 5, 6 and 5 bits of r, g and b and stores the low byte first. Red
            // {220,30,30} gives (27<<11)|(7<<5)|3 = 0xD8E3, stored as bytes E3 D8.
            const unsigned v = ((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3);
            row[x * 2] = v & 0xff;
            row[x * 2 + 1] = v >> 8;
            break;
        }
        case IMAGE_TYPE_BGR24:
            row[x * 3] = c.b;
            row[x * 3 + 1] = c.g;
            row[x * 3 + 2] = c.r;
            break;
        case IMAGE_TYPE_BGRA:
            row[x * 4] = c.b;
            row[x * 4 + 1] = c.g;
            row[x * 4 + 2] = c.r;
            row[x * 4 + 3] = 255;
            break;
        case IMAGE_TYPE_ARGB:
            // Alpha first, then r, g, b in memory order.
            row[x * 4] = 255;
            row[x * 4 + 1] = c.r;
            row[x * 4 + 2] = c.g;
            row[x * 4 + 3] = c.b;
            break;
        // Other types, such as the 8-bit and YUYV422 ones, are left unpainted.
        default:
            break;
    }
}

inline void put_i420(Image_t_new *img, uint8_t *buf, int x, int y, Rgb c) {
    const int w = img->width;
    const int h = img->height;
    // BT.601 studio-range luma: red {220,30,30} gives 16 + 19011.4/255 ≈ 90.6, stored as 91 by the
    // +0.5 truncation.
    const double yv = 16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255;
    buf[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(yv + 0.5);
    // One U and one V per 2x2 block, taken from its top-left pixel. The U plane starts after the
    // w*h luma bytes, and V starts a further w*h/4 bytes on.
    if (x % 2 == 0 && y % 2 == 0) {
        const double u = 128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255;
        const double v = 128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255;
        const size_t at = static_cast<size_t>(y / 2) * (w / 2) + x / 2;
        buf[static_cast<size_t>(w) * h + at] = static_cast<uint8_t>(u + 0.5);
        buf[static_cast<size_t>(w) * h + (static_cast<size_t>(w) * h) / 4 + at] =
            static_cast<uint8_t>(v + 0.5);
    }
}

// Paints frame number `frame` into img->data: the four quadrants, and a grey bar in the middle
// band that moves with the frame number. With noise, every pixel is pseudo-random instead.
inline void paint(Image_t_new *img, int frame, bool noise = false) {
    const int w = img->width;
    const int h = img->height;
    // Mixed with the frame number so each frame's noise differs. Only the noise path advances it.
    uint32_t seed = 2166136261u ^ static_cast<uint32_t>(frame * 7919);
    // The bar steps 8 pixels per frame and wraps within max(w/2, 16): at width 640, frame 5 places
    // it at x 40.
    const int bar_x = (frame * 8) % (w / 2 > 16 ? w / 2 : 16);
    // For packed types without noise, the first row of each half is painted once and copied down.
    // I420 and noise go pixel by pixel.
    if (!noise && img->type != IMAGE_TYPE_I420) {
        // Packed types: one row per half, copied down, then the bar.
        for (int half = 0; half < 2; ++half) {
            const int y0 = half ? h / 2 : 0;
            const int y1 = half ? h : h / 2;
            for (int x = 0; x < w; ++x)
                put_rgb(img, img->data, x, y0, quadrant_colour(x >= w / 2, half));
            for (int y = y0 + 1; y < y1; ++y)
                memcpy(img->data + static_cast<size_t>(y) * img->bytesperrow,
                       img->data + static_cast<size_t>(y0) * img->bytesperrow,
                       static_cast<size_t>(img->bytesperrow));
        }
        // The bar covers rows h*3/8 up to h*5/8 and 16 columns, clipped at the right edge; at
        // 640x480 that is rows 180 to 299.
        for (int y = h * 3 / 8; y < h * 5 / 8; ++y)
            for (int x = bar_x; x < bar_x + 16 && x < w; ++x)
                put_rgb(img, img->data, x, y, {128, 128, 128});
        return;
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Rgb c;
            if (noise) {
                // A linear congruential step; r, g and b come from the upper three bytes of the
                // new state.
                seed = seed * 1664525u + 1013904223u;
                c = {static_cast<int>(seed >> 24), static_cast<int>((seed >> 16) & 0xff),
                     static_cast<int>((seed >> 8) & 0xff)};
            } else if (y >= h * 3 / 8 && y < h * 5 / 8 && x >= bar_x && x < bar_x + 16) {
                c = {128, 128, 128};
            } else {
                c = quadrant_colour(x >= w / 2, y >= h / 2);
            }
            // I420 writes the Y plane and, at even positions, both chroma planes; every other type
            // goes through put_rgb.
            if (img->type == IMAGE_TYPE_I420)
                put_i420(img, img->data, x, y, c);
            else
                put_rgb(img, img->data, x, y, c);
        }
    }
}

// ---- files and ffprobe ----------------------------------------------------------------------

using testsupport::TempDir;

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    // Binary mode, so the bytes are written unchanged.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

using testsupport::command_output;
using testsupport::lines_of;

struct ProbeFrame {
    // Stays -1 unless ffprobe reports key_frame for this frame.
    int key_frame = -1;
    std::string pict_type;
    int width = 0;
    int height = 0;
};

struct Probe {
    // ffprobe's exit status as command_output reports it, or -1 until it is set.
    int status = -1;
    std::string codec;
    int width = 0;
    int height = 0;
    std::string frame_rate;
    std::vector<ProbeFrame> frames;
};

// Strips one pair of surrounding double quotes, which the flat format puts around string values.
inline std::string unquote(std::string v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

inline Probe probe(const std::string &path) {
    Probe p;
    // The flat format prints one key=value line per field, such as streams.stream.0.width=1360 or
    // frames.frame.3.key_frame=1. stderr is merged in, and lines matching neither prefix are
    // skipped.
    const std::string out = command_output(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,r_frame_rate:frame=key_frame,pict_type,width,height "
        "-of flat '" +
            path + "' 2>&1",
        &p.status);
    std::map<int, ProbeFrame> frames;
    for (const std::string &line : lines_of(out)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = unquote(line.substr(eq + 1));
        if (key.rfind("streams.stream.0.", 0) == 0) {
            // 17 is the length of "streams.stream.0.", so what remains is the field name.
            const std::string f = key.substr(17);
            if (f == "codec_name") p.codec = value;
            if (f == "width") p.width = atoi(value.c_str());
            if (f == "height") p.height = atoi(value.c_str());
            if (f == "r_frame_rate") p.frame_rate = value;
        } else if (key.rfind("frames.frame.", 0) == 0) {
            // 13 is the length of "frames.frame.", so what remains is "<index>.<field>".
            const std::string rest = key.substr(13);
            const size_t dot = rest.find('.');
            if (dot == std::string::npos) continue;
            // Keyed by the numeric index, so frames come out in order: frame 10 sorts after frame
            // 9, not after frame 1 as text would.
            ProbeFrame &fr = frames[atoi(rest.substr(0, dot).c_str())];
            const std::string f = rest.substr(dot + 1);
            if (f == "key_frame") fr.key_frame = atoi(value.c_str());
            if (f == "pict_type") fr.pict_type = value;
            if (f == "width") fr.width = atoi(value.c_str());
            if (f == "height") fr.height = atoi(value.c_str());
        }
    }
    for (auto &[i, f] : frames)
        p.frames.push_back(f);
    return p;
}

// Decodes the stream at path into packed RGB frames of width x height.
inline std::vector<uint8_t> decode_rgb(const std::string &path, const std::string &raw_path) {
    // Returns an empty vector when ffmpeg fails, the file size cannot be read, or the read comes
    // up short, so the callers' size checks fail.
    int status = -1;
    command_output(
        "ffmpeg -v error -y -i '" + path + "' -f rawvideo -pix_fmt rgb24 '" + raw_path + "' 2>&1",
        &status);
    std::vector<uint8_t> out;
    if (status != 0) return out;
    std::error_code ec;
    const auto size = std::filesystem::file_size(raw_path, ec);
    if (ec) return out;
    out.resize(size);
    std::ifstream f(raw_path, std::ios::binary);
    f.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(size));
    if (!f) out.clear();
    return out;
}

// Logging into a temporary folder, so the module's log lines run through the real logger.
class LoggingEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Overwrites any existing value, so the logger writes into dir_, which lives as long as
        // the environment.
        setenv("KELVANE_LOG_PATH", dir_.path().c_str(), 1);
        // started_ records success, so klog_finish only follows a successful init.
        started_ = klog_init_with_name("X264TEST-0000", "kelvane-x264-test.log") == 0;
    }
    void TearDown() override {
        if (started_) klog_finish();
    }

  private:
    TempDir dir_;
    bool started_ = false;
};

}  // namespace x264test
