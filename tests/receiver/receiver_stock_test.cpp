// The receiver library against a scripted streamer on Debian's stock ENet, an independent peer
// in its own process that writes the wire messages by hand: frames whose fragments run past
// their end marker. What the receiver did is read from the video decode plug-in's event log,
// its counters and its log lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "receiver_stream.h"
#include "wait.h"

using namespace receivertest;
using testsupport::ChildProcess;
using testsupport::wait_until;

namespace {

// One run of the stock streamer's script, from its connection to its disconnection; the
// receiver is back in INIT afterwards.
class StockStream {
  public:
    // args: the streamer's options and steps after HOST PORT.
    StockStream(int caps, int period, const std::vector<std::string> &args)
        : from_(Host::get().host_event_count()),
          started_ms_(get_timestamp()),
          child_(command(caps, period, args)) {
        ok_ = child_.started() && child_.wait_for("ready", nullptr, 10000) &&
              settings_applied(caps, period);
        // The script starts once the receiver streams with these settings: media sent before
        // would be handled under the previous ones.
        if (ok_) child_.signal(SIGUSR1);
    }
    ~StockStream() { finish(); }

    bool ok() const { return ok_; }
    uint32_t started_ms() const { return started_ms_; }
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

// Video frames stamped in [from_ts, to_ts) decoded since local time ms.
size_t decoded_between(uint32_t ms, uint32_t from_ts, uint32_t to_ts) {
    size_t n = 0;
    for (auto &d : decodes_since(ms)) {
        const uint32_t ts = static_cast<uint32_t>(d.a);
        n += static_cast<int32_t>(ts - from_ts) >= 0 && static_cast<int32_t>(ts - to_ts) < 0;
    }
    return n;
}

class StockStreamer : public ReceiverTest {
  protected:
    void SetUp() override {
        ReceiverTest::SetUp();
        ASSERT_TRUE(kc_audio_on()) << "the receiver runs without sound";
        ASSERT_TRUE(Host::get().wait_streaming(STREAMING_STATE_INIT, 10000));
    }
};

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
