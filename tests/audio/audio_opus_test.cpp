// The Opus encode plug-in and the Opus decode plug-in: what the encoder accepts, a tone through
// both at its level and with its time stamps, and undecodable packets dropped without harm.
#include <cmath>
#include <cstring>

#include "../common/test_log.h"
#include "audio_modules.h"
#include "tone_level.h"

using namespace audiotest;

namespace {

// Elements of a 1 kHz sine at peak 0.5, stamped 10 ms apart from first_ts.
void write_tone(AudioFrame_t *af, int elements, uint32_t first_ts) {
    std::vector<float> pcm(static_cast<size_t>(af->frames) * af->channels);
    for (int e = 0; e < elements; ++e) {
        for (int i = 0; i < af->frames; ++i)
            for (int c = 0; c < af->channels; ++c)
                pcm[static_cast<size_t>(i) * af->channels + c] = static_cast<float>(
                    0.5 * std::sin(2 * M_PI * 1000.0 * (e * af->frames + i) / 48000.0));
        cb_write(&af->cb, pcm.data(), static_cast<uint32_t>(pcm.size() * sizeof(float)),
                 first_ts + static_cast<uint32_t>(e) * 10);
    }
}

struct Sound {
    AudioFrame_t af{};
    Sound(int channels, int rate, int format, int frames) {
        af.channels = channels;
        af.sampling_rate = rate;
        af.format = format;
        af.frames = frames;
        cb_init(&af.cb, 2000, channels * 4 * frames);
    }
    ~Sound() { cb_cleanup(&af.cb); }
};

TEST(OpusEncode, AcceptsOnly48kFloatTenMillisecondElements) {
    ASSERT_TRUE(TestLog::get().started());
    struct Case {
        int channels, rate, format, frames, answer;
    } cases[] = {
        {2, 48000, 4, 480, 0}, {1, 48000, 4, 480, 0},
        {6, 48000, 4, 480, 0}, {2, 48040, 4, 480, 0},  // a pass-through mix a little above 48000
        {2, 44100, 4, 480, 1}, {2, 48000, 2, 480, 1},
        {2, 48000, 4, 960, 1}, {0, 48000, 4, 480, 1},
    };
    for (const Case &c : cases) {
        Sound s(c.channels > 0 ? c.channels : 1, c.rate, c.format, c.frames);
        s.af.channels = c.channels;
        EncodeModule enc;
        ASSERT_TRUE(enc.loaded());
        EXPECT_EQ(c.answer, enc.init(&s.af)) << c.channels << " ch " << c.rate << " Hz format "
                                             << c.format << " frames " << c.frames;
    }
}

// Opus stand-in output as the receiver gets it: decoded by the decode plug-in into 10 ms
// elements of stereo float with the capture stamps, at the level that went in.
TEST(OpusRoundTrip, ToneKeepsItsLevelAndStamps) {
    for (int channels : {2, 1, 6}) {
        SCOPED_TRACE(channels);
        Sound s(channels, 48000, 4, 480);
        EncodeModule enc;
        ASSERT_EQ(0, enc.init(&s.af));
        EXPECT_EQ(MODULE_NO_DATA, enc.put());
        write_tone(&s.af, 100, 5000);
        enc.drain();
        ASSERT_EQ(100u, enc.packets.size());
        for (size_t i = 0; i < enc.packets.size(); ++i) {
            EXPECT_EQ(5000u + 10u * i, enc.packets[i].tstamp);
            EXPECT_GT(enc.packets[i].data.size(), 0u);
            EXPECT_LE(enc.packets[i].data.size(), 1275u);
        }

        LoadedModule<audio_decode_api_t> dec("libauddec_opus" KELVANE_MODULE_SUFFIX);
        ASSERT_TRUE(dec.loaded());
        AudioDecode_depr_t rec{};
        ASSERT_EQ(0, dec.api()->init(&rec));
        EXPECT_EQ(2, rec.raw_frame.channels);
        EXPECT_EQ(48000, rec.raw_frame.sampling_rate);
        EXPECT_EQ(4, rec.raw_frame.format);
        EXPECT_EQ(480, rec.raw_frame.frames);
        EXPECT_EQ(MODULE_NO_DATA, dec.api()->put(&rec));
        std::vector<float> out;
        std::vector<uint32_t> stamps;
        std::vector<float> element(480 * 2);
        for (const Packet &p : enc.packets) {
            cb_write(&rec.encoded_frames, p.data.data(), static_cast<uint32_t>(p.data.size()),
                     p.tstamp);
            while (dec.api()->put(&rec) == 0) {
            }
            while (!cb_is_empty(&rec.raw_frame.cb)) {
                uint32_t len = 0, ts = 0;
                cb_read(&rec.raw_frame.cb, element.data(), &len, &ts);
                ASSERT_EQ(3840u, len);
                stamps.push_back(ts);
                out.insert(out.end(), element.begin(), element.end());
            }
        }
        ASSERT_EQ(100u, stamps.size());
        for (size_t i = 0; i < stamps.size(); ++i)
            EXPECT_EQ(5000u + 10u * i, stamps[i]);
        const float *tail = out.data() + out.size() - 2 * 24000;
        const double want = channels == 6 ? 0.5 * 3 : 0.5;  // four more channels folded in
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_NEAR(want, testsupport::tone_level(tail + ch, 24000, 2, 1000.0, 48000.0),
                        0.05 * want);
            EXPECT_LT(testsupport::tone_level(tail + ch, 24000, 2, 3000.0, 48000.0), 0.02);
        }
        dec.api()->cleanup(&rec);
        EXPECT_EQ(nullptr, rec.encoded_frames.elems);
        EXPECT_EQ(nullptr, rec.raw_frame.cb.elems);
    }
}

// Packets a streamer could send that are no Opus: dropped one by one with one log line, the good
// packets around them decode, nothing is written beyond a slot.
TEST(OpusDecode, BadPacketsAreDroppedAndGoodOnesStillDecode) {
    Sound s(2, 48000, 4, 480);
    EncodeModule enc;
    ASSERT_EQ(0, enc.init(&s.af));
    write_tone(&s.af, 4, 100);
    enc.drain();
    ASSERT_EQ(4u, enc.packets.size());

    LoadedModule<audio_decode_api_t> dec("libauddec_opus" KELVANE_MODULE_SUFFIX);
    AudioDecode_depr_t rec{};
    ASSERT_EQ(0, dec.api()->init(&rec));
    std::vector<uint8_t> no_frames(1490, 0x55);
    no_frames[0] = 0x03;  // code 3: a frame count follows
    no_frames[1] = 0x00;  // ... of no frames
    const std::vector<std::vector<uint8_t>> bad = {
        {},                                    // empty: no packet at all
        {0xff, 0xff, 0xff},                    // code 3 without its frames
        {0x0b, 0xff, 0xff, 0xff, 0xff, 0xff},  // frame length beyond the packet
        no_frames,                             // the largest payload a receiver takes
    };
    std::vector<uint32_t> stamps;
    std::vector<float> element(480 * 2);
    for (size_t i = 0; i < enc.packets.size(); ++i) {
        const std::vector<uint8_t> &b = bad[i];
        cb_write(&rec.encoded_frames, b.data(), static_cast<uint32_t>(b.size()), 1);
        cb_write(&rec.encoded_frames, enc.packets[i].data.data(),
                 static_cast<uint32_t>(enc.packets[i].data.size()), enc.packets[i].tstamp);
        while (dec.api()->put(&rec) == 0) {
        }
        while (!cb_is_empty(&rec.raw_frame.cb)) {
            uint32_t len = 0, ts = 0;
            cb_read(&rec.raw_frame.cb, element.data(), &len, &ts);
            EXPECT_LE(len, 3840u);
            stamps.push_back(ts);
        }
    }
    EXPECT_EQ((std::vector<uint32_t>{100, 110, 120, 130}), stamps);
    const std::string log = TestLog::get().contents();
    EXPECT_NE(std::string::npos, log.find("[MOD] Audio packet dropped"));
    dec.api()->cleanup(&rec);
}

}  // namespace
