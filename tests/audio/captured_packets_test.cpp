// The loopback stream's packet queue on a clock of the test's own: a server catching up after a
// stall delivers faster than it plays, and the queue drops what no longer fits since the last
// packet handed out. A packet the client was told of stays for its take.
#include <gtest/gtest.h>

#include <vector>

#include "kvpulse_packets.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeriod = 480;  // 10 ms
constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 10000 * kMs;

// Frames whose left sample counts them, so that a packet shows which frames it holds.
class Feed {
  public:
    explicit Feed(kvp::CapturedPackets &q) : q_(q) {}
    void frames(uint32_t n, int64_t now) {
        std::vector<float> data(static_cast<size_t>(n) * kvp::kPacketChannels);
        for (uint32_t i = 0; i < n; ++i)
            data[static_cast<size_t>(i) * kvp::kPacketChannels] = static_cast<float>(++count_);
        q_.Append(data.data(), data.size() * sizeof(float), now);
    }
    uint32_t count() const { return count_; }

  private:
    kvp::CapturedPackets &q_;
    uint32_t count_ = 0;
};

struct Taken {
    bool ok = false;
    uint64_t position = 0;  // 100 ns units
    float last = 0;         // the count of its last frame
};

Taken take(kvp::CapturedPackets &q) {
    Taken t;
    uint8_t *data = nullptr;
    uint32_t frames = 0;
    t.ok = q.Take(&data, &frames, &t.position);
    if (t.ok) {
        EXPECT_EQ(kPeriod, frames);
        t.last = reinterpret_cast<const float *>(data)[(frames - 1) * kvp::kPacketChannels];
    }
    return t;
}

struct CatchUpCase {
    const char *name;
    bool announced;  // the client asked for the packet size before the catch-up came
};

class CatchUp : public ::testing::TestWithParam<CatchUpCase> {};

TEST_P(CatchUp, AnAnnouncedPacketOutlivesTheDropAndPositionsNeverGoBack) {
    kvp::CapturedPackets q;
    q.Configure(kRate, kPeriod);
    Feed feed(q);
    feed.frames(2 * kPeriod, kT0);
    const Taken first = take(q);
    const Taken second = take(q);
    ASSERT_TRUE(first.ok && second.ok);
    // Handed out up to kT0. 200 ms arrive 1 ms later: all but the last 1 ms no longer fits.
    feed.frames(20 * kPeriod, kT0 + 1 * kMs);
    feed.frames(kPeriod, kT0 + 2 * kMs);
    if (GetParam().announced) {
        ASSERT_EQ(kPeriod, q.NextPacketSize());
    }
    // Another 200 ms while the client is between the size and the take.
    feed.frames(20 * kPeriod, kT0 + 3 * kMs);
    const Taken third = take(q);
    if (!GetParam().announced) {
        // Only 3 ms fit: no packet waits, and none was promised.
        EXPECT_FALSE(third.ok);
        EXPECT_EQ(0u, q.NextPacketSize());
        return;
    }
    ASSERT_TRUE(third.ok) << "the packet announced was dropped";
    EXPECT_EQ(static_cast<float>(feed.count()), third.last) << "not the newest frames";
    const uint64_t second_end = second.position + 10 * kMs / 100;
    EXPECT_GE(third.position, second_end);
    // Delivery in step with the clock again: packets follow on without going back.
    uint64_t previous = third.position;
    for (int i = 0; i < 5; ++i) {
        feed.frames(kPeriod, kT0 + (20 + 10 * i) * kMs);
        ASSERT_EQ(kPeriod, q.NextPacketSize());
        const Taken t = take(q);
        ASSERT_TRUE(t.ok);
        EXPECT_GT(t.position, previous);
        previous = t.position;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CatchUp,
                         ::testing::Values(CatchUpCase{"announced", true},
                                           CatchUpCase{"not_announced", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// At most a second waits: a client that stops taking loses the oldest whole packets, and the
// position of what it takes next goes on past the dropped ones.
TEST(Cap, AClientThatFallsBehindLosesTheOldestPackets) {
    kvp::CapturedPackets q;
    q.Configure(kRate, kPeriod);
    Feed feed(q);
    feed.frames(kPeriod, kT0);
    ASSERT_EQ(kPeriod, q.NextPacketSize());
    for (int i = 1; i <= 150; ++i)
        feed.frames(kPeriod, kT0 + 10 * i * kMs);
    const Taken t = take(q);
    ASSERT_TRUE(t.ok);
    // 151 packets came, the first placed to end at kT0; the 100 newest fit in a second, and the
    // oldest of them (the 52nd) is handed out.
    EXPECT_EQ(static_cast<float>(52 * kPeriod), t.last);
    EXPECT_EQ(static_cast<uint64_t>((kT0 - 10 * kMs + 51 * 10 * kMs) / 100), t.position);
}

}  // namespace
