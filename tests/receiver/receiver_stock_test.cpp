// The receiver library against a scripted streamer on Debian's stock ENet, an independent peer
// in its own process that writes the wire messages by hand: video that pauses while the sound
// goes on, sound without any video, a new buffering period, sound stamped far behind the video,
// and frames whose fragments run past their end marker. What the receiver did is read from the
// output plug-ins' event logs, its counters and its log lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "receiver_stream.h"
#include "wait.h"

using namespace receivertest;
using testsupport::ChildProcess;
using testsupport::wait_until;

namespace {

constexpr int kSoundMs = 10;

// One run of the stock streamer's script, from its connection to its disconnection; the
// receiver is back in INIT afterwards.
class StockStream {
  public:
    // args: the streamer's options and steps after HOST PORT; before_go runs just before the
    // script starts.
    StockStream(int caps, int period, const std::vector<std::string> &args,
                const std::function<void()> &before_go = {})
        : from_(Host::get().host_event_count()),
          started_ms_(get_timestamp()),
          child_(command(caps, period, args)) {
        ok_ = child_.started() && child_.wait_for("ready", nullptr, 10000) &&
              settings_applied(caps, period);
        // The script starts once the receiver streams with these settings: media sent before
        // would be handled under the previous ones.
        if (!ok_) return;
        if (before_go) before_go();
        child_.signal(SIGUSR1);
    }
    ~StockStream() { finish(); }

    bool ok() const { return ok_; }
    uint32_t started_ms() const { return started_ms_; }
    // The index of the host's first event of this stream.
    size_t from() const { return from_; }
    // Video stamp at which step n began, once its line was read (wait_step, wait_done); else 0.
    uint32_t step_ts(int n) const {
        const std::string prefix = step_prefix(n);
        for (const std::string &l : child_.lines())
            if (l.compare(0, prefix.size(), prefix) == 0)
                return static_cast<uint32_t>(std::stoul(l.substr(prefix.size())));
        return 0;
    }
    // Waits for step n to begin.
    bool wait_step(int n, int timeout_ms) { return child_.saw(step_prefix(n), timeout_ms); }
    // Waits for the script's end (its steps take timeout_ms of real time at most).
    bool wait_done(int timeout_ms) { return child_.saw("done", timeout_ms); }
    // The streamer leaves (once its script is done); the receiver ends the stream.
    bool finish() {
        if (finished_) return true;
        finished_ = true;
        child_.signal(SIGUSR1);
        const bool left = child_.saw("disconnected", 10000) && child_.wait_exit(5000) == 0;
        return Host::get().wait_conn_state(CLIENT_STATE_DISCONNECTED, 5000, from_) &&
               Host::get().wait_streaming(STREAMING_STATE_INIT, 5000) && left;
    }
    std::string transcript() const { return child_.transcript(); }

  private:
    static std::string step_prefix(int n) { return "step " + std::to_string(n) + " "; }
    static std::vector<std::string> command(int caps, int period,
                                            const std::vector<std::string> &args) {
        std::vector<std::string> c = {
            KC_STOCK_STREAMER, "127.0.0.1",           "8002", "--caps", std::to_string(caps),
            "--period",        std::to_string(period)};
        c.insert(c.end(), args.begin(), args.end());
        return c;
    }
    static bool settings_applied(int caps, int period) {
        return wait_until(
            [&] {
                if (ks->streaming_state.load() != STREAMING_STATE_STREAMING) return false;
                JB_t *master = kc_master_jb();
                if (!master->sync || master->sync->buffer_period.load() != period) return false;
                return !kc_audio_on() || ((caps & KC_CAPS_AUDIO) != 0) == (master == &ks->jb_aud);
            },
            5000, 2);
    }

    size_t from_;
    uint32_t started_ms_;
    ChildProcess child_;
    bool ok_ = false;
    bool finished_ = false;
};

// Sound elements stamped at or after ts played since local time ms, in the order played.
std::vector<Event> plays_from(uint32_t ms, uint32_t ts) {
    std::vector<Event> r;
    for (auto &p : plays_since(ms))
        if (static_cast<int32_t>(static_cast<uint32_t>(p.a) - ts) >= 0) r.push_back(p);
    return r;
}

// Sound elements stamped in [from_ts, to_ts) that were played since local time ms.
size_t played_between(uint32_t ms, uint32_t from_ts, uint32_t to_ts) {
    std::set<uint32_t> stamps;
    for (auto &p : plays_since(ms)) {
        const uint32_t ts = static_cast<uint32_t>(p.a);
        if (static_cast<int32_t>(ts - from_ts) >= 0 && static_cast<int32_t>(ts - to_ts) < 0)
            stamps.insert(ts);
    }
    return stamps.size();
}

// Video frames stamped in [from_ts, to_ts) decoded since local time ms.
size_t decoded_between(uint32_t ms, uint32_t from_ts, uint32_t to_ts) {
    size_t n = 0;
    for (auto &d : decodes_since(ms)) {
        const uint32_t ts = static_cast<uint32_t>(d.a);
        n += static_cast<int32_t>(ts - from_ts) >= 0 && static_cast<int32_t>(ts - to_ts) < 0;
    }
    return n;
}

// Of the frames stamped in [from_ts, to_ts) decoded since local time ms: how many, and how many
// of them left before the playback had reached them.
struct Following {
    size_t shown = 0, early = 0;
};
Following following_sound(uint32_t ms, uint32_t from_ts, uint32_t to_ts) {
    const Released rel = released_since(ms);
    Following f;
    for (auto &d : rel.decodes) {
        const uint32_t ts = static_cast<uint32_t>(d.a);
        if (static_cast<int32_t>(ts - from_ts) < 0 || static_cast<int32_t>(ts - to_ts) >= 0)
            continue;
        ++f.shown;
        if (!playback_reached(rel.plays, d)) ++f.early;
    }
    return f;
}

// The longest stretch of local time between two sound elements stamped in [from_ts, to_ts)
// played one after the other since local time ms.
int32_t longest_silence(uint32_t ms, uint32_t from_ts, uint32_t to_ts) {
    int32_t longest = 0;
    uint32_t last = 0;
    bool any = false;
    for (auto &p : plays_since(ms)) {
        const uint32_t ts = static_cast<uint32_t>(p.a);
        if (static_cast<int32_t>(ts - from_ts) < 0 || static_cast<int32_t>(ts - to_ts) >= 0)
            continue;
        if (any) longest = std::max(longest, static_cast<int32_t>(p.ms - last));
        last = p.ms;
        any = true;
    }
    return longest;
}

class StockStreamer : public ReceiverTest {
  protected:
    void SetUp() override {
        ReceiverTest::SetUp();
        ASSERT_TRUE(kc_audio_on()) << "the receiver runs without sound";
        ASSERT_TRUE(Host::get().wait_streaming(STREAMING_STATE_INIT, 10000));
    }
};

// ---- video absent while the sound goes on -------------------------------------------------------

class VideoGap : public StockStreamer, public ::testing::WithParamInterface<int> {};

// The streamer pauses its video for three seconds (as it does while it rebuilds its encoder
// after a display change) while its sound goes on, at the buffering periods of the "present"
// and "video" modes (with the longer one the gap comes before the video has filled the
// period). The sound keeps playing through the gap, and the video that comes back follows the
// sound's clock again.
TEST_P(VideoGap, SoundPlaysOnThroughAGapInTheVideo) {
    const int period = GetParam();
    StockStream s(3, period,
                  {"--ts", "1000000", "play:2000:av", "play:3000:a", "play:4000:av", "wait:1500"});
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.wait_done(20000)) << s.transcript();
    const uint32_t gap_ts = s.step_ts(1), back_ts = s.step_ts(2);
    ASSERT_NE(0u, gap_ts);
    ASSERT_NE(0u, back_ts);
    const size_t gap_elements = (back_ts - gap_ts) / kSoundMs;
    // Every element of the gap is played, none dropped (a loaded machine may cost a few).
    EXPECT_TRUE(wait_until(
        [&] { return played_between(s.started_ms(), gap_ts, back_ts) * 10 >= gap_elements * 9; },
        10000))
        << played_between(s.started_ms(), gap_ts, back_ts) << " of " << gap_elements
        << " sound elements of the gap played";
    // And played while the video was absent, not held until it came back: the sound of the
    // gap never stopped for long.
    EXPECT_LT(longest_silence(s.started_ms(), gap_ts, back_ts), 1000);
    // The video that comes back is shown, each frame once the sound has reached it (but for
    // the frames still held for the period when the sound stops: those leave on the video's own
    // clock once the sound has been quiet a while).
    const Following f = following_sound(s.started_ms(), back_ts, s.step_ts(3) - period - 500);
    EXPECT_GE(f.shown, 20u);
    EXPECT_EQ(0u, f.early) << "frames left before the playback reached them";
    EXPECT_TRUE(s.finish());
}

INSTANTIATE_TEST_SUITE_P(Periods, VideoGap, ::testing::Values(500, 2500));

class SoundAlone : public StockStreamer, public ::testing::WithParamInterface<int> {};

// A streamer that sends sound and no video at all, with a buffering period (the shortest of the
// modes, and one longer than the while after which the sound counts as stopped): the sound
// plays, and when it stops coming, what came plays out. Every element but those the buffer
// force-flushed (it held more than its most delay) is played, and none of the sound is held
// back by a buffering.
TEST_P(SoundAlone, WhatCamePlaysOut) {
    const int period = GetParam();
    StockStream s(3, period, {"--ts", "2000000", "play:3000:a", "wait:1500"});
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.wait_done(20000)) << s.transcript();
    const uint32_t end_ts = 2000000 + 3000;
    const auto played = [&] { return played_between(s.started_ms(), 2000000, end_ts); };
    EXPECT_TRUE(wait_until([&] { return played() >= 270; }, 10000))
        << played() << " of 300 sound elements played";
    // Read while the stream lasts: a stop clears the counters.
    const auto flushed = [] { return ks->jb_aud.metrics.num_frames_force_flushed.load(); };
    EXPECT_TRUE(wait_until([&] { return played() + flushed() >= 300; }, 10000))
        << played() << " of 300 sound elements played, " << flushed() << " force-flushed";
    EXPECT_TRUE(s.finish());
}

INSTANTIATE_TEST_SUITE_P(Periods, SoundAlone, ::testing::Values(500, 2500));

// A new buffering period reaches the video buffer while the sound is master: the video refills
// to it. The video, stamped 400 ms ahead of the sound, always holds frames waiting for the
// sound's position, so once the stream has settled only the new period can start a buffering.
// (The sound comes first, so that the master has released sound before the video comes.)
TEST_F(StockStreamer, NewPeriodRefillsTheVideoWhenTheSoundIsMaster) {
    StockStream s(3, 300,
                  {"--ts", "2500000", "--audio-offset", "-400", "play:1000:a", "play:2500:av",
                   "play:500:av", "period:600", "play:2000:av"});
    ASSERT_TRUE(s.ok());
    // Half a second before the new period.
    ASSERT_TRUE(s.wait_step(2, 10000)) << s.transcript();
    const uint32_t before = ks->jb_vid.metrics.num_buffering_events.load();
    // While sound and video still come.
    EXPECT_TRUE(
        wait_until([&] { return ks->jb_vid.metrics.num_buffering_events.load() > before; }, 2000));
    ASSERT_TRUE(s.wait_done(10000)) << s.transcript();
    EXPECT_TRUE(s.finish());
}

// ---- a new period while video comes ------------------------------------------------------------

struct NewPeriodCase {
    const char *name;
    uint32_t first_ts;  // stamp of the first frame
};

class NewPeriod : public StockStreamer, public ::testing::WithParamInterface<NewPeriodCase> {};

// Two frames under a long period, then a new period and four frames after it: the first of
// those would be the streamer's key frame for the new period. The receiver applies settings on
// its state-machine thread, while frames reach the video buffer from the network thread; here
// that thread is held (in the host's callback for READY, which the first frame brought) until
// the four frames are in the buffer, as a busy machine may be. The new period drops what came
// before it, and only that: the four frames are shown, the two before them are not. Also with
// stamps that wrap between the two frames before the period.
TEST_P(NewPeriod, DropsOnlyWhatCameBeforeIt) {
    const uint32_t ts = GetParam().first_ts;
    StockStream s(1, 30000,
                  {"--ts", std::to_string(ts), "frame:0,e1", "frame:0,e1", "period:0", "frame:0,e1",
                   "frame:0,e1", "frame:0,e1", "frame:0,e1"},
                  [] { Host::get().hold_connection_states(); });
    // Whatever happens below, the machine is let go before the stream ends.
    struct Release {
        ~Release() { Host::get().release_connection_states(); }
    } release;
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(Host::get().wait_conn_state(CLIENT_STATE_READY, 5000, s.from()));
    ASSERT_TRUE(s.wait_done(10000)) << s.transcript();
    ASSERT_TRUE(wait_until([] { return ks->jb_vid.metrics.frames_received.load() >= 6; }, 5000))
        << ks->jb_vid.metrics.frames_received.load() << " of 6 frames in the video buffer";
    ASSERT_EQ(30000, kc_master_jb()->sync->buffer_period.load()) << "the new period came first";
    Host::get().release_connection_states();

    // Steps 3 to 6 are the frames after the period.
    const uint32_t after = s.step_ts(3), end = s.step_ts(6) + 1;
    EXPECT_TRUE(wait_until([&] { return decoded_between(s.started_ms(), after, end) == 4; }, 5000))
        << decoded_between(s.started_ms(), after, end) << " of the 4 frames after the period shown";
    EXPECT_EQ(0u, decoded_between(s.started_ms(), ts, after))
        << "a frame held under the old period was shown";
    EXPECT_TRUE(s.finish());
}

INSTANTIATE_TEST_SUITE_P(Stamps, NewPeriod,
                         ::testing::Values(NewPeriodCase{"plain", 5000000},
                                           // 4294967280, then 24 after the wrap.
                                           NewPeriodCase{"wrapping", 0xfffffff0u}),
                         [](const ::testing::TestParamInfo<NewPeriodCase> &i) {
                             return std::string(i.param.name);
                         });

// ---- sound stamped far from the video -----------------------------------------------------------

// The sound's stamps lie a minute behind the video's: more than the video buffer can hold, so
// waiting for the sound's position would hold the picture for good. The video runs on its own
// clock instead, and follows the sound again once its stamps come back in reach.
TEST_F(StockStreamer, VideoRunsOnItsOwnClockWhileTheSoundIsOutOfReach) {
    testsupport::StdoutCapture &out = Host::get().out();
    const size_t log_from = out.mark();
    StockStream s(3, 500,
                  {"--ts", "3000000", "--audio-offset", "-60000", "play:6000:av", "offset:0",
                   "play:3000:av", "wait:1500"});
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.wait_done(30000)) << s.transcript();
    const uint32_t back_ts = s.step_ts(2);
    ASSERT_NE(0u, back_ts);
    // 150 frames while the sound is a minute behind: most are shown before the sound comes
    // back in reach (its first element stamped after the frames is played).
    ASSERT_TRUE(wait_until([&] { return !plays_from(s.started_ms(), 3000000).empty(); }, 10000));
    const uint32_t sound_back = plays_from(s.started_ms(), 3000000).front().ms;
    size_t shown = 0;
    for (auto &d : decodes_since(s.started_ms()))
        shown +=
            static_cast<uint32_t>(d.a) < back_ts && static_cast<int32_t>(d.ms - sound_back) < 0;
    EXPECT_GE(shown, 100u) << "of 150 frames shown while the sound was out of reach";
    EXPECT_TRUE(out.wait_for("[BUF] JB[V] master's position out of reach", 1000, log_from));
    // The sound played all along.
    EXPECT_GE(played_between(s.started_ms(), 3000000 - 60000, back_ts - 60000), 400u);
    // Once the sound's stamps are back, the video waits for its position again.
    EXPECT_TRUE(out.wait_for("[BUF] JB[V] follows the master's clock again", 5000, log_from));
    const Following f = following_sound(s.started_ms(), back_ts + 1000, s.step_ts(3) - 1000);
    EXPECT_GE(f.shown, 20u);
    EXPECT_EQ(0u, f.early) << "frames left before the playback reached them";
    EXPECT_TRUE(s.finish());
}

// ---- fragments past the end marker --------------------------------------------------------------

struct FragmentCase {
    const char *name;
    const char *fragments;  // as the streamer's frame step takes them
    bool malformed;
};

class Fragments : public StockStreamer, public ::testing::WithParamInterface<FragmentCase> {};

// One frame laid out as the case says, between whole frames: a frame with a fragment beyond its
// end marker (or two end markers) is dropped as malformed, counted and logged, never shown
// with a hole; the frames around it are shown.
TEST_P(Fragments, BeyondTheEndMarkerTheFrameIsMalformed) {
    const FragmentCase &c = GetParam();
    testsupport::StdoutCapture &out = Host::get().out();
    const size_t log_from = out.mark();
    StockStream s(
        1, 0, {"--ts", "4000000", "play:400:v", std::string("frame:") + c.fragments, "play:400:v"});
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.wait_done(10000)) << s.transcript();
    const uint32_t odd_ts = s.step_ts(1);
    ASSERT_NE(0u, odd_ts);
    // The ten frames before it and the nine after it are shown.
    EXPECT_TRUE(wait_until(
        [&] {
            return decoded_between(s.started_ms(), 4000000, odd_ts) >= 10 &&
                   decoded_between(s.started_ms(), odd_ts + 40, odd_ts + 400) >= 9;
        },
        5000))
        << decoded_between(s.started_ms(), 4000000, odd_ts) << " before, "
        << decoded_between(s.started_ms(), odd_ts + 40, odd_ts + 400) << " after";
    EXPECT_EQ(c.malformed ? 0u : 1u, decoded_between(s.started_ms(), odd_ts, odd_ts + 1));
    EXPECT_EQ(c.malformed ? 1u : 0u, ks->jb_vid.metrics.num_frames_malformed.load());
    EXPECT_EQ(c.malformed ? 1u : 0u,
              out.count("[BUF] JB[V] frame with fragments past its end marker, dropped", log_from));
    EXPECT_TRUE(s.finish());
}

INSTANTIATE_TEST_SUITE_P(Cases, Fragments,
                         ::testing::Values(
                             // Fragment 1 never sent, fragment 5 beyond the end marker at 2: three
                             // fragments for three places, but not the right ones.
                             FragmentCase{"beyond_after_the_marker", "0,e2,5", true},
                             FragmentCase{"beyond_before_the_marker", "0,5,e2", true},
                             FragmentCase{"beyond_first", "5,0,e2", true},
                             // Two end markers (the frame not yet complete at the first).
                             FragmentCase{"second_marker", "e2,0,e3", true},
                             // Whole, in any order: shown.
                             FragmentCase{"whole_out_of_order", "1,e2,0", false}),
                         [](const ::testing::TestParamInfo<FragmentCase> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace

int main(int argc, char **argv) {
    return receivertest::run_all(argc, argv);
}
