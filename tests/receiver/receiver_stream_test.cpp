// The receiver library against a scripted streamer on the project's transport: the handshake on
// the wire, one streamer at a time, the jitter buffers' release rules, clock sync with the
// playback plug-in, network feedback and hostile input. What the receiver did is read from the
// state object, the output plug-ins' event logs and the log lines.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "receiver_stream.h"
#include "wait.h"

using namespace receivertest;
using testsupport::FakeStreamer;

namespace {

// ---- handshake, one streamer at a time ----------------------------------------------------------

TEST_F(ReceiverTest, HandshakeOnTheWireAndDisplayCallsFollowTheConnection) {
    sleep_ms_(5);  // past the start-up's own display calls
    const uint32_t t0 = get_timestamp();
    Stream s;
    ASSERT_TRUE(s.ok());
    FakeStreamer &f = s.fake();
    FakeStreamer::Received r;
    ASSERT_TRUE(f.wait_message(NM_TYPE_INIT, &r, 1000));
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0}), r.bytes);
    ASSERT_TRUE(f.wait_message(NM_TYPE_VERSION, &r, 1000));
    ASSERT_EQ(55u, r.bytes.size());
    EXPECT_EQ((std::vector<uint8_t>{2, 0, 52, 0, 1, 0, 1, 0, 0x2e}),
              std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + 9));
    EXPECT_EQ("\nv1.0.7-u2", std::string(r.bytes.begin() + 45, r.bytes.end()));
    ASSERT_TRUE(f.wait_message(NM_TYPE_SET_VIDEO_PARAMS, &r, 1000));
    EXPECT_EQ((std::vector<uint8_t>{4,    0, 0x11, 0, 0,    2, 0x80, 0, 0,    1,
                                    0xe0, 0, 0,    2, 0x80, 0, 0,    1, 0xe0, 0}),
              r.bytes);

    // Another version is reported to the host and still answered.
    const size_t svp = f.count(NM_TYPE_SET_VIDEO_PARAMS);
    f.send_version(1, 2);
    ASSERT_TRUE(Host::get().out().wait_for(
        "[PRO] Protocol version mismatch. [remote: 1.2][local: 1.1]", 2000));
    for (int i = 0; i < 100 && f.count(NM_TYPE_SET_VIDEO_PARAMS) == svp; ++i)
        sleep_ms_(10);
    EXPECT_EQ(svp + 1, f.count(NM_TYPE_SET_VIDEO_PARAMS));

    f.send_frame(1000, {"ab", "cd"});
    ASSERT_TRUE(Host::get().wait_conn_state(CLIENT_STATE_READY, 2000, s.from()));
    ASSERT_TRUE(wait_decodes(t0, 1, 2000));
    EXPECT_EQ(4u, decodes_since(t0)[0].b);
    s.end();

    std::vector<int> states;
    bool mismatch = false;
    for (auto &e : Host::get().host_events()) {
        if (e.what == "conn") {
            states.push_back(e.value);
            EXPECT_EQ("127.0.0.1", e.ip);
        }
        mismatch |= e.what == "mismatch" && e.value == 102;
    }
    EXPECT_TRUE(mismatch);
    const std::vector<int> tail(states.end() - 4, states.end());
    EXPECT_EQ((std::vector<int>{CLIENT_STATE_CONNECTED, CLIENT_STATE_HANDSHAKING,
                                CLIENT_STATE_READY, CLIENT_STATE_DISCONNECTED}),
              tail);
    std::vector<std::string> display;
    for (auto &e : Host::get().events("viddisp.events"))
        if (static_cast<int32_t>(e.ms - t0) >= 0 && e.name != "frame") display.push_back(e.name);
    // The first shown frame (display thread) and the dismissal at READY (state-machine thread)
    // may come in either order; everything else is ordered.
    const std::vector<std::string> want = {"param_show", "show", "param_dismiss", "hide",
                                           "param_clear_bg"};
    if (display.size() == want.size() && display[1] == "param_dismiss" && display[2] == "show")
        std::swap(display[1], display[2]);
    EXPECT_EQ(want, display);
    EXPECT_FALSE(Host::get().events_named("viddec.events", "flush", t0).empty());
}

TEST_F(ReceiverTest, SecondStreamerGetsOneBusyAnswerAndTheStreamGoesOn) {
    Stream s;
    ASSERT_TRUE(s.ok());
    s.fake().send_frame(2000, {"x"});
    ASSERT_TRUE(Host::get().wait_conn_state(CLIENT_STATE_READY, 2000, s.from()));
    const size_t host_events = Host::get().host_event_count();

    FakeStreamer second;
    ASSERT_TRUE(second.connect("127.0.0.1", 8002));
    FakeStreamer::Received r;
    ASSERT_TRUE(second.wait_message(NM_TYPE_ERROR, &r, 2000));
    std::vector<uint8_t> busy = {0x12, 0, 0x15, 1};
    busy.resize(24, 0);
    EXPECT_EQ(busy, r.bytes);
    sleep_ms_(200);
    EXPECT_EQ(1u, second.received().size());
    second.disconnect();
    ASSERT_TRUE(second.wait_disconnected(3000));

    const uint32_t t = get_timestamp();
    s.fake().send_frame(2040, {"y"});
    EXPECT_TRUE(wait_decodes(t, 1, 2000));
    EXPECT_EQ(host_events, Host::get().host_event_count());
}

TEST_F(ReceiverTest, VanishedStreamerIsNoticedAndTheNextOneIsTaken) {
    const size_t from = Host::get().host_event_count();
    {
        FakeStreamer gone;
        ASSERT_TRUE(gone.connect("127.0.0.1", 8002));
        ASSERT_TRUE(gone.handshake());
        gone.send_frame(3000, {"z"});
        ASSERT_TRUE(Host::get().wait_conn_state(CLIENT_STATE_READY, 2000, from));
    }  // its host goes away without a word
    ASSERT_TRUE(Host::get().wait_conn_state(CLIENT_STATE_DISCONNECTED, 30000, from));
    ASSERT_TRUE(Host::get().wait_streaming(STREAMING_STATE_INIT, 3000));
    const uint32_t t = get_timestamp();
    Stream next;
    ASSERT_TRUE(next.ok());
    next.fake().send_frame(5000, {"n"});
    EXPECT_TRUE(wait_decodes(t, 1, 2000));
}

// ---- jitter buffer without a buffering period ---------------------------------------------------

// Frames sent 40 ms apart, none of them timing out (see FrameTimeout for that).
struct JbCase {
    const char *name;
    // Sends the frames; answers the capture stamps it expects to be delivered, in order.
    std::vector<uint32_t> (*script)(FakeStreamer &f);
    // Counters read during the stream. A late maintenance pass may find a frame behind a
    // flushed one already 200 ms old and flush it too: so at least `force_flushed` frames are
    // flushed, the rest complete; the others are exact.
    int force_flushed, losses, late, reorders;
};

std::vector<uint32_t> complete_frames(FakeStreamer &f) {
    std::vector<uint32_t> ts;
    for (int i = 0; i < 8; ++i) {
        f.send_frame(10000 + i * kFrameGapMs, {bytes(100, 'a'), bytes(50, 'b')});
        ts.push_back(10000 + i * kFrameGapMs);
        sleep_ms_(kFrameGapMs);
    }
    return ts;
}

// Frame 2 lacks fragment 1: held until a frame 200 ms newer exists, then delivered with what
// arrived, followed at once by the frames behind it.
std::vector<uint32_t> missing_fragment(FakeStreamer &f) {
    std::vector<uint32_t> ts;
    for (int i = 0; i < 10; ++i) {
        const uint32_t t = 20000 + i * kFrameGapMs;
        if (i == 2)
            f.send_frame(t, {bytes(100, 'a'), bytes(50, 'b')}, {1});
        else
            f.send_frame(t, {bytes(100, 'a'), bytes(50, 'b')});
        ts.push_back(t);
        sleep_ms_(kFrameGapMs);
    }
    return ts;
}

// After 40000 was delivered, fragments of it and of an older frame are late. They are sent once
// 40000 has reached the decoder, and the counters are read once both were taken in.
std::vector<uint32_t> late_script(FakeStreamer &f) {
    const uint32_t t0 = get_timestamp();
    f.send_frame(40000, {"a"});
    if (!testsupport::wait_until([&] { return decode_of(decodes_since(t0), 40000) != nullptr; },
                                 5000, 10))
        return {40000};
    const uint32_t late_before = ks->jb_vid.metrics.num_too_late_packets.load();
    f.send_video(40000, 0, "late");
    f.send_video(39960, 0, "older");
    testsupport::wait_until(
        [&] { return ks->jb_vid.metrics.num_too_late_packets.load() >= late_before + 2; }, 5000,
        10);
    return {40000};
}

// Fragments 0, 2, 1, 1 (again) and the end marker: one frame, delivered once.
std::vector<uint32_t> reorder_script(FakeStreamer &f) {
    f.send_video(50000, 0, "0");
    f.send_video(50000, 2, "2");
    f.send_video(50000, 1, "1");
    f.send_video(50000, 1, "1");
    f.send_video(50000, 3, "");
    sleep_ms_(300);
    return {50000};
}

class JbRules : public ReceiverTest, public ::testing::WithParamInterface<JbCase> {};

TEST_P(JbRules, ReleasesAndCounts) {
    const JbCase &c = GetParam();
    const uint32_t t0 = get_timestamp();
    Stream s;
    ASSERT_TRUE(s.ok());
    const std::vector<uint32_t> want = c.script(s.fake());
    ASSERT_TRUE(wait_decodes(t0, want.size(), 3000));
    sleep_ms_(100);
    std::vector<uint32_t> got;
    for (auto &e : decodes_since(t0))
        got.push_back(static_cast<uint32_t>(e.a));
    EXPECT_EQ(want, got);
    Host &h = Host::get();
    const json_int_t flushed = h.vjb("num_frames_force_flushed");
    const json_int_t timed_out = h.vjb("num_frames_timed_out");
    EXPECT_EQ(static_cast<json_int_t>(want.size()),
              h.vjb("num_frames_completed") + flushed + timed_out);
    EXPECT_GE(flushed, c.force_flushed);
    EXPECT_EQ(0, timed_out);
    // Only frames that were incomplete (or behind one) leave other than complete. A pass that a
    // loaded machine holds up finds complete frames behind an incomplete one already deeper than
    // the maximum delay, and they are flushed with it: a few more, never the stream.
    EXPECT_LE(flushed, c.force_flushed + 3);
    EXPECT_EQ(c.losses, h.vjb("num_packet_losses"));
    EXPECT_EQ(c.late, h.vjb("num_late_packets"));
    EXPECT_EQ(c.reorders, h.vjb("num_reorders"));
}

INSTANTIATE_TEST_SUITE_P(Cases, JbRules,
                         ::testing::Values(JbCase{"complete", complete_frames, 0, 0, 0, 0},
                                           JbCase{"missing_fragment", missing_fragment, 1, 1, 0, 0},
                                           JbCase{"late", late_script, 0, 0, 2, 0},
                                           JbCase{"reorder_duplicate", reorder_script, 0, 0, 0, 2}),
                         [](const ::testing::TestParamInfo<JbCase> &i) {
                             return std::string(i.param.name);
                         });

// The frame time-out. A (incomplete) now; B (incomplete, 40 ms after A in capture time) a second
// later; then C (complete, 200 ms after A): C makes A 200 ms deep, and A is flushed. In that
// pass B, only 160 ms deep, can leave only by the time-out, as its last fragment came a second
// after A's; nothing deeper comes until D (200 ms after B), which is sent once B left or A was
// seen leaving alone. With a longer time-out B waits, and D flushes it.
struct TimeoutCase {
    const char *name;
    int timeout;
    bool b_times_out;
};

class FrameTimeout : public ReceiverTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(FrameTimeout, IncompleteFrameAfterAReleaseLeavesOnlyByTheTimeout) {
    const TimeoutCase &c = GetParam();
    jb_set_frame_timeout(&ks->jb_vid, c.timeout);
    const uint32_t t0 = get_timestamp();
    Stream s;
    ASSERT_TRUE(s.ok());
    FakeStreamer &f = s.fake();
    f.send_frame(31000, {"a", "b"}, {1});
    sleep_ms_(1000);
    f.send_frame(31040, {"a", "b"}, {1});
    sleep_ms_(kFrameGapMs);
    f.send_frame(31200, {"c"});
    // The pass C starts: A is flushed, and B leaves with them (released by the time-out) or
    // stays.
    ASSERT_TRUE(wait_decodes(t0, c.b_times_out ? 3 : 1, 5000)) << decodes_since(t0).size();
    f.send_frame(31240, {"d"});
    ASSERT_TRUE(wait_decodes(t0, 4, 5000));
    std::vector<uint32_t> got;
    for (auto &e : decodes_since(t0))
        got.push_back(static_cast<uint32_t>(e.a));
    EXPECT_EQ((std::vector<uint32_t>{31000, 31040, 31200, 31240}), got);
    Host &h = Host::get();
    EXPECT_EQ(c.b_times_out ? 1 : 0, h.vjb("num_frames_timed_out"));
    EXPECT_EQ(c.b_times_out ? 1 : 2, h.vjb("num_frames_force_flushed"));
    EXPECT_EQ(2, h.vjb("num_frames_completed"));
    EXPECT_EQ(2, h.vjb("num_packet_losses"));
    jb_set_frame_timeout(&ks->jb_vid, KC_DEFAULT_JB_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameTimeout,
                         ::testing::Values(TimeoutCase{"timeout_250", 250, true},
                                           TimeoutCase{"timeout_2000", 2000, false}),
                         [](const ::testing::TestParamInfo<TimeoutCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(ReceiverTest, CompleteFrameReachesTheDecoderPromptlyWithItsBytesInOrder) {
    const uint32_t t0 = get_timestamp();
    Stream s;
    ASSERT_TRUE(s.ok());
    constexpr int kFrames = 20;
    for (int i = 0; i < kFrames; ++i) {
        s.fake().send_video(60000 + i * 40, 1, "BB");
        s.fake().send_video(60000 + i * 40, 0, "AAA");
        s.fake().send_video(60000 + i * 40, 2, "");
        sleep_ms_(kFrameGapMs);
    }
    ASSERT_TRUE(wait_decodes(t0, kFrames, 5000));
    auto d = decodes_since(t0);
    for (int i = 0; i < kFrames; ++i) {
        const Event *e = decode_of(d, 60000 + i * 40);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(5u, e->b);
    }
    // Released for being complete, not flushed by newer frames: the last one has no newer
    // frame at all, so it is only released when its completeness is seen.
    EXPECT_EQ(kFrames, Host::get().vjb("num_frames_completed"));
    EXPECT_EQ(0, Host::get().vjb("num_frames_force_flushed"));
    // Each left on the wake that the fragment completing it gave the release thread, not when
    // that thread's idle wait ran out (which a loaded machine may make coincide with a frame's
    // completion now and then).
    EXPECT_GE(ks->jb_vid.metrics.num_releases_woken.load(), kFrames * 3u / 4)
        << ks->jb_vid.metrics.num_releases_on_bound.load() << " released when the wait ran out";
    // The display file holds the fragments in id order.
    std::ifstream in(Host::get().dir() + "/display.h264", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, all.find("AAABBAAABB"));
}

// ---- buffering period, pacing, clock sync -------------------------------------------------------

TEST_F(ReceiverTest, BufferingPeriodPacesTheMasterAndRefillsAfterAGap) {
    testsupport::StdoutCapture &out = Host::get().out();
    const size_t log_from = out.mark();
    const uint32_t t0 = get_timestamp();
    Stream s(1, 300);
    ASSERT_TRUE(s.ok());
    const uint32_t first_sent = get_timestamp();
    uint32_t ts = 70000;
    for (int i = 0; i < 30; ++i, ts += kFrameGapMs) {
        s.fake().send_frame(ts, {"v"});
        sleep_ms_(kFrameGapMs);
    }
    auto d = decodes_since(t0);
    ASSERT_GE(d.size(), 15u);
    // Nothing leaves before the buffer holds the period's worth of capture time.
    EXPECT_GE(static_cast<int32_t>(d[0].ms - first_sent), 280);
    std::vector<int> gaps;
    for (size_t i = 2; i < d.size(); ++i)
        gaps.push_back(static_cast<int>(d[i].ms - d[i - 1].ms));
    std::sort(gaps.begin(), gaps.end());
    EXPECT_NEAR(kFrameGapMs, gaps[gaps.size() / 2], 12);
    EXPECT_EQ(0, Host::get().vjb("num_frames_force_flushed"));
    EXPECT_TRUE(out.wait_for("[BUF] Streaming paused due to buffering.", 100, log_from));
    EXPECT_TRUE(out.wait_for("[BUF] Buffering complete, streaming resumed.", 100, log_from));

    // A gap empties the buffer (buffering again); a burst over the maximum delay is flushed.
    sleep_ms_(600);
    for (int i = 0; i < 15; ++i, ts += kFrameGapMs)
        s.fake().send_frame(ts, {"w"});
    sleep_ms_(800);
    EXPECT_GE(Host::get().vjb("num_frames_force_flushed"), 1);
    EXPECT_GE(ks->jb_vid.metrics.num_buffering_events.load(), 2u);
}

TEST_F(ReceiverTest, VideoFollowsThePlaybackClockWhenAudioIsMaster) {
    ASSERT_TRUE(kc_audio_on());
    // The sound is sent as it plays: should this sender stall for the master's quiet while, the
    // sound runs dry and the video rightly runs on its own clock. A run in which it stalled for
    // half that while (the rest left to the receiver's own delays) proves nothing and is made
    // again.
    constexpr int32_t kStalledMs = JB_MASTER_QUIET_MS / 2;
    uint32_t t0 = 0;
    int32_t stall = 0;
    std::unique_ptr<Stream> stream;
    for (int attempt = 0; attempt < 5; ++attempt) {
        stream.reset();
        t0 = get_timestamp();
        stream = std::make_unique<Stream>(3, 300);
        Stream &s = *stream;
        ASSERT_TRUE(s.ok());
        // Each attempt's stamps go on from the last one's.
        uint32_t ts = 80000 + attempt * 2000;
        uint32_t last_burst = 0;
        stall = 0;
        // Sound in bursts of four 10 ms elements every 40 ms, with a video frame.
        for (int i = 0; i < 150; ++i, ts += 10) {
            if (i % 4 == 0) {
                const uint32_t now = get_timestamp();
                if (last_burst != 0)
                    stall = std::max(stall, static_cast<int32_t>(now - last_burst));
                last_burst = now;
                for (uint32_t k = 0; k < 4; ++k)
                    s.fake().send_audio(ts + k * 10, bytes(160, 'o'));
                s.fake().send_frame(ts, {"v"});
            }
            sleep_ms_(10);
        }
        sleep_ms_(200);
        if (stall <= kStalledMs) break;
    }
    ASSERT_LE(stall, kStalledMs) << "the sender stalled in every attempt";
    Host &h = Host::get();
    const Released rel = released_since(t0);
    const std::vector<Event> &plays = rel.plays;
    ASSERT_GE(plays.size(), 50u);
    ASSERT_GE(rel.decodes.size(), 10u);
    for (auto &d : rel.decodes) {
        EXPECT_TRUE(playback_reached(plays, d))
            << "video " << d.a << " left before playback reached it";
    }
    // Playback paused while buffering, resumed after it.
    auto pauses = h.events_named("audplay.events", "pause", t0);
    bool paused = false, resumed_after = false;
    for (auto &p : pauses) {
        if (p.a == 1) paused = true;
        if (p.a == 0 && paused) resumed_after = true;
    }
    EXPECT_TRUE(paused);
    EXPECT_TRUE(resumed_after);
    // The played elements are paced like a sound card, about one per 10 ms, though they come
    // four at a time: unpaced, most would follow each other at once. (The median holds however
    // late the sender's bursts are on a loaded machine.)
    std::vector<int32_t> gaps;
    for (size_t i = 11; i < plays.size(); ++i)
        gaps.push_back(static_cast<int32_t>(plays[i].ms - plays[i - 1].ms));
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps[gaps.size() / 2], 7);
    EXPECT_LE(gaps[gaps.size() / 2], 25);
}

// Audio is master and plays in real time while video comes in a burst far ahead of it: the
// slave holds what it cannot release yet, but not past its bound (what it drops is counted and
// logged once). Then the sound stops: once the master has been quiet a while, video runs on its
// own clock and is shown.
TEST_F(ReceiverTest, BurstAheadOfTheSoundStaysBoundedAndPlaysOnceTheSoundStops) {
    testsupport::StdoutCapture &out = Host::get().out();
    const size_t log_from = out.mark();
    const uint32_t t0 = get_timestamp();
    Stream s(3, 300);
    ASSERT_TRUE(s.ok());
    uint32_t ts = 120000;
    const int frames = JB_MAX_FRAMES + 200;
    for (int i = 0; i < frames; ++i, ts += kFrameGapMs) {
        s.fake().send_frame(ts, {"s"});
        if (i % 4 == 0) s.fake().send_audio(120000 + i / 4 * 10, bytes(160, 'o'));
        if (i % 50 == 0) sleep_ms_(5);
    }
    for (int i = 0; i < 500 && ks->jb_vid.metrics.frames_received.load() < unsigned(frames); ++i)
        sleep_ms_(10);
    EXPECT_EQ(unsigned(frames), ks->jb_vid.metrics.frames_received.load());
    EXPECT_LE(Host::get().vjb("num_frames"), JB_MAX_FRAMES);
    // Whatever was dropped to stay within the bound was logged once (how many depends on how
    // fast the burst came against the playback clock).
    const uint32_t dropped = ks->jb_vid.metrics.num_frames_overflowed.load();
    EXPECT_EQ(dropped > 0 ? 1u : 0u,
              out.count("[BUF] JB[V] is full, dropping the oldest frames", log_from));
    EXPECT_TRUE(wait_decodes(t0, 10, 5000));
    EXPECT_TRUE(out.wait_for("[BUF] JB[V] master quiet for ", 1000, log_from));
}

// The sound stops for two seconds while video goes on, then comes back: video keeps being shown
// on its own clock meanwhile, and follows the playback clock again once the sound is back.
TEST_F(ReceiverTest, VideoGoesOnWhileTheSoundIsQuietAndFollowsItWhenItReturns) {
    ASSERT_TRUE(kc_audio_on());
    testsupport::StdoutCapture &out = Host::get().out();
    const size_t log_from = out.mark();
    Stream s(3, 300);
    ASSERT_TRUE(s.ok());
    uint32_t ts = 200000;
    auto play = [&](int ms, bool sound) {
        for (int i = 0; i < ms / 10; ++i, ts += 10) {
            if (sound) s.fake().send_audio(ts, bytes(160, 'o'));
            if (ts % kFrameGapMs == 0) s.fake().send_frame(ts, {"v"});
            sleep_ms_(10);
        }
    };
    play(1000, true);
    EXPECT_TRUE(ks->jb_aud.is_master.load());
    EXPECT_FALSE(ks->jb_vid.is_master.load());

    const uint32_t quiet_from = get_timestamp();
    const uint32_t quiet_ts = ts;
    play(2000, false);
    // Released on the video's own clock: most of the 50 frames sent after the first 300 ms
    // of quiet, whatever the machine's load.
    size_t shown = 0;
    for (auto &d : decodes_since(quiet_from))
        shown += static_cast<uint32_t>(d.a) >= quiet_ts + 400;
    EXPECT_GE(shown, 20u);
    EXPECT_TRUE(ks->jb_vid.is_master.load());
    EXPECT_TRUE(out.wait_for("[BUF] JB[V] master quiet for ", 100, log_from));

    const uint32_t back_ts = ts;
    play(1500, true);
    ASSERT_TRUE(out.wait_for("[BUF] JB[A] is master again", 1000, log_from));
    EXPECT_TRUE(ks->jb_aud.is_master.load());
    EXPECT_FALSE(ks->jb_vid.is_master.load());
    // Once the sound is back (and its first elements played), video waits for the playback
    // position again.
    const Released rel = released_since(quiet_from);
    size_t followed = 0;
    for (auto &d : rel.decodes) {
        if (static_cast<uint32_t>(d.a) < back_ts + 300) continue;
        EXPECT_TRUE(playback_reached(rel.plays, d))
            << "video " << d.a << " left before playback reached it";
        ++followed;
    }
    EXPECT_GE(followed, 5u);
}

TEST_F(ReceiverTest, NewBufferingPeriodDropsHeldFramesAndRefills) {
    testsupport::StdoutCapture &out = Host::get().out();
    const uint32_t t0 = get_timestamp();
    Stream s(1, 300);
    ASSERT_TRUE(s.ok());
    uint32_t ts = 90000;
    for (int i = 0; i < 20; ++i, ts += kFrameGapMs) {
        s.fake().send_frame(ts, {"p"});
        sleep_ms_(kFrameGapMs);
    }
    const size_t log_from = out.mark();
    const uint32_t change = get_timestamp();
    const uint32_t last_before = ts - kFrameGapMs;
    s.fake().send_av_settings(1, 500);
    ASSERT_TRUE(out.wait_for("[STA] Flushing video CBs", 2000, log_from));
    const uint32_t first_after = ts;
    for (int i = 0; i < 25; ++i, ts += kFrameGapMs) {
        s.fake().send_frame(ts, {"q"});
        sleep_ms_(kFrameGapMs);
    }
    auto d = decodes_since(change + 50);
    ASSERT_FALSE(d.empty());
    for (auto &e : d)
        EXPECT_FALSE(static_cast<uint32_t>(e.a) <= last_before &&
                     static_cast<uint32_t>(e.a) > last_before - 300)
            << "held frame " << e.a << " was delivered after the change";
    // Release resumes only once the buffer holds the new period.
    const Event *first = decode_of(d, static_cast<uint32_t>(d[0].a));
    EXPECT_GE(static_cast<uint32_t>(first->a), first_after);
    EXPECT_GE(static_cast<int32_t>(first->ms - change), 450);
    (void)t0;
}

// The state machine applies the settings later than the network thread takes them in (here it
// is held in the host's callback): the frames that came after a period are not let through
// meanwhile, under the period before, but buffered under the new one once it is applied.
TEST_F(ReceiverTest, FramesAfterAPeriodWaitForItWhileTheMachineLags) {
    testsupport::StdoutCapture &out = Host::get().out();
    Host &h = Host::get();
    Stream s(1, 0);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(h.wait_streaming(STREAMING_STATE_STREAMING, 5000));
    const size_t from = h.host_event_count();
    h.hold_connection_states();
    struct Release {
        ~Release() { Host::get().release_connection_states(); }
    } release;
    uint32_t ts = 97000;
    const uint32_t t0 = get_timestamp();
    s.fake().send_frame(ts, {"a"});
    ts += kFrameGapMs;
    // The machine is held in the callback for READY, which the first fragment brought.
    ASSERT_TRUE(h.wait_conn_state(CLIENT_STATE_READY, 5000, from));
    ASSERT_TRUE(wait_decodes(t0, 1, 5000));
    const unsigned before = ks->jb_vid.metrics.frames_received.load();
    const size_t log_from = out.mark();
    s.fake().send_av_settings(1, 300);
    const uint32_t sent = get_timestamp();
    const uint32_t first_after = ts;
    constexpr unsigned kAfter = 12;
    for (unsigned i = 0; i < kAfter; ++i, ts += kFrameGapMs)
        s.fake().send_frame(ts, {"b"});
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return ks->jb_vid.metrics.frames_received.load() >= before + kAfter; }, 5000, 5));
    // Complete and as deep as the period before allows: under it they would leave at once.
    EXPECT_FALSE(wait_decodes(sent, 1, 500)) << "a frame left before the new period was applied";
    h.release_connection_states();
    ASSERT_TRUE(out.wait_for("[BUF] Streaming paused due to buffering.", 5000, log_from));
    ASSERT_TRUE(wait_decodes(sent, kAfter, 5000));
    for (auto &e : decodes_since(sent))
        EXPECT_GE(static_cast<uint32_t>(e.a), first_after);
}

// ---- feedback ----------------------------------------------------------------------------------

TEST_F(ReceiverTest, FeedbackReportsTheWindowsLossesEveryTenSeconds) {
    {
        // A stream whose last report saw many losses (as the counter a report keeps).
        ks->feedback_stats.lost_old = 1000;
        Stream earlier;
        ASSERT_TRUE(earlier.ok());
    }
    Stream s;
    ASSERT_TRUE(s.ok());
    FakeStreamer &f = s.fake();
    uint32_t ts = 100000;
    std::vector<FakeStreamer::Received> reports;
    for (int i = 0; i < 700 && f.count(NM_TYPE_NET_FEEDBACK) < 2; ++i, ts += kFrameGapMs) {
        // One fragment in fifty frames is left out.
        const std::string part = bytes(500, 'f');
        if (i % 50 == 10)
            f.send_frame(ts, {part, part}, {0});
        else
            f.send_frame(ts, {part, part});
        sleep_ms_(kFrameGapMs);
    }
    for (auto &r : f.received())
        if (r.type() == NM_TYPE_NET_FEEDBACK) reports.push_back(r);
    ASSERT_GE(reports.size(), 2u);
    NMNetFeedback fb[2];
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(24, dp_NMNetFeedback(
                          &fb[i], reinterpret_cast<const char *>(reports[i].bytes.data()) + 3, 24));
    EXPECT_GE(static_cast<int32_t>(reports[1].at - reports[0].at), 9950);
    EXPECT_GT(fb[1].duration, 10000u);
    EXPECT_GE(fb[1].lost, 4u);
    EXPECT_LE(fb[1].lost, 6u);
    EXPECT_GT(fb[1].throughput, 0u);
    // Losses are never counted from an earlier stream.
    EXPECT_LT(fb[0].lost, 100u);
}

// ---- hostile input ------------------------------------------------------------------------------

TEST_F(ReceiverTest, MalformedMessagesAreDroppedAndTheStreamGoesOn) {
    testsupport::StdoutCapture &out = Host::get().out();
    const size_t log_from = out.mark();
    const uint32_t t0 = get_timestamp();
    Stream s;
    ASSERT_TRUE(s.ok());
    FakeStreamer &f = s.fake();
    const std::vector<std::vector<uint8_t>> junk = {
        {},
        {0x05},
        {0x05, 0xff, 0xff},           // size beyond the message
        {0x05, 0x00, 0x03, 1, 2, 3},  // video payload shorter than its header
        {0x05, 0x00, 0x0e, 20, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 9, 0, 200},  // fragment size lies
        {0x06, 0x00, 0x02, 1, 2},                                         // short audio
        {0x0f, 0x00, 0x01, 0},                                            // short AV settings
        {0x02, 0x00, 0x06, 0, 1, 0, 1, 0, 200},  // version text longer than allowed
        {0x04, 0x00, 0x02, 0, 0},                // short video parameters
        {0x11, 0x00, 0x00},                      // types a streamer never sends
        {0x12, 0x00, 0x00},
        {0x00, 0x00, 0x00},
        {0xc8, 0x00, 0x00},
        {0x03, 0x00, 0x00},
    };
    for (auto &j : junk)
        f.send_raw(j.data(), static_cast<int>(j.size()), 0);
    // A fragment number far beyond anything sent, and an end marker that lies about the count.
    f.send_video(110000, 65535, "x");
    f.send_video(110000, 7, "");
    for (int i = 0; i < 10; ++i) {
        f.send_frame(110040 + i * kFrameGapMs, {"good"});
        sleep_ms_(kFrameGapMs);
    }
    ASSERT_TRUE(wait_decodes(t0, 10, 3000));
    // What a streamer can trigger over and over is bounded: log lines and replies alike.
    const uint8_t unknown[] = {9, 0, 0};
    for (int i = 0; i < 200; ++i)
        f.send_raw(unknown, sizeof(unknown), 0);
    const size_t replies = f.count(NM_TYPE_SET_VIDEO_PARAMS);
    for (int i = 0; i < 200; ++i)
        f.send_version();
    f.send_frame(110500, {"last"});
    ASSERT_TRUE(wait_decodes(t0, 11, 3000));
    sleep_ms_(100);
    // Ten lines a second of the kind, over the few seconds the flood can take at most.
    EXPECT_LE(out.count("[PRO] Unknown message type [type: 9]", log_from), 40u);
    // At least one reply, which may still be on its way back on a loaded machine.
    EXPECT_TRUE(
        testsupport::wait_until([&] { return f.count(NM_TYPE_SET_VIDEO_PARAMS) > replies; }, 5000));
    EXPECT_LE(f.count(NM_TYPE_SET_VIDEO_PARAMS) - replies, 30u);
    EXPECT_TRUE(out.wait_for("[PRO] Unknown message type [type: 17]", 500, log_from));
    EXPECT_TRUE(out.wait_for("[PRO] Unknown message type [type: 200]", 500, log_from));
    EXPECT_TRUE(out.wait_for("[PRO] Message decode failed", 500, log_from));
    EXPECT_EQ(0u, out.count("[PRO] Unknown message type [type: 3]", log_from));
}

}  // namespace

int main(int argc, char **argv) {
    return receivertest::run_all(argc, argv);
}
