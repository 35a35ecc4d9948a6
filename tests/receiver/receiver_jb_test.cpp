// The receiver's jitter buffers under a broken or hostile streamer: bytes held per frame and per
// buffer, incomplete frames overtaken, time stamps that jump, buffering periods that change or
// cannot be reached, and a stop that gives up waiting. What the receiver did is read from its
// counters, the video decode plug-in's event log and the log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jb_frames.h"
#include "receiver_stream.h"
#include "lock_waiters.h"
#include "resident.h"
#include "utils/threading.h"
#include "wait.h"

using namespace receivertest;

namespace {

constexpr int kFragmentBytes = 1280;  // a full video fragment, as the streamer sends them

// Decodes of frames stamped at or after `from_ts` since local time `since`.
size_t decodes_from(uint32_t since, uint32_t from_ts) {
    size_t n = 0;
    for (auto &d : decodes_since(since))
        n += static_cast<int32_t>(static_cast<uint32_t>(d.a) - from_ts) >= 0;
    return n;
}

bool wait_decodes_from(uint32_t since, uint32_t from_ts, size_t n, int timeout_ms) {
    return testsupport::wait_until([&] { return decodes_from(since, from_ts) >= n; }, timeout_ms,
                                   10);
}

// Sends `n` complete one-fragment frames `kFrameGapMs` apart from `ts`, a few ms apart in time;
// answers the stamp after the last.
uint32_t send_frames(FakeStreamer &f, uint32_t ts, int n) {
    for (int i = 0; i < n; ++i, ts += kFrameGapMs) {
        f.send_frame(ts, {"frame"});
        sleep_ms_(5);
    }
    return ts;
}

// Keeps at most `ahead` fragments in flight between the test's sender and the video buffer, so
// that the sender's own queue does not count in the process's memory.
void pace(uint32_t sent, uint32_t ahead) {
    testsupport::wait_until(
        [&] { return sent <= ks->jb_vid.metrics.packets_received.load() + ahead; }, 5000, 2);
}

// Samples the process's resident memory until stopped; keeps the highest.
class PeakResident {
  public:
    PeakResident() : base_(testsupport::resident_kib()), peak_(base_) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const long now = testsupport::resident_kib();
                if (now > peak_) peak_ = now;
                sleep_ms_(10);
            }
        });
    }
    ~PeakResident() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long growth_mib() const { return (peak_ - base_) / 1024; }

  private:
    const long base_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- bytes held ---------------------------------------------------------------------------------

// A frame larger than any real one (no end marker), then 60 frames of 3 MB each with no end
// marker, stamped 1 ms apart so that none is old enough to be flushed: about 200 MB offered.
// The buffer holds its budget at most, drops the rest, says so once per kind, and a normal
// stream after it still plays.
TEST_F(ReceiverTest, OversizedAndFloodedFramesStayWithinTheBudgetAndTheStreamGoesOn) {
    testsupport::StdoutCapture &out = Host::get().out();
    const size_t log_from = out.mark();
    Stream s;
    ASSERT_TRUE(s.ok());
    FakeStreamer &f = s.fake();
    const std::string part(kFragmentBytes, 'h');
    PeakResident rss;
    uint32_t sent = 0;
    const uint32_t big_ts = 400000;
    const int big_parts = JB_MAX_VIDEO_FRAME_BYTES / kFragmentBytes + 500;
    for (int i = 0; i < big_parts; ++i) {
        f.send_video(big_ts, i, part);
        if (++sent % 500 == 0) pace(sent, 2000);
    }
    // 3 MB frames: each more than a decoder slot, so flushed ones leave no copy behind there.
    const int flood_frames = 60, flood_parts = (3 << 20) / kFragmentBytes;
    for (int fr = 1; fr <= flood_frames; ++fr)
        for (int i = 0; i < flood_parts; ++i) {
            f.send_video(big_ts + fr, i, part);
            if (++sent % 500 == 0) pace(sent, 2000);
        }
    pace(sent, 0);
    EXPECT_EQ(sent, ks->jb_vid.metrics.packets_received.load());
    EXPECT_EQ(1u, ks->jb_vid.metrics.num_frames_oversized.load());
    EXPECT_GE(ks->jb_vid.metrics.num_frames_overflowed.load(), 40u);
    EXPECT_LE(ks->jb_vid.held_bytes, static_cast<size_t>(JB_MAX_VIDEO_BUFFER_BYTES));

    // A normal stream after it, in real time: the held frames are flushed once 200 ms of newer
    // frames exist (the decoder's slots may drop some of those), then it plays.
    const uint32_t t = get_timestamp();
    const uint32_t normal_ts = big_ts + 1000;
    for (int i = 0; i < 50; ++i) {
        f.send_frame(normal_ts + i * kFrameGapMs, {"normal"});
        sleep_ms_(kFrameGapMs);
    }
    EXPECT_TRUE(wait_decodes_from(t, normal_ts, 40, 5000))
        << decodes_from(t, normal_ts) << " of 50 shown";
    rss.stop();
    // Tens of MB: the buffer's budget, the transport's buffers, the allocator's free lists;
    // not the 200 MB offered.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (The sanitizers keep freed memory in quarantine or shadow every byte: the bound means
    // nothing under them.)
    EXPECT_LT(rss.growth_mib(), 80) << "resident memory grew by " << rss.growth_mib() << " MiB";
#endif
    EXPECT_EQ(1u, out.count("[BUF] JB[V] frame larger than any real frame, dropped", log_from));
    // Once per episode, not once per drop: a loaded machine may let the buffer drain between
    // two bursts of the flood, which starts a second episode.
    const size_t full_lines =
        out.count("[BUF] JB[V] is full, dropping the oldest frames", log_from);
    const uint32_t dropped = ks->jb_vid.metrics.num_frames_overflowed.load();
    EXPECT_GE(full_lines, 1u);
    EXPECT_LE(full_lines * 2, dropped) << full_lines << " lines for " << dropped << " dropped";
    EXPECT_LE(full_lines, 20u) << dropped << " dropped";
}

// An incomplete frame followed by a complete one stamped 10 ms later, and nothing after: the
// newer frame can never make the old one 200 ms deep. Once the complete frame has waited longer
// than the frame timeout and the maximum delay, the incomplete one is dropped.
TEST_F(ReceiverTest, IncompleteFrameOvertakenByACompleteOneIsDropped) {
    const uint32_t t0 = get_timestamp();
    Stream s;
    ASSERT_TRUE(s.ok());
    s.fake().send_frame(410000, {"a", "b"}, {1});
    sleep_ms_(50);
    s.fake().send_frame(410010, {"c"});
    ASSERT_TRUE(wait_decodes(t0, 1, 5000));
    sleep_ms_(100);
    const auto d = decodes_since(t0);
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ(410010u, d[0].a);
    EXPECT_EQ(1u, ks->jb_vid.metrics.num_frames_overtaken.load());
    EXPECT_TRUE(Host::get().out().wait_for(
        "[BUF] JB[V] incomplete frame overtaken by complete ones, dropped", 500));
}

// ---- time stamps that jump ----------------------------------------------------------------------

struct JumpCase {
    const char *name;
    uint32_t before;  // stamp of the first of 20 frames before the jump
    uint32_t wild;    // one frame stamped here, or 0 for none
    uint32_t after;   // stamp of the first of 50 frames after it
    bool resync;      // a jump beyond any real gap is seen
};

class Jumps : public ReceiverTest, public ::testing::WithParamInterface<JumpCase> {};

TEST_P(Jumps, FramesAfterTheJumpAreShown) {
    const JumpCase &c = GetParam();
    Stream s;
    ASSERT_TRUE(s.ok());
    FakeStreamer &f = s.fake();
    const uint32_t t0 = get_timestamp();
    send_frames(f, c.before, 20);
    ASSERT_TRUE(wait_decodes_from(t0, c.before, 20, 5000));
    if (c.wild) f.send_frame(c.wild, {"wild"});
    sleep_ms_(50);
    const uint32_t t1 = get_timestamp();
    send_frames(f, c.after, 50);
    // A jump costs at most the frames held when it is seen.
    EXPECT_TRUE(wait_decodes_from(t1, c.after, 48, 5000))
        << decodes_from(t1, c.after) << " of 50 shown";
    EXPECT_EQ(c.resync, ks->jb_vid.metrics.num_resyncs.load() > 0);
    EXPECT_EQ(0u, ks->jb_vid.metrics.num_too_late_packets.load());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Jumps,
    ::testing::Values(
        // One frame far ahead, then the stream goes on where it was.
        JumpCase{"one_far_ahead", 500000, 500000 + 800 + (1u << 30), 500000 + 840, true},
        // The streamer's clock goes back ten minutes for good.
        JumpCase{"back_for_good", 1200000, 0, 600000, true},
        // And forward by an hour for good.
        JumpCase{"ahead_for_good", 2000000, 0, 2000000 + 3600000, true},
        // The 32-bit millisecond clock wraps: no jump at all.
        JumpCase{"wrap", 0xFFFFFF00u, 0, 0xFFFFFF00u + 800, false}),
    [](const ::testing::TestParamInfo<JumpCase> &i) { return std::string(i.param.name); });

// ---- buffering ----------------------------------------------------------------------------------

// The streamer's mode goes from a 2500 ms period to 0 while the receiver is still buffering.
TEST_F(ReceiverTest, PeriodDroppingToZeroWhileBufferingEndsTheBuffering) {
    testsupport::StdoutCapture &out = Host::get().out();
    Stream s(1, 2500);
    ASSERT_TRUE(s.ok());
    FakeStreamer &f = s.fake();
    uint32_t ts = send_frames(f, 700000, 10);
    ASSERT_TRUE(testsupport::wait_until([] { return ks->jb_vid.is_buffering.load() != 0; }, 5000));
    const size_t log_from = out.mark();
    const uint32_t t = get_timestamp();
    f.send_av_settings(1, 0);
    ASSERT_TRUE(out.wait_for("[BUF] Buffering complete, streaming resumed.", 3000, log_from));
    const uint32_t after = ts;
    ts = send_frames(f, ts, 30);
    EXPECT_TRUE(wait_decodes_from(t, after, 30, 5000)) << decodes_from(t, after) << " of 30";
}

// A new period handed over with the newest stamp the buffer was given before it, while the
// fragments still wait in the buffer's queue (its threads not yet running): those stamped at or
// before that stamp were sent under the old period and are dropped as late; the rest stay and
// leave under the new period. With nothing given before the period, nothing is dropped. A
// buffer of its own, beside the library's.
struct CutoffCase {
    const char *name;
    uint32_t first;        // stamp of the first of three frames 40 ms apart
    bool any_before;       // video came before the period
    uint32_t last_before;  // the newest stamp that did
    size_t kept;           // frames released, the last ones
};

class PeriodCutoff : public ::testing::TestWithParam<CutoffCase> {};

TEST_P(PeriodCutoff, QueuedFragmentsFromBeforeThePeriodAreLate) {
    const CutoffCase &c = GetParam();
    static std::vector<uint32_t> *out;
    std::vector<uint32_t> released;
    out = &released;
    JB_callbacks_t cb{[](JB_t *, JB_frame_t *f) { out->push_back(f->capture_tstamp); }, nullptr,
                      nullptr, [] {}};
    JB_t jb;
    jb_init(&jb, nullptr, &cb, JITTERBUFFER_VIDEO, nullptr);
    ASSERT_EQ(0, jb_set_buffer_period(&jb, 30000));
    std::vector<uint32_t> stamps;
    for (uint32_t i = 0, ts = c.first; i < 3; ++i, ts += kFrameGapMs) {
        stamps.push_back(ts);
        jb_enqueue_frame(&jb, ts);
    }
    ASSERT_EQ(0, jb_set_buffer_period_after(&jb, 0, c.any_before, c.last_before));
    ASSERT_EQ(0, jb_start(&jb));
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return jb.metrics.packets_received.load() == 6 && jb.num_frames.load() == 0; },
        5000));
    EXPECT_EQ(2 * (3 - c.kept), jb.metrics.num_too_late_packets.load());
    jb_stop(&jb);
    jb_cleanup(&jb);
    EXPECT_EQ(std::vector<uint32_t>(stamps.end() - c.kept, stamps.end()), released);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeriodCutoff,
    ::testing::Values(CutoffCase{"two_before", 1000, true, 1040, 1},
                      CutoffCase{"all_after", 1000, true, 960, 3},
                      CutoffCase{"none_before", 1000, false, 0, 3},
                      // 0xFFFFFFF0, then 0x18 and 0x40 after the wrap of the clock.
                      CutoffCase{"across_the_wrap", 0xFFFFFFF0u, true, 0x18, 1}),
    [](const ::testing::TestParamInfo<CutoffCase> &i) { return std::string(i.param.name); });

// A new period flushes the rings behind the buffer while the buffer holds frames that stay:
// none of them leaves before that flush has ended, where the flush would drain it. Here the
// flush waits a while for a frame to reach the ring, as a flush held up on a busy machine gives
// one the time to.
TEST(PeriodChange, NoFrameLeavesWhileTheRingsAreFlushed) {
    static std::mutex m;
    static std::condition_variable arrived;
    static std::vector<uint32_t> ring;  // guarded by m
    static std::atomic<bool> slow_flush{false};
    ring.clear();
    JB_callbacks_t cb{[](JB_t *, JB_frame_t *f) {
                          {
                              std::lock_guard<std::mutex> l(m);
                              ring.push_back(f->capture_tstamp);
                          }
                          arrived.notify_all();
                      },
                      nullptr, nullptr,
                      [] {
                          std::unique_lock<std::mutex> l(m);
                          if (slow_flush)
                              arrived.wait_for(l, std::chrono::seconds(1),
                                               [] { return !ring.empty(); });
                          ring.clear();
                      }};
    JB_t jb;
    jb_init(&jb, nullptr, &cb, JITTERBUFFER_VIDEO, nullptr);
    ASSERT_EQ(0, jb_set_buffer_period(&jb, 30000));
    std::vector<uint32_t> stamps;
    for (uint32_t ts = 7000; ts < 7120; ts += kFrameGapMs) {
        stamps.push_back(ts);
        jb_enqueue_frame(&jb, ts);
    }
    ASSERT_EQ(0, jb_start(&jb));
    // Held while the buffer fills to the long period.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return jb.metrics.packets_received.load() == 6 && jb.num_frames.load() == 3; },
        5000));
    slow_flush = true;
    // Sent after the period (nothing before it): all three stay.
    ASSERT_EQ(0, jb_set_buffer_period_after(&jb, 0, 0, 0));
    auto in_ring = [] {
        std::lock_guard<std::mutex> l(m);
        return ring.size();
    };
    EXPECT_TRUE(testsupport::wait_until([&] { return in_ring() == 3; }, 5000))
        << in_ring() << " of 3 frames in the ring after the flush";
    jb_stop(&jb);
    jb_cleanup(&jb);
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(stamps, ring);
}

// The network thread may hand fragments over between a stream's stop and the buffer's cleanup
// (a destroy while streaming): the cleanup frees them with their payloads. The leak checker of the
// sanitizer build is what sees a payload left behind.
TEST(JitterBufferCleanup, FragmentsQueuedAfterTheStopAreFreedWithTheirPayloads) {
    JB_callbacks_t cb{[](JB_t *, JB_frame_t *) {}, nullptr, nullptr, [] {}};
    JB_t jb;
    jb_init(&jb, nullptr, &cb, JITTERBUFFER_AUDIO, nullptr);
    ASSERT_EQ(0, jb_start(&jb));
    ASSERT_EQ(0, jb_stop(&jb));
    for (uint32_t ts = 5000; ts < 5200; ts += kFrameGapMs)
        jb_enqueue_frame(&jb, ts);
    EXPECT_EQ(0, jb_cleanup(&jb));
    EXPECT_EQ(nullptr, jb.queue);
}

// The longest period the streamer accepts (65535 ms) is more than 512 frames at 25 fps: the
// buffer fills before it holds the period, and that ends the buffering.
TEST_F(ReceiverTest, LongestPeriodEndsBufferingWhenTheBufferIsFull) {
    testsupport::StdoutCapture &out = Host::get().out();
    const size_t log_from = out.mark();
    const uint32_t t0 = get_timestamp();
    Stream s(1, 65535);
    ASSERT_TRUE(s.ok());
    FakeStreamer &f = s.fake();
    uint32_t ts = 800000;
    for (int i = 0; i < JB_MAX_FRAMES + 88; ++i, ts += kFrameGapMs) {
        f.send_frame(ts, {"long"});
        if (i % 50 == 0) sleep_ms_(5);
    }
    ASSERT_TRUE(out.wait_for("[BUF] Buffering complete, streaming resumed.", 5000, log_from));
    // Released on the capture clock from then on, one per 40 ms.
    EXPECT_TRUE(wait_decodes(t0, 10, 5000));
    EXPECT_LE(ks->jb_vid.num_frames.load(), JB_MAX_FRAMES);
}

// ---- stop and start -----------------------------------------------------------------------------

// A stop whose threads do not end in time (a maintenance pass held until the stop gives up) leaves
// frames, the last released stamp and the counters behind; the next stream, stamped 50 s earlier
// (within any real gap), must start from a clean buffer all the same.
TEST_F(ReceiverTest, StopThatTimesOutLeavesTheNextStreamACleanBuffer) {
    {
        Stream first;
        ASSERT_TRUE(first.ok());
        const uint32_t t0 = get_timestamp();
        send_frames(first.fake(), 900000, 10);
        ASSERT_TRUE(wait_decodes(t0, 10, 5000));
        first.fake().send_frame(900400, {"held", "x"}, {1});  // incomplete: stays held
        ASSERT_TRUE(testsupport::wait_until([] { return ks->jb_vid.num_frames.load() > 0; }, 5000));
        // The buffer's threads block on its lock while the stream ends, until the stop has
        // given up waiting for them (or a bound, should it never give up). The stream ends only
        // once one of them is blocked: one still in its idle wait would just see the stop.
        std::atomic<bool> held{false};
        std::thread holder([&held] {
            threading_lock(&ks->jb_vid.lock);
            held = true;
            testsupport::wait_until([] { return ks->jb_vid.stop_pending.load() != 0; }, 10000, 1);
            threading_unlock(&ks->jb_vid.lock);
        });
        ASSERT_TRUE(testsupport::wait_until([&held] { return held.load(); }, 5000, 1));
        EXPECT_TRUE(testsupport::wait_until(
            [] { return testsupport::thread_waits_on(&ks->jb_vid.lock.crit_section); }, 5000, 1))
            << "no buffer thread came to the lock";
        first.end();
        EXPECT_TRUE(ks->jb_vid.stop_pending.load()) << "the stop did not time out";
        holder.join();
    }
    Stream next;
    ASSERT_TRUE(next.ok());
    const uint32_t t1 = get_timestamp();
    send_frames(next.fake(), 850000, 10);
    EXPECT_TRUE(wait_decodes_from(t1, 850000, 10, 5000)) << decodes_from(t1, 850000) << " of 10";
    EXPECT_EQ(10u, ks->jb_vid.metrics.frames_received.load());
    EXPECT_EQ(0u, ks->jb_vid.metrics.num_too_late_packets.load());
}

}  // namespace

int main(int argc, char **argv) {
    return receivertest::run_all(argc, argv);
}
