// The hardware encode module's logic against a fake SDK session (fake_sdk.h): no machine here
// has a GPU, so the SDK's encoder cannot run. The fake records the parameters the module hands
// over and answers as scripted; what is checked is the module's side of every exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_log.h"
#include "command_output.h"
#include "fake_sdk.h"
#include "kva.h"
#include "utils/circular_buffer.h"
#include "utils/image.h"
#include "videnc_qsv_internal.h"

namespace {

struct Chunk {
    int id, type, size, width, height;
    uint32_t tstamp;
    std::vector<uint8_t> bytes;
};
std::mutex g_chunks_lock;
std::vector<Chunk> g_chunks;

int collect(VideoEncode_depr_t *r) {
    const EncodedNAL_t &n = r->encoded_nal;
    Chunk c{n.id, n.type, n.size, n.width, n.height, n.tstamp, {}};
    if (n.type != NAL_FRAME_END && n.data) c.bytes.assign(n.data, n.data + n.size);
    std::lock_guard<std::mutex> g(g_chunks_lock);
    g_chunks.push_back(std::move(c));
    return 0;
}

std::vector<Chunk> take_chunks() {
    std::lock_guard<std::mutex> g(g_chunks_lock);
    std::vector<Chunk> out;
    out.swap(g_chunks);
    return out;
}

std::string take_text(char *text) {
    std::unique_ptr<char, decltype(&free)> owner(text, &free);
    return text ? std::string(text) : std::string("<null>");
}

using testsupport::occurrences;

class QsvSession : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(TestLog::get().started());
        fakeqsv::reset();
        backend_ = qsv_backend_t{fakeqsv::sdk(), fakeqsv::device()};
        qsv_install_backend(&backend_);
        ModuleAttrib_t attrib{};
        ASSERT_EQ(module_load(&attrib), 0);
        api_ = attrib.f.video_encode;
        take_chunks();
    }
    void TearDown() override {
        if (inited_) api_->cleanup(&rec_);
        ModuleAttrib_t attrib{};
        module_unload(&attrib);
        qsv_install_backend(nullptr);
        image_dealloc(&img_);
    }

    // A BGRA capture of w x h, the encoder initialised for it.
    int start(int w, int h, int minor = 35) {
        fakeqsv::script.version = mfxVersion{{static_cast<mfxU16>(minor), 1}};
        if (image_alloc(&img_, IMAGE_TYPE_BGRA, w, h) != 0) return -100;
        const int rc = api_->init(&rec_, &img_, this);
        inited_ = true;
        api_->set_callback(&rec_, collect);
        return rc;
    }
    // One frame whose pixel (x, y) has the bytes x, y, x ^ y, 255.
    int put(uint32_t tstamp) {
        for (int y = 0; y < img_.height; ++y)
            for (int x = 0; x < img_.width; ++x) {
                uint8_t *p = img_.data + static_cast<size_t>(y) * img_.bytesperrow + x * 4;
                p[0] = static_cast<uint8_t>(x);
                p[1] = static_cast<uint8_t>(y);
                p[2] = static_cast<uint8_t>(x ^ y);
                p[3] = 255;
            }
        cb_write(&img_.cb, img_.data, static_cast<uint32_t>(img_.size), tstamp);
        return api_->put(&rec_, &img_);
    }
    std::string get(const char *key) { return take_text(api_->get_param(&rec_, key)); }
    int set(const char *key, const char *value) { return api_->set_param(&rec_, key, value); }

    qsv_backend_t backend_{};
    video_encode_api_t *api_ = nullptr;
    VideoEncode_depr_t rec_{};
    Image_t_new img_{};
    bool inited_ = false;
};

TEST(QsvPure, EncodeSizes) {
    struct Case {
        int sw, sh, tw, th, w, h;
    };
    const Case cases[] = {
        {3440, 1440, 3440, 1440, 1904, 800},  // differs from the software encoder's 1920 x 800
        {1920, 1080, 1920, 1080, 1920, 1072}, {1920, 1200, 1920, 1200, 1712, 1072},
        {2560, 1080, 2560, 1080, 1920, 800},  {1366, 768, 1366, 768, 1360, 768},
        {3840, 2160, 3840, 2160, 1920, 1072}, {8, 8, 8, 8, 16, 16},
        {1920, 1080, 1280, 720, 1280, 720},   {1920, 1080, 640, 480, 640, 352},
        {1366, 768, 1920, 1080, 1360, 768},   {1920, 1080, 0, 0, 16, 16},
    };
    for (const Case &c : cases) {
        int w = 0, h = 0;
        qsv_encode_size(c.sw, c.sh, c.tw, c.th, &w, &h, nullptr);
        EXPECT_EQ(w, c.w) << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th;
        EXPECT_EQ(h, c.h) << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th;
    }
}

TEST(QsvPure, StatusNames) {
    const std::pair<int, const char *> cases[] = {
        {0, "MFX_ERR_NONE"},
        {1, "MFX_WRN_IN_EXECUTION"},
        {2, "MFX_WRN_DEVICE_BUSY"},
        {8, "N/A"},
        {11, "MFX_WRN_INCOMPATIBLE_AUDIO_PARAM"},
        {12, "N/A"},
        {13, "N/A"},
        {-1, "MFX_ERR_UNKNOWN"},
        {-9, "MFX_ERR_NOT_FOUND"},
        {-17, "MFX_ERR_DEVICE_FAILED"},
        {-20, "MFX_ERR_INVALID_AUDIO_PARAM"},
        {-21, "N/A"},
        {-1000, "N/A"},
    };
    for (const auto &[status, name] : cases)
        EXPECT_STREQ(qsv_status_name(static_cast<mfxStatus>(status)), name) << status;
}

TEST(QsvPure, ParameterSetCapture) {
    auto &s = qsv_state();
    s.sps.clear();
    s.pps.clear();
    const std::vector<uint8_t> sps{0, 0, 0, 1, 0x67, 0x64, 0x00};
    const std::vector<uint8_t> pps{0, 0, 1, 0x68, 0xee};
    const std::vector<uint8_t> other{0, 0, 0, 1, 0x65, 0x88};
    const std::vector<uint8_t> no_start{0x67, 0x64, 0x00};
    qsv_capture_parameter_sets(sps.data(), static_cast<uint32_t>(sps.size()));
    qsv_capture_parameter_sets(pps.data(), static_cast<uint32_t>(pps.size()));
    qsv_capture_parameter_sets(other.data(), static_cast<uint32_t>(other.size()));
    qsv_capture_parameter_sets(no_start.data(), static_cast<uint32_t>(no_start.size()));
    qsv_capture_parameter_sets(sps.data(), 4);  // start code at the very end: nothing
    EXPECT_EQ(s.sps, sps);
    EXPECT_EQ(s.pps, pps);
}

// The parameters the module hands to the SDK when it starts, by the loaded API version.
TEST_F(QsvSession, InitialParametersFollowTheApiVersion) {
    struct Case {
        int minor, ext, w, h, enc_h, in_h;
    };
    for (const Case c : {Case{5, 0, 640, 360, 352, 368}, Case{6, 1, 640, 360, 352, 368},
                         Case{35, 2, 1920, 1080, 1072, 1088}}) {
        SCOPED_TRACE("API 1." + std::to_string(c.minor));
        if (inited_) api_->cleanup(&rec_);
        image_dealloc(&img_);
        fakeqsv::reset();
        ASSERT_EQ(start(c.w, c.h, c.minor), 0);
        const auto &r = fakeqsv::rec;
        EXPECT_EQ(r.handle_type, MFX_HANDLE_VA_DISPLAY);
        const mfxInfoMFX &m = r.enc_init.mfx;
        EXPECT_EQ(m.CodecId, static_cast<mfxU32>(MFX_CODEC_AVC));
        EXPECT_EQ(m.CodecProfile, MFX_PROFILE_AVC_HIGH);
        EXPECT_EQ(m.TargetUsage, 4);
        EXPECT_EQ(m.RateControlMethod, MFX_RATECONTROL_CQP);
        EXPECT_EQ(m.QPI, 30);
        EXPECT_EQ(m.QPP, 30);
        EXPECT_EQ(m.QPB, 0);
        EXPECT_EQ(m.GopRefDist, 1);
        EXPECT_EQ(m.IdrInterval, 0xFFFF);
        EXPECT_EQ(m.NumSlice, 1);
        EXPECT_EQ(m.NumRefFrame, 1);
        EXPECT_EQ(r.enc_init.AsyncDepth, 1);
        EXPECT_EQ(r.enc_init.IOPattern, MFX_IOPATTERN_IN_VIDEO_MEMORY);
        EXPECT_EQ(m.FrameInfo.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
        EXPECT_EQ(m.FrameInfo.FrameRateExtN, 30u);
        EXPECT_EQ(m.FrameInfo.FrameRateExtD, 1u);
        EXPECT_EQ(m.FrameInfo.CropW, c.w);
        EXPECT_EQ(m.FrameInfo.CropH, c.enc_h);
        EXPECT_EQ(m.FrameInfo.Width, c.w);
        EXPECT_EQ(m.FrameInfo.Height, c.enc_h);
        EXPECT_EQ(r.enc_init_ext, c.ext);
        EXPECT_EQ(r.has_co, c.ext >= 1);
        EXPECT_EQ(r.has_co2, c.ext >= 2);
        if (c.ext >= 1) {
            EXPECT_EQ(r.co.MaxDecFrameBuffering, 1);
            EXPECT_EQ(r.co.EndOfStream, MFX_CODINGOPTION_OFF);
        }
        if (c.ext >= 2) {
            EXPECT_EQ(r.co2.Trellis, MFX_TRELLIS_I | MFX_TRELLIS_P);
            EXPECT_EQ(r.co2.RepeatPPS, MFX_CODINGOPTION_OFF);
        }
        const mfxVideoParam &v = r.vpp_init;
        EXPECT_EQ(v.IOPattern, MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY);
        EXPECT_EQ(v.vpp.In.FourCC, static_cast<mfxU32>(MFX_FOURCC_RGB4));
        EXPECT_EQ(v.vpp.In.CropW, c.w);
        EXPECT_EQ(v.vpp.In.CropH, c.h);
        EXPECT_EQ(v.vpp.In.Height, c.in_h);
        EXPECT_EQ(v.vpp.Out.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
        EXPECT_EQ(v.vpp.Out.CropH, c.enc_h);
        EXPECT_TRUE(r.vpp_do_not_use);
        EXPECT_EQ(r.vpp_do_not_use_list,
                  (std::vector<mfxU32>{MFX_EXTBUFF_VPP_DENOISE, MFX_EXTBUFF_VPP_SCENE_ANALYSIS,
                                       MFX_EXTBUFF_VPP_DETAIL, MFX_EXTBUFF_VPP_PROCAMP}));
        EXPECT_EQ(rec_.encoded_nal.width, c.w);
        EXPECT_EQ(rec_.encoded_nal.height, c.enc_h);
        EXPECT_EQ(get("quality"), "2");
        EXPECT_EQ(get("framerate"), "30");
    }
}

// The module's wish to write into the VPP input frames travels beside the SDK's memory-type
// word: the SDK's own bits 0x1000 and 0x2000 reach the allocator as the SDK set them.
TEST_F(QsvSession, AllocatorSeesTheSdksMemoryTypesUntouched) {
    ASSERT_EQ(start(320, 240), 0);
    const auto &r = fakeqsv::rec;
    ASSERT_EQ(r.alloc_types.size(), 2u);
    EXPECT_EQ(r.alloc_access[0], QSV_MEMTYPE_CPU_WRITE);  // VPP input
    EXPECT_EQ(r.alloc_types[0] & 0xF000, 0);
    EXPECT_EQ(r.alloc_access[1], 0);  // encoder input, not read by the CPU
    EXPECT_EQ(r.alloc_types[1] & MFX_MEMTYPE_VIDEO_MEMORY_ENCODER_TARGET,
              MFX_MEMTYPE_VIDEO_MEMORY_ENCODER_TARGET);
    EXPECT_TRUE(r.alloc_types[1] & MFX_MEMTYPE_FROM_VPPOUT);
}

TEST_F(QsvSession, OneFrameIsOneAccessUnitAndAnEndRecord) {
    ASSERT_EQ(start(600, 100), 0);  // a width that is no multiple of 16
    EXPECT_EQ(api_->put(&rec_, &img_), MODULE_NO_DATA);
    EXPECT_TRUE(take_chunks().empty());

    fakeqsv::script.vpp_busy = 3;
    fakeqsv::script.enc_busy = 2;
    ASSERT_EQ(put(4242), 0);
    const auto chunks = take_chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].id, 0);
    EXPECT_EQ(chunks[0].type, NAL_FRAME_CONTINUE);
    EXPECT_EQ(chunks[0].size, 200);
    EXPECT_EQ(chunks[0].tstamp, 4242u);
    EXPECT_EQ(chunks[0].width, 592);
    EXPECT_EQ(chunks[0].height, 96);
    EXPECT_EQ(chunks[0].bytes[4] & 0x1f, 7);
    EXPECT_EQ(chunks[1].id, 1);
    EXPECT_EQ(chunks[1].type, NAL_FRAME_END);
    EXPECT_EQ(chunks[1].size, 0);
    EXPECT_EQ(chunks[1].tstamp, 4242u);

    // The frame reached the input surface row by row, at the surface's own pitch.
    const auto &in = fakeqsv::rec.vpp_input;
    const uint32_t pitch = fakeqsv::rec.vpp_input_pitch;
    ASSERT_GE(in.size(), static_cast<size_t>(pitch) * 100);
    bool same = true;
    for (int y = 0; y < 100 && same; ++y)
        for (int x = 0; x < 600 && same; ++x) {
            const uint8_t *p = in.data() + static_cast<size_t>(y) * pitch + x * 4;
            same = p[0] == static_cast<uint8_t>(x) && p[1] == static_cast<uint8_t>(y) &&
                   p[2] == static_cast<uint8_t>(x ^ y);
        }
    EXPECT_TRUE(same);

    uint8_t *sps = nullptr;
    int len = 0;
    EXPECT_EQ(api_->get_sps(&rec_, &sps, &len), 0);
    EXPECT_EQ(len, 200);
}

TEST_F(QsvSession, OutputBufferGrowsByOneMegabyteUpToItsLimit) {
    ASSERT_EQ(start(320, 240), 0);
    fakeqsv::script.au_size = 3 * 1048576 + 5;
    ASSERT_EQ(put(1), 0);
    EXPECT_EQ(qsv_state().bitstream.MaxLength, 4u * 1048576);
    auto chunks = take_chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].size, 3 * 1048576 + 5);

    fakeqsv::script.au_size = 12 * 1048576;
    EXPECT_EQ(put(2), 1);
    EXPECT_TRUE(take_chunks().empty());
    EXPECT_EQ(qsv_state().bitstream.MaxLength, 11u * 1048576);  // kept for later frames
    EXPECT_NE(TestLog::get().contents().find("More than 10 MiB required, general encoder failire."),
              std::string::npos);
}

// An encode that outlives its wait still owns the output buffer: nothing is handed over then,
// and the next frame waits for it and hands it over first, with its own time stamp.
TEST_F(QsvSession, EncodeStillRunningAfterItsWaitIsNotHandedOverHalfWritten) {
    ASSERT_EQ(start(320, 240), 0);
    fakeqsv::script.sync_in_execution = 40;  // longer than one put waits
    EXPECT_EQ(put(10), 1);
    EXPECT_TRUE(take_chunks().empty());
    EXPECT_EQ(fakeqsv::rec.encodes.load(), 1);

    fakeqsv::script.sync_in_execution = 0;
    ASSERT_EQ(put(20), 0);
    const auto chunks = take_chunks();
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].tstamp, 10u);
    EXPECT_EQ(chunks[0].size, 200);
    EXPECT_EQ(chunks[1].type, NAL_FRAME_END);
    EXPECT_EQ(chunks[2].tstamp, 20u);
    EXPECT_EQ(chunks[2].size, 200);  // its own access unit, not appended to the first
    EXPECT_EQ(fakeqsv::rec.encodes.load(), 2);
}

TEST_F(QsvSession, QualityAndFrameRateChangeTheRunningEncoder) {
    ASSERT_EQ(start(320, 240), 0);
    const auto &r = fakeqsv::rec;
    const int inits = r.enc_inits;

    ASSERT_EQ(set("quality", "0"), 0);
    EXPECT_EQ(r.enc_resets, 1);
    EXPECT_EQ(r.vpp_resets, 1);
    EXPECT_EQ(r.enc_reset.mfx.QPI, 38);
    EXPECT_EQ(r.enc_reset.mfx.QPP, 38);
    EXPECT_TRUE(r.reset_new_sequence);
    EXPECT_EQ(get("quality"), "0");
    // The kept parameters point at nothing that lived only during the call.
    EXPECT_EQ(qsv_state().enc_params.ExtParam, nullptr);
    EXPECT_EQ(qsv_state().enc_params.NumExtParam, 0);

    for (const char *bad : {"6", "-1"}) {
        EXPECT_EQ(set("quality", bad), 1) << bad;
        EXPECT_EQ(get("quality"), "0");
    }
    ASSERT_EQ(set("quality", "5"), 0);
    EXPECT_EQ(r.enc_reset.mfx.QPI, 18);

    ASSERT_EQ(set("framerate", "60"), 0);
    EXPECT_EQ(r.enc_reset.mfx.FrameInfo.FrameRateExtN, 60u);
    EXPECT_EQ(r.vpp_reset.vpp.In.FrameRateExtN, 60u);
    EXPECT_EQ(r.vpp_reset.vpp.Out.FrameRateExtN, 60u);
    EXPECT_EQ(r.enc_reset.mfx.FrameInfo.FrameRateExtD, 1u);
    EXPECT_EQ(get("framerate"), "60");
    EXPECT_EQ(r.enc_inits, inits);  // changed in place, never rebuilt

    EXPECT_EQ(set("no-such-key", "1"), 1);
    EXPECT_EQ(set(nullptr, "1"), 1);
    EXPECT_EQ(get("no-such-key"), "<null>");
    rec_.metrics.avgms = 12.7;
    EXPECT_EQ(get("latency"), "12");

    // A rejected change rebuilds the whole module with the new value.
    fakeqsv::script.enc_query_failures = 1;
    ASSERT_EQ(set("quality", "1"), 0);
    EXPECT_EQ(r.enc_inits, inits + 1);
    EXPECT_EQ(r.enc_init.mfx.QPI, 35);
}

// Below API 1.7 every change rebuilds the module, keeping the changed parameter blocks.
TEST_F(QsvSession, OlderApiRebuildsTheModuleForEachChange) {
    ASSERT_EQ(start(320, 240, 6), 0);
    const auto &r = fakeqsv::rec;
    int inits = r.enc_inits;
    ASSERT_EQ(set("quality", "4"), 0);
    EXPECT_EQ(r.enc_inits, ++inits);
    EXPECT_EQ(r.enc_init.mfx.QPI, 22);
    EXPECT_EQ(r.enc_resets, 0);
    ASSERT_EQ(set("framerate", "50"), 0);
    EXPECT_EQ(r.enc_inits, ++inits);
    EXPECT_EQ(r.enc_init.mfx.FrameInfo.FrameRateExtN, 50u);
    EXPECT_EQ(r.enc_init.mfx.QPI, 22);
    ASSERT_EQ(api_->request_keyframe(&rec_), 0);
    EXPECT_EQ(r.enc_inits, ++inits);
    EXPECT_EQ(set("cur_nal", "3"), 0);
    EXPECT_EQ(set("quality", "9"), 1);
    EXPECT_EQ(r.enc_inits, inits);

    // A display change (cleanup, init) starts again from the defaults.
    api_->cleanup(&rec_);
    ASSERT_EQ(api_->init(&rec_, &img_, nullptr), 0);
    EXPECT_EQ(r.enc_init.mfx.QPI, 30);
    EXPECT_EQ(get("framerate"), "30");

    // A rebuild that fails leaves no encoder; put then drops frames without touching the SDK.
    fakeqsv::script.enc_init_status = MFX_ERR_DEVICE_FAILED;
    EXPECT_EQ(api_->request_keyframe(&rec_), 1);
    EXPECT_NE(TestLog::get().contents().find("Encoder failed to reinitialize."), std::string::npos);
    const int encodes = fakeqsv::rec.encodes;
    const size_t dropped =
        occurrences(TestLog::get().contents(), "Frame dropped: no encoder is running");
    const size_t recovered = occurrences(TestLog::get().contents(), "Frames are encoded again");
    for (uint32_t t = 1; t <= 3; ++t)
        EXPECT_EQ(put(t), 1);
    EXPECT_EQ(fakeqsv::rec.encodes.load(), encodes);
    // Told once for the run of dropped frames, and once when frames are encoded again.
    EXPECT_EQ(occurrences(TestLog::get().contents(), "Frame dropped: no encoder is running"),
              dropped + 1);
    // The next change rebuilds it.
    fakeqsv::script.enc_init_status = MFX_ERR_NONE;
    EXPECT_EQ(set("quality", "3"), 0);
    EXPECT_EQ(put(4), 0);
    EXPECT_EQ(put(5), 0);
    EXPECT_EQ(fakeqsv::rec.encodes.load(), encodes + 2);
    EXPECT_EQ(occurrences(TestLog::get().contents(), "Frames are encoded again"), recovered + 1);
}

// After a rebuild that failed, the SDK has no encoder whose parameters it could give: the next
// change and key-frame request build it again from the last good parameters, for either API.
TEST_F(QsvSession, FailedRebuildRecoversWithTheLastGoodParameters) {
    for (const int minor : {35, 6}) {
        SCOPED_TRACE(minor);
        if (inited_) api_->cleanup(&rec_);
        image_dealloc(&img_);
        fakeqsv::reset();
        ASSERT_EQ(start(320, 240, minor), 0);
        const auto &r = fakeqsv::rec;
        ASSERT_EQ(set("quality", "4"), 0);
        ASSERT_EQ(set("framerate", "50"), 0);

        // A resize whose rebuild fails leaves the module without an encoder.
        fakeqsv::script.enc_init_status = MFX_ERR_DEVICE_FAILED;
        EXPECT_EQ(set("resolution", "160x120"), 1);
        EXPECT_EQ(put(1), 1);
        EXPECT_EQ(get("quality"), "4");
        EXPECT_EQ(get("framerate"), "50");

        // A key-frame request with no encoder waits for the next init; a change rebuilds it.
        fakeqsv::script.enc_init_status = MFX_ERR_NONE;
        const int inits = r.enc_inits;
        EXPECT_EQ(api_->request_keyframe(&rec_), 0);
        ASSERT_EQ(set("quality", "3"), 0);
        EXPECT_EQ(r.enc_inits, inits + 1);
        EXPECT_EQ(r.enc_init.mfx.QPI, 26);
        EXPECT_EQ(r.enc_init.mfx.FrameInfo.FrameRateExtN, 50u);
        EXPECT_EQ(r.enc_init.mfx.FrameInfo.CropW, 160);
        EXPECT_EQ(r.enc_init.mfx.FrameInfo.CropH, 112);
        EXPECT_EQ(r.vpp_init.vpp.In.CropW, 320);
        EXPECT_EQ(r.vpp_init.vpp.Out.CropW, 160);
        EXPECT_EQ(r.vpp_init.vpp.Out.FrameRateExtN, 50u);
        take_chunks();
        ASSERT_EQ(put(2), 0);
        const std::vector<Chunk> chunks = take_chunks();
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks[0].width, 160);

        // The encoder runs again: a key-frame request and a change act on it as before.
        ASSERT_EQ(api_->request_keyframe(&rec_), 0);
        ASSERT_EQ(set("framerate", "25"), 0);
        EXPECT_EQ(get("framerate"), "25");
        EXPECT_EQ(get("quality"), "3");
        ASSERT_EQ(put(3), 0);

        // An encoder whose parameters cannot be read is rebuilt from the kept ones.
        fakeqsv::script.enc_get_failures = 1;
        const int before = r.enc_inits;
        ASSERT_EQ(api_->request_keyframe(&rec_), 0);
        EXPECT_EQ(r.enc_inits, before + 1);
        EXPECT_EQ(r.enc_init.mfx.QPI, 26);
        EXPECT_EQ(r.enc_init.mfx.FrameInfo.FrameRateExtN, 25u);
        EXPECT_EQ(r.enc_init.mfx.FrameInfo.CropW, 160);
        EXPECT_EQ(get("quality"), "3");
        ASSERT_EQ(put(4), 0);

        // After a failed rebuild, a display change (cleanup, init) starts from its own frame.
        fakeqsv::script.enc_init_status = MFX_ERR_DEVICE_FAILED;
        EXPECT_EQ(set("resolution", "240x180"), 1);
        fakeqsv::script.enc_init_status = MFX_ERR_NONE;
        api_->cleanup(&rec_);
        Image_t_new wide{};
        ASSERT_EQ(image_alloc(&wide, IMAGE_TYPE_BGRA, 640, 360), 0);
        EXPECT_EQ(api_->init(&rec_, &wide, nullptr), 0);
        EXPECT_EQ(r.enc_init.mfx.FrameInfo.CropW, 640);
        EXPECT_EQ(r.enc_init.mfx.QPI, 30);
        EXPECT_EQ(r.vpp_init.vpp.In.CropW, 640);
        api_->cleanup(&rec_);
        image_dealloc(&wide);
        ASSERT_EQ(api_->init(&rec_, &img_, nullptr), 0);
    }
}

TEST_F(QsvSession, ResolutionChangeRebuildsAtTheNewSize) {
    ASSERT_EQ(start(640, 360), 0);
    const auto &r = fakeqsv::rec;
    const int inits = r.enc_inits;
    EXPECT_EQ(set("resolution", "640x352"), 0);  // the current size
    EXPECT_EQ(r.enc_inits, inits);
    ASSERT_EQ(set("resolution", "320x180"), 0);
    EXPECT_EQ(r.enc_inits, inits + 1);
    EXPECT_EQ(r.enc_init.mfx.FrameInfo.CropW, 320);
    EXPECT_EQ(r.enc_init.mfx.FrameInfo.CropH, 176);
    EXPECT_EQ(r.enc_init.mfx.FrameInfo.Width, 320);
    EXPECT_EQ(r.enc_init.mfx.FrameInfo.Height, 176);
    EXPECT_EQ(r.vpp_init.vpp.Out.CropW, 320);
    EXPECT_EQ(r.vpp_init.vpp.Out.Height, 176);
    EXPECT_EQ(r.vpp_init.vpp.In.CropW, 640);
    EXPECT_EQ(rec_.encoded_nal.width, 320);
    EXPECT_EQ(rec_.encoded_nal.height, 176);
    ASSERT_EQ(put(5), 0);
    EXPECT_EQ(take_chunks()[0].width, 320);
}

TEST_F(QsvSession, KeyFrameRequestStartsANewSequence) {
    ASSERT_EQ(start(320, 240), 0);
    ASSERT_EQ(api_->request_keyframe(&rec_), 0);
    EXPECT_EQ(fakeqsv::rec.enc_resets, 1);
    EXPECT_TRUE(fakeqsv::rec.reset_new_sequence);
    // Between a cleanup and the next init (a display change) requests and changes still answer.
    api_->cleanup(&rec_);
    EXPECT_EQ(api_->request_keyframe(&rec_), 0);
    EXPECT_EQ(set("resolution", "320x240"), 1);
    ASSERT_EQ(api_->init(&rec_, &img_, nullptr), 0);
}

// Key-frame requests come from the network thread while the encoder thread encodes: a reset
// never lands between an encode and its wait.
TEST_F(QsvSession, KeyFrameRequestsDoNotRaceEncoding) {
    ASSERT_EQ(start(320, 240), 0);
    fakeqsv::script.slow_encode = true;
    std::atomic<bool> run{true};
    std::thread requests([&] {
        while (run) {
            api_->request_keyframe(&rec_);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i)
        put(static_cast<uint32_t>(i));
    run = false;
    requests.join();
    EXPECT_GT(fakeqsv::rec.enc_resets, 0);
    EXPECT_FALSE(fakeqsv::rec.overlap.load());
}

// Failures of the session or device answer init 1 with the step's line, and cleanup releases
// what was made.
TEST_F(QsvSession, InitFailuresAreAnswered) {
    struct Case {
        const char *what;
        void (*arrange)();
        const char *line;
    };
    const Case cases[] = {
        {"session", [] { fakeqsv::script.init_status = MFX_ERR_UNSUPPORTED; },
         "[MOD] Failed to init/query the SDK [mfxStatus: MFX_ERR_UNSUPPORTED]"},
        {"device", [] { fakeqsv::script.device_status = MFX_ERR_DEVICE_FAILED; },
         "[MOD] Failed to init the HW device [mfxStatus: MFX_ERR_DEVICE_FAILED]"},
        {"encoder", [] { fakeqsv::script.enc_init_status = MFX_ERR_INVALID_VIDEO_PARAM; },
         "[MOD] Failed to init the Encoder [mfxStatus: MFX_ERR_INVALID_VIDEO_PARAM]"},
    };
    ASSERT_EQ(image_alloc(&img_, IMAGE_TYPE_BGRA, 320, 240), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fakeqsv::reset();
        c.arrange();
        const size_t before = occurrences(TestLog::get().contents(), c.line);
        EXPECT_EQ(api_->init(&rec_, &img_, nullptr), 1);
        EXPECT_EQ(occurrences(TestLog::get().contents(), c.line), before + 1);
        api_->cleanup(&rec_);
        EXPECT_EQ(fakeqsv::rec.sdk_closes, fakeqsv::script.init_status == MFX_ERR_NONE ? 1 : 0);
        EXPECT_EQ(fakeqsv::rec.device_releases, 1);
        EXPECT_TRUE(fakeqsv::mid_lists.empty());
    }
}

}  // namespace
