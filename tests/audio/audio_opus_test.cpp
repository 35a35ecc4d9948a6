// The Opus encode plug-in and the Opus decode plug-in: what the encoder accepts, a tone through
// both at its level and with its time stamps, and undecodable packets dropped without harm.
#include <opus.h>

#include <algorithm>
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

// Opus packets of other lengths than 10 ms (a streamer may send 2.5, 5, 20 ms frames, or several
// frames in one packet): every element is a whole 10 ms, none padded with silence, stamped with
// the capture time of its first sample; sound cut off by a gap is dropped, not padded.
TEST(OpusDecode, ShortAndOddPacketsBecomeWholeTenMillisecondElements) {
    constexpr int kRate = 48000;
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_EQ(OPUS_OK, err);
    // A steady 1 kHz tone, frames samples at a time from sample `at`.
    auto tone = [](int at, int frames) {
        std::vector<float> pcm(static_cast<size_t>(frames) * 2);
        for (int i = 0; i < frames; ++i)
            pcm[2 * i] = pcm[2 * i + 1] =
                static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * (at + i) / 48000.0));
        return pcm;
    };
    struct Packet {
        std::vector<uint8_t> bytes;
        uint32_t tstamp;
        int frames;
    };
    auto encode = [&](int at, int frames) {
        std::vector<uint8_t> out(1500);
        const std::vector<float> pcm = tone(at, frames);
        const int n = opus_encode_float(enc, pcm.data(), frames, out.data(), 1500);
        EXPECT_GT(n, 0) << frames;
        out.resize(n > 0 ? n : 0);
        return out;
    };
    // 25 ms in one packet: five 5 ms frames joined.
    auto joined = [&](int at) {
        OpusRepacketizer *rp = opus_repacketizer_create();
        std::vector<std::vector<uint8_t>> parts;
        for (int i = 0; i < 5; ++i)
            parts.push_back(encode(at + i * 240, 240));
        for (auto &p : parts)
            EXPECT_EQ(OPUS_OK,
                      opus_repacketizer_cat(rp, p.data(), static_cast<opus_int32>(p.size())));
        std::vector<uint8_t> out(1500);
        const int n = opus_repacketizer_out(rp, out.data(), 1500);
        opus_repacketizer_destroy(rp);
        EXPECT_GT(n, 0);
        out.resize(n > 0 ? n : 0);
        return out;
    };
    // 2.5 ms x 8, 5 ms x 6, 20 ms, 25 ms, 2.5 ms x 4, 40 ms, 5 ms: 150 ms of sound from stamp
    // 1000 on; then,
    // after a gap, 5 ms and 5 ms from stamp 2000 on, and 2.5 ms left over that nothing completes.
    const int lengths[] = {120, 120, 120, 120, 120,  120, 120, 120, 240, 240,  240,
                           240, 240, 240, 960, 1200, 120, 120, 120, 120, 1920, 240};
    std::vector<Packet> packets;
    int at = 0;
    for (int frames : lengths) {
        const uint32_t ts = 1000 + static_cast<uint32_t>(at / 48);
        packets.push_back({frames == 1200 ? joined(at) : encode(at, frames), ts, frames});
        at += frames;
    }
    ASSERT_EQ(7200, at);
    // 2.5 ms that the gap cuts off, then sound that starts again at 2000.
    packets.push_back({encode(at, 120), 1000 + static_cast<uint32_t>(at / 48), 120});
    at = 48000;
    for (int frames : {240, 240, 120}) {
        packets.push_back(
            {encode(at, frames), 2000 + static_cast<uint32_t>((at - 48000) / 48), frames});
        at += frames;
    }
    opus_encoder_destroy(enc);

    LoadedModule<audio_decode_api_t> dec("libauddec_opus" KELVANE_MODULE_SUFFIX);
    ASSERT_TRUE(dec.loaded());
    AudioDecode_depr_t rec{};
    ASSERT_EQ(0, dec.api()->init(&rec));
    std::vector<uint32_t> stamps;
    std::vector<float> out;
    std::vector<float> element(480 * 2);
    for (const Packet &p : packets) {
        cb_write(&rec.encoded_frames, p.bytes.data(), static_cast<uint32_t>(p.bytes.size()),
                 p.tstamp);
        while (dec.api()->put(&rec) == 0) {
        }
        while (!cb_is_empty(&rec.raw_frame.cb)) {
            uint32_t len = 0, ts = 0;
            cb_read(&rec.raw_frame.cb, element.data(), &len, &ts);
            ASSERT_EQ(3840u, len) << "element " << stamps.size();
            stamps.push_back(ts);
            out.insert(out.end(), element.begin(), element.end());
        }
    }
    dec.api()->cleanup(&rec);
    std::vector<uint32_t> want;
    for (uint32_t t = 1000; t < 1150; t += 10)
        want.push_back(t);
    want.push_back(2000);
    // Stamps are whole milliseconds: an element that starts inside a packet may be 1 ms early.
    ASSERT_EQ(want.size(), stamps.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_LE(want[i] - stamps[i], 1u) << "element " << i << " stamped " << stamps[i];
    // No silence inside the 150 ms run: past the decoder's start-up, every 2.5 ms holds tone.
    for (size_t from = 2 * 960; from + 2 * 120 <= 2 * 7200; from += 2 * 120) {
        float peak = 0;
        for (size_t i = from; i < from + 2 * 120; ++i)
            peak = std::max(peak, std::fabs(out[i]));
        EXPECT_GT(peak, 0.2f) << "silence at sample " << from / 2;
    }
}

}  // namespace
