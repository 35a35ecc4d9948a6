// The software encode plug-in, loaded through the module loader, fed with pictures of known
// content; what it produced is read back with ffprobe and ffmpeg.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "x264_support.h"

using namespace x264test;

namespace {

// Registers the environment during static initialization, before any test runs. gtest takes
// ownership of the object, and the pointer exists only to give the call somewhere to go. The
// environment's SetUp points the logger at a temporary folder before any plug-in is loaded.
const auto *const g_logging = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

// Takes over a string the module allocated (get_param's result) and releases it with free once it
// has been copied. A null result becomes the text "<null>", so tests can compare absent values as
// strings.
std::string take_text(char *text) {
    std::unique_ptr<char, decltype(&free)> owner(text, &free);
    return text ? std::string(text) : std::string("<null>");
}

// One encode stage as the streaming server library holds it: its record and the picture it reads.
class Stage {
  public:
    // The api pointer is borrowed from the fixture's Plugin, which outlives every Stage made
    // inside a test body.
    explicit Stage(video_encode_api_t *api) : api_(api) {}
    // The encoder's cleanup runs before the picture it reads is freed. It runs only if init was
    // called, whatever init returned.
    ~Stage() {
        if (inited_) api_->cleanup(&rec);
        image_dealloc(&img);
    }
    // Copying is refused because rec keeps the address of img (raw_frame) and of this Stage
    // (user), so a copy would leave both pointing at the original.
    Stage(const Stage &) = delete;
    Stage &operator=(const Stage &) = delete;

    // A picture with full frame buffers.
    int alloc(int type, int w, int h) { return image_alloc(&img, static_cast<char>(type), w, h); }
    // Only the picture's description, for checks that never encode.
    int describe(int type, int w, int h) {
        return image_alloc_ptr(&img, static_cast<char>(type), w, h, 64);
    }
    int init() {
        // Passes this as the record's user pointer, which the first test reads back. inited_ is
        // set even when rc is non-zero, so the destructor still calls cleanup.
        const int rc = api_->init(&rec, &img, this);
        inited_ = true;
        // Once installed, every encoded chunk goes to collect_nal and piles up in g_chunks until
        // take_chunks drains it.
        api_->set_callback(&rec, collect_nal);
        return rc;
    }
    // Writes the picture into the ring, as a capture module does, and encodes it.
    int put(uint32_t tstamp) {
        // Fills the ring with exactly one full picture (img.size bytes) stamped tstamp.
        // ShortFramesAreDroppedNotRead writes half that size by hand to provoke a refusal.
        cb_write(&img.cb, img.data, static_cast<uint32_t>(img.size), tstamp);
        // The tests expect 0 when a frame was encoded, MODULE_NO_DATA when the ring is empty, and
        // 1 when the frame is refused.
        return api_->put(&rec, &img);
    }
    int set(const char *key, const char *value) { return api_->set_param(&rec, key, value); }
    std::string get(const char *key) { return take_text(api_->get_param(&rec, key)); }

    // Public so tests can read what init and set_param write into it, chiefly encoded_nal.width
    // and height.
    VideoEncode_depr_t rec{};
    Image_t_new img{};

  private:
    video_encode_api_t *api_;
    bool inited_ = false;
};

class X264Module : public ::testing::Test {
  protected:
    // g_chunks is shared by all tests, so draining it in SetUp and TearDown keeps one test's
    // leftovers out of the next.
    void SetUp() override {
        // A fatal assertion in SetUp skips the test body when the plug-in could not be loaded.
        ASSERT_NE(plugin_.api(), nullptr) << "libvidenc_x264.so not loaded from KELVANE_MODULES";
        take_chunks();
    }
    void TearDown() override { take_chunks(); }

    video_encode_api_t *api() { return plugin_.api(); }
    // Constructed per test, so every test loads the module afresh. tmp_ holds the stream files
    // handed to ffprobe and ffmpeg.
    Plugin plugin_;
    TempDir tmp_;
};

TEST_F(X264Module, LoadsAsVideoEncoderAndAnswersBeforeEncoding) {
    const ModuleAttrib_t &a = plugin_.module().mod_attrib;
    EXPECT_EQ(a.type, MODULE_TYPE_VIDEO_ENCODE);
    EXPECT_EQ(a.major, 1);
    EXPECT_EQ(a.minor, 0);

    Stage s(api());
    ASSERT_EQ(s.alloc(IMAGE_TYPE_BGRA, 320, 240), 0);
    ASSERT_EQ(s.init(), 0);
    // init ties the record to the picture and to the user pointer it was given.
    EXPECT_EQ(s.rec.raw_frame, &s.img);
    EXPECT_EQ(s.rec.user, &s);

    // Nothing in the ring: 2, and no callback.
    EXPECT_EQ(api()->put(&s.rec, &s.img), MODULE_NO_DATA);
    EXPECT_TRUE(take_chunks().empty());

    // Starts non-null with a negative length, so the expectations prove get_sps writes both
    // outputs even before any headers exist.
    uint8_t *sps = reinterpret_cast<uint8_t *>(1);
    int sps_len = -1;
    EXPECT_EQ(api()->get_sps(&s.rec, &sps, &sps_len), 0);
    EXPECT_EQ(sps, nullptr);
    EXPECT_EQ(sps_len, 0);

    EXPECT_EQ(s.get("quality"), "<null>");  // rate factor 23 is none of the levels
    EXPECT_EQ(s.get("framerate"), "30");
    EXPECT_EQ(s.get("no-such-key"), "<null>");
    // set_param refuses unknown or null keys with 1, and get_param answers null for a null key.
    EXPECT_EQ(s.set("no-such-key", "1"), 1);
    EXPECT_EQ(s.set(nullptr, "1"), 1);
    EXPECT_EQ(api()->get_param(&s.rec, nullptr), nullptr);

    paint(&s.img, 0);
    ASSERT_EQ(s.put(77), 0);
    // Latency is only known after a frame has gone through. The check wants text that strtod
    // consumes to the end and that contains a decimal point: "4.25" passes, while "4" and "4ms"
    // fail.
    const std::string latency = s.get("latency");
    char *end = nullptr;
    strtod(latency.c_str(), &end);
    EXPECT_TRUE(end && *end == '\0' && latency.find('.') != std::string::npos) << latency;

    // After the first frame the headers exist: the SPS has a start code and NAL type 7, and the
    // PPS has type 8.
    EXPECT_EQ(api()->get_sps(&s.rec, &sps, &sps_len), 0);
    ASSERT_NE(sps, nullptr);
    const std::vector<uint8_t> sps_bytes(sps, sps + sps_len);
    EXPECT_TRUE(has_start_code(sps_bytes));
    EXPECT_EQ(nal_type(sps_bytes), 7);
    uint8_t *pps = nullptr;
    int pps_len = 0;
    EXPECT_EQ(api()->get_pps(&s.rec, &pps, &pps_len), 0);
    ASSERT_NE(pps, nullptr);
    EXPECT_EQ(nal_type(std::vector<uint8_t>(pps, pps + pps_len)), 8);
}

TEST(X264ModuleList, IsTakenWhenTheEntryBeforeItIsMissing) {
    // A comma-separated list whose first library does not exist, so the loader must fall through
    // to the second and report its name.
    Plugin p("libvidenc_missing.so, libvidenc_x264.so");
    ASSERT_NE(p.api(), nullptr);
    EXPECT_STREQ(module_depr_get_name(&p.module()), "libvidenc_x264.so");
}

// ---- pixel formats through to a decodable stream ---------------------------------------------

struct FormatCase {
    // Serves as the test-name suffix and as the base of the stream file names.
    const char *name;
    int type;
    int width, height;
    // The size the encoder must report and produce; for example, 1366 becomes 1360 and 330x250
    // becomes 320x240, each a multiple of 16 no larger than the source.
    int enc_width, enc_height;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const FormatCase &c, std::ostream *os) {
    *os << c.name;
}

// Keeps the fixture's plug-in loading and chunk draining, and adds the FormatCase parameter.
class X264Formats : public X264Module, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(X264Formats, EncodesKnownPicturesIntoH264WithKeyFrameOnRequest) {
    const FormatCase &fc = GetParam();
    constexpr int kFrames = 8;
    // Frame 5 is encoded right after request_keyframe, so it must be an IDR frame, as frame 0 is.
    constexpr int kKeyAt = 5;

    Stage s(api());
    ASSERT_EQ(s.alloc(fc.type, fc.width, fc.height), 0);
    ASSERT_EQ(s.init(), 0);
    // The encode size is fixed by init, before any frame.
    EXPECT_EQ(s.rec.encoded_nal.width, fc.enc_width);
    EXPECT_EQ(s.rec.encoded_nal.height, fc.enc_height);

    for (int i = 0; i < kFrames; ++i) {
        paint(&s.img, i);
        if (i == kKeyAt) {
            EXPECT_EQ(api()->request_keyframe(&s.rec), 0);
        }
        ASSERT_EQ(s.put(1000 + 33 * i), 0) << "frame " << i;
        // Each put empties the ring it reads, so the next cb_write starts from an empty slot.
        EXPECT_TRUE(cb_is_empty(&s.img.cb));
    }

    const std::vector<Chunk> chunks = take_chunks();
    const auto frames = split_frames(chunks);
    // Each put yields one frame, so there must be eight end records.
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // Timestamps must come through unchanged: 1000, 1033, and so on up to 1231 for frame 7.
        expect_frame_shape(frames[i], 1000 + 33 * i, fc.enc_width, fc.enc_height);
        const std::vector<int> types = nal_types(frames[i]);
        // NAL type 5 is an IDR slice. SPS (7) and PPS (8) must appear in exactly these frames and
        // nowhere else.
        const bool idr = i == 0 || i == kKeyAt;
        auto has = [&](int t) { return std::find(types.begin(), types.end(), t) != types.end(); };
        EXPECT_EQ(has(5), idr);
        EXPECT_EQ(has(7), idr);  // headers repeat with every IDR frame
        EXPECT_EQ(has(8), idr);
    }

    const std::string file = tmp_.file(std::string(fc.name) + ".h264");
    // The chunks, joined in order, form a byte stream that ffprobe reads as raw H.264.
    write_file(file, stream_of(chunks));
    const Probe p = probe(file);
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.width, fc.enc_width);
    EXPECT_EQ(p.height, fc.enc_height);
    ASSERT_EQ(p.frames.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        // Every frame that is not a key frame must come out as a P picture.
        const bool key = i == 0 || i == kKeyAt;
        EXPECT_EQ(p.frames[i].key_frame, key ? 1 : 0) << "frame " << i;
        EXPECT_EQ(p.frames[i].pict_type, key ? "I" : "P") << "frame " << i;
    }

    // The colours came through: quadrant centres of the last frame.
    const std::vector<uint8_t> rgb = decode_rgb(file, tmp_.file(std::string(fc.name) + ".rgb"));
    // One decoded RGB24 frame: at 320x240 that is 320*240*3 = 230400 bytes, and the file must hold
    // exactly kFrames of them.
    const size_t frame_bytes = static_cast<size_t>(fc.enc_width) * fc.enc_height * 3;
    ASSERT_EQ(rgb.size(), frame_bytes * kFrames);
    const uint8_t *last = rgb.data() + frame_bytes * (kFrames - 1);
    for (int qy = 0; qy < 2; ++qy) {
        for (int qx = 0; qx < 2; ++qx) {
            // Quadrant centres: for 1360x768 these are x 340 or 1020 and y 192 or 576. The moving
            // bar lives in rows h*3/8 to h*5/8 (288 to 479 here), so it never covers a sampled
            // point.
            const int x = fc.enc_width / 4 + qx * fc.enc_width / 2;
            const int y = fc.enc_height / 4 + qy * fc.enc_height / 2;
            const uint8_t *px = last + (static_cast<size_t>(y) * fc.enc_width + x) * 3;
            const Rgb want = quadrant_colour(qx, qy);
            // A tolerance of 40 absorbs lossy coding and the colour conversions on both sides.
            EXPECT_NEAR(px[0], want.r, 40) << fc.name << " quadrant " << qx << "," << qy;
            EXPECT_NEAR(px[1], want.g, 40) << fc.name << " quadrant " << qx << "," << qy;
            EXPECT_NEAR(px[2], want.b, 40) << fc.name << " quadrant " << qx << "," << qy;
        }
    }
}

// The name generator turns each case into a test name such as
// Pictures/X264Formats.EncodesKnownPicturesIntoH264WithKeyFrameOnRequest/bgra_1366x768.
INSTANTIATE_TEST_SUITE_P(
    Pictures, X264Formats,
    ::testing::Values(FormatCase{"bgra_1366x768", IMAGE_TYPE_BGRA, 1366, 768, 1360, 768},
                      FormatCase{"bgr24_640x480", IMAGE_TYPE_BGR24, 640, 480, 640, 480},
                      FormatCase{"rgb565_330x250", IMAGE_TYPE_RGB565, 330, 250, 320, 240},
                      FormatCase{"argb_352x288", IMAGE_TYPE_ARGB, 352, 288, 352, 288},
                      FormatCase{"i420_320x240", IMAGE_TYPE_I420, 320, 240, 320, 240}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the encode-resolution rule --------------------------------------------------------------

struct SizeCase {
    int src_w, src_h;
    const char *wanted;  // nullptr: the picture's own size (init)
    // The encode size expected after init, or after the resolution setting.
    int enc_w, enc_h;
};

TEST_F(X264Module, EncodeSizeOfAPictureOfItsOwnSize) {
    // Every expected size is a multiple of 16 and none exceeds 1920x1080. Pictures that already
    // fit are only rounded down (1600x900 gives 1600x896). Larger ones shrink with their shape
    // kept (2560x1440 gives 1920x1072). 8x8 is raised to 16x16.
    const SizeCase cases[] = {
        {1920, 1080, nullptr, 1920, 1072}, {2560, 1440, nullptr, 1920, 1072},
        {3840, 2160, nullptr, 1920, 1072}, {1366, 768, nullptr, 1360, 768},
        {1280, 1024, nullptr, 1280, 1024}, {1600, 900, nullptr, 1600, 896},
        {1920, 1200, nullptr, 1712, 1072}, {2560, 1080, nullptr, 1920, 800},
        {1080, 1920, nullptr, 592, 1072},  {3440, 1440, nullptr, 1920, 800},
        {8, 8, nullptr, 16, 16},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.src_w) + "x" + std::to_string(c.src_h));
        Stage s(api());
        // describe is enough here, because only init's size computation is checked and no frame is
        // encoded.
        ASSERT_EQ(s.describe(IMAGE_TYPE_BGRA, c.src_w, c.src_h), 0);
        ASSERT_EQ(s.init(), 0);
        EXPECT_EQ(s.rec.encoded_nal.width, c.enc_w);
        EXPECT_EQ(s.rec.encoded_nal.height, c.enc_h);
    }
}

TEST_F(X264Module, ResolutionSettingFollowsTheRuleAndUpdatesTheReportedSize) {
    // A requested size never enlarges past the source (1920x1080 on 1366x768 stays 1360x768). It
    // keeps the source's shape (640x480 on a 16:9 source gives 640x352) and rounds down to 16.
    // Text that is not WxH still returns 0 but yields 16x16.
    const SizeCase cases[] = {
        {1920, 1080, "1280x720", 1280, 720},   {1920, 1080, "960x540", 960, 528},
        {1920, 1080, "640x480", 640, 352},     {1366, 768, "1920x1080", 1360, 768},
        {1920, 1080, "4000x3000", 1920, 1072}, {1920, 1080, "abc", 16, 16},
        {1920, 1080, "1280", 16, 16},          {1920, 1080, "", 16, 16},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(std::string(c.wanted) + " on " + std::to_string(c.src_w) + "x" +
                     std::to_string(c.src_h));
        Stage s(api());
        ASSERT_EQ(s.describe(IMAGE_TYPE_BGRA, c.src_w, c.src_h), 0);
        ASSERT_EQ(s.init(), 0);
        // set_param updates encoded_nal at once, before any frame is put.
        EXPECT_EQ(s.set("resolution", c.wanted), 0);
        EXPECT_EQ(s.rec.encoded_nal.width, c.enc_w);
        EXPECT_EQ(s.rec.encoded_nal.height, c.enc_h);
    }
}

// ---- settings while encoding -----------------------------------------------------------------

TEST_F(X264Module, ResolutionChangesWhileEncoding) {
    Stage s(api());
    ASSERT_EQ(s.alloc(IMAGE_TYPE_BGRA, 1920, 1080), 0);
    ASSERT_EQ(s.init(), 0);
    struct Step {
        const char *resolution;  // set before the frame, or nullptr
        int w, h;
        bool key;
    };
    // The key column: the first frame, and the first frame after each rebuild of the encoder, must
    // be IDR frames.
    const Step steps[] = {
        {nullptr, 1920, 1072, true},      {nullptr, 1920, 1072, false},
        {"1920x1072", 1920, 1072, false},  // the current size: nothing re-created
        {"1280x720", 1280, 720, true},    {nullptr, 1280, 720, false},
        {"1920x1080", 1920, 1072, true},  // differs from the current size as text
        {nullptr, 1920, 1072, false},
    };
    const int n = static_cast<int>(std::size(steps));
    for (int i = 0; i < n; ++i) {
        if (steps[i].resolution) {
            ASSERT_EQ(s.set("resolution", steps[i].resolution), 0);
        }
        // The reported size changes as soon as the setting is made, not at the next frame.
        EXPECT_EQ(s.rec.encoded_nal.width, steps[i].w);
        EXPECT_EQ(s.rec.encoded_nal.height, steps[i].h);
        paint(&s.img, i);
        ASSERT_EQ(s.put(500 + i), 0);
    }
    const std::vector<Chunk> chunks = take_chunks();
    const auto frames = split_frames(chunks);
    ASSERT_EQ(frames.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // Each frame's chunks carry the size that was in force when the frame was encoded.
        expect_frame_shape(frames[i], 500 + i, steps[i].w, steps[i].h);
    }
    const std::string file = tmp_.file("resolution.h264");
    write_file(file, stream_of(chunks));
    const Probe p = probe(file);
    ASSERT_EQ(p.status, 0);
    ASSERT_EQ(p.frames.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // ffprobe follows the size change mid-stream, because each rebuild starts with an IDR
        // frame that carries its own headers.
        EXPECT_EQ(p.frames[i].width, steps[i].w);
        EXPECT_EQ(p.frames[i].height, steps[i].h);
        EXPECT_EQ(p.frames[i].key_frame, steps[i].key ? 1 : 0);
    }
}

TEST_F(X264Module, QualityChangesTheRateFactorOfTheRunningEncoder) {
    Stage s(api());
    ASSERT_EQ(s.alloc(IMAGE_TYPE_BGRA, 640, 480), 0);
    ASSERT_EQ(s.init(), 0);
    // Noise keeps the picture hard to compress, so the frame size clearly follows the rate factor.
    paint(&s.img, 1, true);

    // The same noisy picture as a key frame at the lowest and at the highest quality.
    auto key_frame_bytes = [&](const char *quality) {
        // The level text must round-trip through set and get.
        EXPECT_EQ(s.set("quality", quality), 0);
        EXPECT_EQ(s.get("quality"), quality);
        // Each measurement forces a key frame, so all three compare intra frames of the same
        // picture.
        EXPECT_EQ(api()->request_keyframe(&s.rec), 0);
        EXPECT_EQ(s.put(1), 0);
        const auto frames = split_frames(take_chunks());
        size_t bytes = 0;
        // Stays 0 unless exactly one frame came out, so the failing expectation reports the
        // problem instead of indexing past the end.
        if (frames.size() == 1) bytes = stream_of(frames[0]).size();
        EXPECT_EQ(frames.size(), 1u);
        return bytes;
    };
    const size_t low = key_frame_bytes("0");
    const size_t high = key_frame_bytes("5");
    // Level 5 must cost more than twice level 0 on the same picture.
    EXPECT_GT(high, 2 * low) << "quality 0: " << low << " bytes, quality 5: " << high;
    // Back down without a new encoder: the next key frame is small again.
    EXPECT_LT(key_frame_bytes("0"), high / 2);

    // Out-of-range levels are refused with 1 and leave the last accepted level ("0") in place.
    for (const char *bad : {"6", "-1"}) {
        EXPECT_EQ(s.set("quality", bad), 1) << bad;
        EXPECT_EQ(s.get("quality"), "0");
    }
    EXPECT_EQ(s.set("quality", "nonsense"), 0);  // reads as level 0
}

TEST_F(X264Module, FrameRateIsKeptAndReachesTheNextEncoder) {
    Stage s(api());
    ASSERT_EQ(s.alloc(IMAGE_TYPE_BGRA, 640, 480), 0);
    ASSERT_EQ(s.init(), 0);
    // One frame at the default rate, which ffprobe reads from the headers as 30/1.
    paint(&s.img, 0);
    ASSERT_EQ(s.put(1), 0);
    const std::string before = tmp_.file("fps30.h264");
    write_file(before, stream_of(take_chunks()));
    EXPECT_EQ(probe(before).frame_rate, "30/1");

    EXPECT_EQ(s.set("framerate", "60"), 0);
    EXPECT_EQ(s.get("framerate"), "60");
    // Text that is not a number is refused, and the previous rate stays.
    EXPECT_EQ(s.set("framerate", "abc"), 1);
    EXPECT_EQ(s.get("framerate"), "60");

    // A new encoder (resolution change) carries the rate in its headers.
    ASSERT_EQ(s.set("resolution", "320x240"), 0);
    // Two frames from the rebuilt encoder. Only these are in the second file, because take_chunks
    // drained the first frame.
    ASSERT_EQ(s.put(2), 0);
    ASSERT_EQ(s.put(3), 0);
    const std::string after = tmp_.file("fps60.h264");
    write_file(after, stream_of(take_chunks()));
    const Probe p = probe(after);
    EXPECT_EQ(p.frame_rate, "60/1");
    EXPECT_EQ(p.frames.size(), 2u);
}

TEST_F(X264Module, UnsupportedPictureTypesAreRefusedFrameByFrame) {
    // Two picture types the encoder does not take. init still succeeds and reports the source size
    // unchanged.
    for (int type : {static_cast<int>(IMAGE_TYPE_8BPP), static_cast<int>(IMAGE_TYPE_YUYV422)}) {
        SCOPED_TRACE("type " + std::to_string(type));
        Stage s(api());
        ASSERT_EQ(s.alloc(type, 320, 240), 0);
        EXPECT_EQ(s.init(), 0);
        EXPECT_EQ(s.rec.encoded_nal.width, 320);
        EXPECT_EQ(s.rec.encoded_nal.height, 240);
        // put refuses every frame of these types with 1.
        EXPECT_EQ(s.put(1), 1);
        EXPECT_TRUE(cb_is_empty(&s.img.cb));  // the frame was taken and dropped
        EXPECT_TRUE(take_chunks().empty());
        EXPECT_EQ(api()->request_keyframe(&s.rec), 0);
        // The 8-bit type has no encoder: settings are kept for a later one.
        EXPECT_EQ(s.set("quality", "3"), 0);
        EXPECT_EQ(s.get("quality"), "3");
        EXPECT_EQ(s.set("framerate", "25"), 0);
        EXPECT_EQ(s.get("framerate"), "25");
        // The resolution setting is accepted for the YUYV422 picture but refused for the 8-bit
        // one.
        EXPECT_EQ(s.set("resolution", "160x120"), type == IMAGE_TYPE_8BPP ? 1 : 0);
        // After the settings, frames are still refused.
        EXPECT_EQ(s.put(2), 1);
    }
}

TEST_F(X264Module, SurvivesCleanupAndInitWithTheCallbackKept) {
    // A display change: cleanup, the capture module re-allocates its picture, init without a new
    // callback. Requests in between are harmless, and the new encoder starts with a key frame.
    Stage s(api());
    ASSERT_EQ(s.alloc(IMAGE_TYPE_BGRA, 640, 480), 0);
    ASSERT_EQ(s.init(), 0);
    paint(&s.img, 0);
    ASSERT_EQ(s.put(1), 0);
    ASSERT_EQ(s.put(2), 0);

    // Calls cleanup directly through the api and leaves inited_ set, so the Stage's destructor
    // also cleans up the re-initialized record.
    ASSERT_EQ(api()->cleanup(&s.rec), 0);
    EXPECT_EQ(api()->request_keyframe(&s.rec), 0);
    // Between cleanup and init there is no encoder, so this setting is refused, while
    // request_keyframe just above still returns 0.
    EXPECT_EQ(s.set("resolution", "320x240"), 1);  // no encoder to rebuild now
    image_dealloc(&s.img);
    ASSERT_EQ(s.alloc(IMAGE_TYPE_BGR24, 800, 600), 0);
    // Re-initializes with a null user pointer and no set_callback call; the callback from the
    // first init keeps receiving chunks.
    ASSERT_EQ(api()->init(&s.rec, &s.img, nullptr), 0);
    EXPECT_EQ(s.rec.user, nullptr);
    paint(&s.img, 1);
    ASSERT_EQ(s.put(3), 0);
    ASSERT_EQ(s.put(4), 0);

    const std::vector<Chunk> chunks = take_chunks();
    const auto frames = split_frames(chunks);
    // Two frames before the rebuild and two after it.
    ASSERT_EQ(frames.size(), 4u);
    // 800x600 is encoded as 800x592, with the height rounded down to 16.
    expect_frame_shape(frames[2], 3, 800, 592);
    const std::string file = tmp_.file("rebuild.h264");
    write_file(file, stream_of(chunks));
    const Probe p = probe(file);
    ASSERT_EQ(p.frames.size(), 4u);
    // The first frame from the new encoder is a key frame, and the one after it is not.
    EXPECT_EQ(p.frames[2].key_frame, 1);
    EXPECT_EQ(p.frames[2].width, 800);
    EXPECT_EQ(p.frames[3].key_frame, 0);
}

TEST_F(X264Module, ShortFramesAreDroppedNotRead) {
    Stage s(api());
    ASSERT_EQ(s.alloc(IMAGE_TYPE_BGRA, 320, 240), 0);
    ASSERT_EQ(s.init(), 0);
    paint(&s.img, 0);
    // Half a picture in the slot.
    cb_write(&s.img.cb, s.img.data, static_cast<uint32_t>(s.img.size / 2), 9);
    EXPECT_EQ(api()->put(&s.rec, &s.img), 1);
    EXPECT_TRUE(take_chunks().empty());
    // A full picture afterwards encodes to exactly one frame, so the short data was not joined
    // with it.
    EXPECT_EQ(s.put(10), 0);
    EXPECT_EQ(split_frames(take_chunks()).size(), 1u);
}

}  // namespace
