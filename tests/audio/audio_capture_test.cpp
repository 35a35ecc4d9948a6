// The loopback capture plug-in against a private PulseAudio server: a tone played on the speakers
// is captured, encoded by the Opus plug-in, decoded and found at its frequency and level; the
// speakers are muted while capturing and come back (a mute the user had set stays); a lost sink
// or a lost server is recovered; the user's routing is put back at cleanup.
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "../common/test_log.h"
#include "audio_modules.h"
#include "pulse_server.h"
#include "tone_level.h"
#include "utils/time.h"
#include "wait.h"

using namespace audiotest;
using testsupport::PulseServer;
using testsupport::wait_until;

namespace {

constexpr const char *kTap = "kelvane_tap";

class Capture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(TestLog::get().started());
        ASSERT_TRUE(pulse_.running()) << "pulseaudio did not start";
    }

    // Polls the capture for ms milliseconds, encoding what it captured.
    void pump(CaptureModule &cap, EncodeModule &enc, int ms) {
        const uint32_t end = get_timestamp() + static_cast<uint32_t>(ms);
        while (static_cast<int32_t>(get_timestamp() - end) < 0) {
            ASSERT_EQ(0, cap.get());
            enc.drain();
        }
    }

    // Polls until count more packets were encoded, at most timeout_ms.
    bool pump_packets(CaptureModule &cap, EncodeModule &enc, size_t count, int timeout_ms) {
        const size_t want = enc.packets.size() + count;
        const uint32_t end = get_timestamp() + static_cast<uint32_t>(timeout_ms);
        while (enc.packets.size() < want && static_cast<int32_t>(get_timestamp() - end) < 0) {
            if (cap.get() != 0) return false;
            enc.drain();
        }
        return enc.packets.size() >= want;
    }

    struct Element {
        std::vector<float> samples;
        uint32_t tstamp;
    };
    // Polls the capture until count more elements were taken from its ring as they are (no
    // encoder in between), at most timeout_ms.
    static bool take_elements(CaptureModule &cap, std::vector<Element> &out, size_t count,
                              int timeout_ms) {
        const size_t want = out.size() + count;
        const uint32_t end = get_timestamp() + static_cast<uint32_t>(timeout_ms);
        std::vector<float> buf(static_cast<size_t>(cap.rec().raw_frame.cb.buffsize) / 4);
        while (out.size() < want && static_cast<int32_t>(get_timestamp() - end) < 0) {
            if (cap.get() != 0) return false;
            for (;;) {
                uint32_t len = 0, ts = 0;
                cb_read(&cap.rec().raw_frame.cb, buf.data(), &len, &ts);
                if (len == 0) break;
                out.push_back({std::vector<float>(buf.begin(), buf.begin() + len / 4), ts});
            }
        }
        return out.size() >= want;
    }
    // The level of freq in the last count elements, read as the announced 48 kHz stereo.
    static double level_at(const std::vector<Element> &elements, size_t count, double freq) {
        std::vector<float> pcm;
        for (size_t i = elements.size() - count; i < elements.size(); ++i)
            pcm.insert(pcm.end(), elements[i].samples.begin(), elements[i].samples.end());
        return testsupport::tone_level(pcm.data(), pcm.size() / 2, 2, freq, 48000.0);
    }

    bool marker_exists() const { return access(pulse_.restore_marker().c_str(), F_OK) == 0; }
    // The marker notes a sink as muted by the capture.
    bool marker_notes_muted(const std::string &sink) const {
        std::ifstream in(pulse_.restore_marker());
        std::string line;
        while (std::getline(in, line))
            if (line == "muted " + sink) return true;
        return false;
    }

    // The tap is gone, the default is back and nothing is muted.
    void expect_restored(const std::string &sink) {
        EXPECT_FALSE(pulse_.has_sink(kTap));
        EXPECT_EQ(0, pulse_.count_modules("module-loopback"));
        EXPECT_EQ(sink, pulse_.default_sink());
        EXPECT_EQ(0, pulse_.muted(sink));
        EXPECT_FALSE(marker_exists());
    }

    PulseServer pulse_;
};

struct ToneCase {
    int rate;
    const char *format;
};

class CaptureTone : public Capture, public ::testing::WithParamInterface<ToneCase> {};

// What already plays on the speakers moves through the tap into the stream, at any sink rate and
// sample format, while the speakers are muted.
TEST_P(CaptureTone, IsCapturedEncodedAndFoundAtItsLevel) {
    const ToneCase c = GetParam();
    ASSERT_GE(pulse_.add_sink("speakers", c.rate, c.format), 0);
    ASSERT_TRUE(pulse_.set_default("speakers"));
    // Outlasts the bounded waits below, so that a loaded machine still captures it; ended with
    // the test.
    auto tone = pulse_.play_tone("speakers", 1000.0, 0.5, 30.0, c.rate);
    ASSERT_TRUE(wait_until([&] { return pulse_.count_sink_inputs() == 1; }));

    CaptureModule cap;
    ASSERT_TRUE(cap.loaded());
    EXPECT_EQ(MODULE_TYPE_AUDIO_CAPTURE, cap.attrib().type);
    ASSERT_EQ(0, cap.init());
    const AudioFrame_t &af = cap.rec().raw_frame;
    EXPECT_EQ(2, af.channels);
    EXPECT_EQ(48000, af.sampling_rate);
    EXPECT_EQ(4, af.format);
    EXPECT_EQ(480, af.frames);
    EXPECT_EQ(2000, cb_get_size(&af.cb));
    EXPECT_EQ(3840, af.cb.buffsize);
    EXPECT_EQ(kTap, pulse_.default_sink());
    EXPECT_EQ(0, pulse_.muted("speakers")) << "muted only when capture starts";

    EncodeModule enc;
    ASSERT_TRUE(enc.loaded());
    ASSERT_EQ(0, enc.init(&cap.rec().raw_frame));
    const uint32_t first_get = get_timestamp();
    pump(cap, enc, 1500);
    EXPECT_EQ(1, pulse_.muted("speakers"));
    EXPECT_TRUE(marker_notes_muted("speakers"));

    // About 100 packets a second, stamped on this process's clock 10 ms apart on average.
    ASSERT_GE(enc.packets.size(), 100u);
    EXPECT_LE(enc.packets.size(), 160u);
    EXPECT_LE(static_cast<int32_t>(enc.packets.front().tstamp - first_get), 200);
    EXPECT_GE(static_cast<int32_t>(enc.packets.front().tstamp - first_get), -50);
    for (size_t i = 1; i < enc.packets.size(); ++i) {
        EXPECT_GT(enc.packets[i].tstamp, enc.packets[i - 1].tstamp) << i;
        EXPECT_LE(enc.packets[i].data.size(), 1275u);
    }
    const double spacing = (enc.packets.back().tstamp - enc.packets.front().tstamp) /
                           static_cast<double>(enc.packets.size() - 1);
    EXPECT_NEAR(10.0, spacing, 1.0);

    // The last half second: 1 kHz at the level played, on both channels, and nothing else.
    const std::vector<float> pcm = opus_decode_all(enc.packets);
    ASSERT_GE(pcm.size(), 2u * 24000u);
    const float *tail = pcm.data() + pcm.size() - 2 * 24000;
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_NEAR(0.5, testsupport::tone_level(tail + ch, 24000, 2, 1000.0, 48000.0), 0.08);
        EXPECT_LT(testsupport::tone_level(tail + ch, 24000, 2, 1500.0, 48000.0), 0.02);
        EXPECT_LT(testsupport::tone_level(tail + ch, 24000, 2, 700.0, 48000.0), 0.02);
    }

    EXPECT_EQ(0, cap.cleanup());
    expect_restored("speakers");
}

INSTANTIATE_TEST_SUITE_P(Sinks, CaptureTone,
                         ::testing::Values(ToneCase{48000, "float32le"}, ToneCase{44100, "s16le"}),
                         [](const auto &info) {
                             return std::to_string(info.param.rate) + "_" + info.param.format;
                         });

TEST_F(Capture, MuteFollowsTheSetting) {
    // A sink the server would fall back to: the user's default must come back by name.
    ASSERT_GE(pulse_.add_sink("other"), 0);
    ASSERT_GE(pulse_.add_sink("speakers"), 0);
    ASSERT_TRUE(pulse_.set_default("speakers"));
    CaptureModule cap;
    ASSERT_EQ(0, cap.init());
    struct Step {
        const char *key;
        const char *value;
        int answer;
        int muted;
    };
    const Step before[] = {{"mute_speakers", "1", 0, 1}, {"mute_speakers", "0", 0, 0}};
    for (const Step &s : before) {
        EXPECT_EQ(s.answer, cap.set(s.key, s.value)) << s.value;
        EXPECT_EQ(s.muted, pulse_.muted("speakers")) << s.value;
    }
    ASSERT_EQ(0, cap.get());
    EXPECT_EQ(1, pulse_.muted("speakers")) << "the first get starts capture and mutes";
    const Step after[] = {{"mute_speakers", "2", 1, 1},
                          {"mute_speakers", "abc", 0, 0},
                          {"volume", "1", 0, 0},
                          {"mute_speakers", "1", 0, 1},
                          {"mute_speakers", nullptr, 0, 1},
                          {"mute_speakers", "1", 0, 1}};
    for (const Step &s : after) {
        EXPECT_EQ(s.answer, cap.set(s.key, s.value)) << s.key << " " << (s.value ? s.value : "-");
        EXPECT_EQ(s.muted, pulse_.muted("speakers")) << s.key << " " << (s.value ? s.value : "-");
        EXPECT_EQ(s.muted == 1, marker_notes_muted("speakers"));
    }
    EXPECT_NE(std::string::npos, TestLog::get().contents().find("[MOD] Invalid parameter value."));
    EXPECT_EQ(0, cap.cleanup());
    expect_restored("speakers");
}

// Speakers the user had muted are the user's: neither the start of capture, nor the setting, nor
// the end of capture notes or undoes their mute.
TEST_F(Capture, UserMuteIsLeftAlone) {
    ASSERT_GE(pulse_.add_sink("speakers"), 0);
    ASSERT_TRUE(pulse_.set_default("speakers"));
    ASSERT_TRUE(pulse_.set_mute("speakers", true));
    {
        CaptureModule cap;
        ASSERT_EQ(0, cap.init());
        EXPECT_EQ(0, cap.cleanup());
        EXPECT_EQ(1, pulse_.muted("speakers"));
    }
    CaptureModule cap;
    ASSERT_EQ(0, cap.init());
    ASSERT_EQ(0, cap.get());
    for (const char *value : {"1", "0", "1", "0"}) {
        EXPECT_EQ(0, cap.set("mute_speakers", value));
        EXPECT_EQ(1, pulse_.muted("speakers")) << value;
        EXPECT_FALSE(marker_notes_muted("speakers")) << value;
    }
    EXPECT_EQ(0, cap.cleanup());
    EXPECT_EQ(1, pulse_.muted("speakers"));
    EXPECT_FALSE(pulse_.has_sink(kTap));
    EXPECT_EQ("speakers", pulse_.default_sink());
    EXPECT_FALSE(marker_exists());
}

TEST_F(Capture, LostSinkIsFollowedToTheNewDefault) {
    const int first = pulse_.add_sink("speakers_a");
    ASSERT_GE(first, 0);
    ASSERT_GE(pulse_.add_sink("speakers_b"), 0);
    ASSERT_TRUE(pulse_.set_default("speakers_a"));
    CaptureModule cap;
    ASSERT_EQ(0, cap.init());
    EncodeModule enc;
    ASSERT_EQ(0, enc.init(&cap.rec().raw_frame));
    ASSERT_TRUE(pump_packets(cap, enc, 20, 3000));
    EXPECT_EQ(1, pulse_.muted("speakers_a"));
    EXPECT_EQ(0, pulse_.muted("speakers_b"));

    ASSERT_TRUE(pulse_.remove_module(first));
    const size_t before = enc.packets.size();
    ASSERT_TRUE(wait_until([&] {
        cap.get();
        enc.drain();
        return pulse_.muted("speakers_b") == 1;
    })) << "the new default was not taken";
    EXPECT_EQ(kTap, pulse_.default_sink());
    EXPECT_NE(std::string::npos, pulse_.pactl("list short modules").find("sink=speakers_b "));
    EXPECT_NE(std::string::npos,
              TestLog::get().contents().find(
                  "[MOD] Audio device speakers_a has been lost, attempting to reinitialize"));

    // The stream goes on with what now plays on the new default, later than before.
    auto tone = pulse_.play_tone("", 1000.0, 0.5, 30.0);
    double level = 0.0;
    EXPECT_TRUE(wait_until([&] {
        if (!pump_packets(cap, enc, 50, 2000)) return false;
        const std::vector<float> pcm =
            opus_decode_all(std::vector<Packet>(enc.packets.end() - 50, enc.packets.end()));
        level = testsupport::tone_level(pcm.data(), pcm.size() / 2, 2, 1000.0, 48000.0);
        return std::fabs(level - 0.5) < 0.08;
    })) << "level "
        << level;
    EXPECT_GT(enc.packets.back().tstamp, enc.packets[before - 1].tstamp);

    EXPECT_EQ(0, cap.cleanup());
    expect_restored("speakers_b");
}

struct RateChange {
    int first;
    int second;
};

class CaptureRateChange : public Capture, public ::testing::WithParamInterface<RateChange> {};

// The sink playing a tone goes and the new default mixes at another rate: the elements keep the
// format announced at init (480 frames at 48000 Hz), and the tone keeps its pitch.
TEST_P(CaptureRateChange, ElementsKeepTheAnnouncedFormat) {
    const RateChange c = GetParam();
    const int first = pulse_.add_sink("speakers_a", c.first);
    ASSERT_GE(first, 0);
    ASSERT_GE(pulse_.add_sink("speakers_b", c.second), 0);
    ASSERT_TRUE(pulse_.set_default("speakers_a"));
    auto tone = pulse_.play_tone("speakers_a", 1000.0, 0.5, 20.0);
    ASSERT_TRUE(wait_until([&] { return pulse_.count_sink_inputs() == 1; }));

    CaptureModule cap;
    ASSERT_EQ(0, cap.init());
    const AudioFrame_t &af = cap.rec().raw_frame;
    ASSERT_EQ(48000, af.sampling_rate);
    ASSERT_EQ(480, af.frames);
    ASSERT_EQ(2, af.channels);
    std::vector<Element> elements;
    double level = 0.0;
    EXPECT_TRUE(wait_until([&] {
        if (!take_elements(cap, elements, 50, 2000)) return false;
        level = level_at(elements, 50, 1000.0);
        return std::fabs(level - 0.5) < 0.08;
    })) << "before: level "
        << level;

    tone.reset();
    ASSERT_TRUE(pulse_.remove_module(first));
    ASSERT_TRUE(wait_until([&] {
        take_elements(cap, elements, 1, 100);
        return pulse_.muted("speakers_b") == 1;
    })) << "the new default was not taken";
    const size_t switched = elements.size();
    tone = pulse_.play_tone("", 1000.0, 0.5, 20.0);
    EXPECT_TRUE(wait_until([&] {
        if (!take_elements(cap, elements, 50, 2000)) return false;
        level = level_at(elements, 50, 1000.0);
        return std::fabs(level - 0.5) < 0.08;
    })) << "after: level "
        << level << ", at 1088 Hz " << level_at(elements, 50, 1088.0);
    EXPECT_LT(level_at(elements, 50, 1088.0), 0.05);
    for (size_t i = switched; i < elements.size(); ++i)
        ASSERT_EQ(2u * 480u, elements[i].samples.size()) << "element " << i;
    for (size_t i = 1; i < elements.size(); ++i)
        ASSERT_GT(static_cast<int32_t>(elements[i].tstamp - elements[i - 1].tstamp), 0) << i;

    EXPECT_EQ(0, cap.cleanup());
    expect_restored("speakers_b");
}

INSTANTIATE_TEST_SUITE_P(Sinks, CaptureRateChange,
                         ::testing::Values(RateChange{48000, 44100}, RateChange{44100, 96000}),
                         [](const auto &info) {
                             return std::to_string(info.param.first) + "_to_" +
                                    std::to_string(info.param.second);
                         });

struct StallCase {
    const char *name;
    bool mute_change;  // sent during the stall: its request times out, the connection is lost
};

class CaptureStall : public Capture, public ::testing::WithParamInterface<StallCase> {};

// The sound server stalls for 6 s under a running capture: capture comes back on the speakers
// (never on its own tap), its stamps never go back, and cleanup leaves the user's sinks, default
// and mute as they were.
TEST_P(CaptureStall, CaptureComesBackAndRoutingIsKept) {
    const StallCase c = GetParam();
    ASSERT_GE(pulse_.add_sink("other"), 0);
    ASSERT_GE(pulse_.add_sink("speakers"), 0);
    ASSERT_TRUE(pulse_.set_default("speakers"));
    auto tone = pulse_.play_tone("speakers", 1000.0, 0.5, 60.0);
    ASSERT_TRUE(wait_until([&] { return pulse_.count_sink_inputs() == 1; }));
    CaptureModule cap;
    ASSERT_EQ(0, cap.init());
    std::vector<Element> elements;
    ASSERT_TRUE(take_elements(cap, elements, 20, 3000));
    EXPECT_EQ(1, pulse_.muted("speakers"));

    pulse_.pause();
    const uint32_t stalled = get_timestamp();
    const auto poll_until = [&](uint32_t ms) {
        while (get_timestamp() - stalled < ms)
            take_elements(cap, elements, 1, 50);
    };
    poll_until(500);
    if (c.mute_change) {
        EXPECT_EQ(0, cap.set("mute_speakers", "0"));
    }
    poll_until(6000);
    pulse_.resume();

    // Back on the speakers, through a tap of its own, with the tone and the speakers muted.
    double level = 0.0;
    EXPECT_TRUE(wait_until(
        [&] {
            if (!take_elements(cap, elements, 50, 2000)) return false;
            level = level_at(elements, 50, 1000.0);
            return std::fabs(level - 0.5) < 0.08 && pulse_.muted("speakers") == 1;
        },
        20000))
        << "level " << level << ", muted " << pulse_.muted("speakers");
    EXPECT_EQ(kTap, pulse_.default_sink());
    EXPECT_EQ(1, pulse_.count_modules("module-loopback"));
    const std::string modules = pulse_.pactl("list short modules");
    EXPECT_NE(std::string::npos, modules.find("sink=speakers ")) << modules;
    EXPECT_EQ(std::string::npos, modules.find(std::string("sink=") + kTap + " ")) << modules;
    EXPECT_EQ(0, pulse_.muted("other"));
    for (size_t i = 1; i < elements.size(); ++i)
        ASSERT_GT(static_cast<int32_t>(elements[i].tstamp - elements[i - 1].tstamp), 0) << i;

    EXPECT_EQ(0, cap.cleanup());
    expect_restored("speakers");
}

INSTANTIATE_TEST_SUITE_P(Stalls, CaptureStall,
                         ::testing::Values(StallCase{"Quiet", false},
                                           StallCase{"WithMuteChange", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Capture, NoServerFailsInitCleanly) {
    pulse_.stop();
    CaptureModule cap;
    ASSERT_TRUE(cap.loaded());
    EXPECT_EQ(1, cap.init());
    const std::string log = TestLog::get().contents();
    EXPECT_NE(std::string::npos,
              log.find("[MOD] MMDeviceAudioSource::Initialize: Could not create IMMDevice = "
                       "AUDCLNT_E_SERVICE_NOT_RUNNING"));
    EXPECT_NE(std::string::npos, log.find("[MOD] Failed to initialize."));
    EXPECT_EQ(0, cap.set("mute_speakers", "1"));
    EXPECT_EQ(0, cap.cleanup());
}

// The server dies under a running capture and comes back: capture pauses, then resumes on the
// new server's default sink and mutes it; cleanup gives it back unmuted.
TEST_F(Capture, ServerGoingAwayPausesAndResumes) {
    ASSERT_GE(pulse_.add_sink("speakers"), 0);
    ASSERT_TRUE(pulse_.set_default("speakers"));
    CaptureModule cap;
    ASSERT_EQ(0, cap.init());
    EncodeModule enc;
    ASSERT_EQ(0, enc.init(&cap.rec().raw_frame));
    ASSERT_TRUE(pump_packets(cap, enc, 20, 3000));

    pulse_.stop(true);
    pump(cap, enc, 500);
    const size_t during = enc.packets.size();
    pump(cap, enc, 300);
    EXPECT_EQ(during, enc.packets.size()) << "nothing is captured without a server";
    EXPECT_NE(std::string::npos,
              TestLog::get().contents().find("[MOD] Audio device speakers has been lost"));

    ASSERT_TRUE(pulse_.start());
    ASSERT_GE(pulse_.add_sink("speakers"), 0);
    ASSERT_TRUE(pulse_.set_default("speakers"));
    ASSERT_TRUE(pump_packets(cap, enc, 50, 5000)) << "capture did not resume";
    EXPECT_EQ(1, pulse_.muted("speakers"));
    EXPECT_EQ(0, cap.cleanup());
    expect_restored("speakers");
}

}  // namespace
