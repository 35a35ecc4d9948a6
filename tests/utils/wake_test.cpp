#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "utils/wake.h"
#include "wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::elapsed_ms;
using testsupport::kLostWakeMs;

TEST(Wake, SignalBeforeTheWaitIsKeptAndSignalsCoalesce) {
    kv::Waker w;
    w.signal();
    w.signal();
    w.signal();
    EXPECT_TRUE(w.wait(kLostWakeMs));
    // The three signals were one wake: nothing is left for a wait that does not block.
    EXPECT_FALSE(w.wait(0));
    w.signal();
    EXPECT_TRUE(w.wait(0));
}

TEST(Wake, WaitWithoutSignalLastsItsBound) {
    kv::Waker w;
    const auto start = Clock::now();
    EXPECT_FALSE(w.wait(30));
    EXPECT_GE(elapsed_ms(start), 30);
    EXPECT_FALSE(w.wait(-1));
}

// A producer hands items over one by one; the consumer waits for each with a bound it never
// reaches, so a wake lost between its look at the count and its wait would show as a wait that
// ran out.
TEST(Wake, EveryHandOffWakesTheConsumer) {
    constexpr int kItems = 2000;
    kv::Waker w;
    std::atomic<int> produced{0};
    int timed_out = 0;
    std::thread consumer([&] {
        int seen = 0;
        while (seen < kItems) {
            const int now = produced.load();
            if (now > seen) {
                seen = now;
                continue;
            }
            if (!w.wait(kLostWakeMs)) ++timed_out;
        }
    });
    for (int i = 0; i < kItems; ++i) {
        produced.fetch_add(1);
        w.signal();
        if (i % 64 == 0) std::this_thread::yield();
    }
    consumer.join();
    EXPECT_EQ(timed_out, 0);
}

TEST(Wake, CRecordWorksAcrossThreads) {
    KvWake_t w;
    kv_wake_init(&w);
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kv_wake_signal(&w);
    });
    EXPECT_EQ(kv_wake_wait(&w, kLostWakeMs), 1);
    signaller.join();
    kv_wake_cleanup(&w);
}

}  // namespace
