#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "utils/kelvane_math.h"
#include "utils/threading.h"
#include "utils/time.h"

namespace {

// Must stay the first test of this program: nothing may read the time base before it.
TEST(TimeBase, StartsAtOneAndNeverGoesBack) {
    EXPECT_EQ(get_timestamp(), 1u);

    uint32_t prev = get_timestamp();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until) {
        const uint32_t now = get_timestamp();
        ASSERT_GE(now, prev);
        prev = now;
    }

    const uint32_t before = get_timestamp();
    sleep_ms(200);
    EXPECT_GE(get_timestamp() - before, 200u);
}

TEST(TimeBase, ClockIgnoresIdentifierAndCountsFromItsOrigin) {
    kelvane_timespec a{}, b{};
    EXPECT_EQ(kelvane_clock_gettime(0, &a), 0);
    EXPECT_EQ(kelvane_clock_gettime(12345, &b), 0);
    const int64_t ua = int64_t{a.tv_sec} * 1000000 + a.tv_nsec / 1000;
    const int64_t ub = int64_t{b.tv_sec} * 1000000 + b.tv_nsec / 1000;
    EXPECT_GE(ub, ua);
    EXPECT_LT(ub - ua, 1000000);  // same clock, not another one
    EXPECT_GE(b.tv_nsec, 0);
    EXPECT_LT(b.tv_nsec, 1000000000);
    // Started with the first reading of this process, not at some epoch.
    EXPECT_LT(b.tv_sec, 600);
    EXPECT_EQ(getFILETIMEoffset(), 116444736000000000ULL);
}

TEST(TimeBase, LibcClockStaysTheSystemOne) {
    // The library must not replace libc's clock_gettime for the process.
    const auto sys = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const time_t now = time(nullptr);
    EXPECT_LE(std::llabs(static_cast<long long>(sys - now)), 2);
    struct timespec ts {};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &ts), 0);
    EXPECT_LE(std::llabs(static_cast<long long>(ts.tv_sec - now)), 2);
    EXPECT_GT(now, 1700000000);  // after 2023: a real calendar time
}

void on_signal(int) {}

TEST(TimeBase, SleepLastsAcrossSignals) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: nanosleep is interrupted
    sigaction(SIGUSR1, &sa, nullptr);

    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration slept{};
    std::thread sleeper([&] {
        const auto t0 = std::chrono::steady_clock::now();
        sleep_ms(300);
        slept = std::chrono::steady_clock::now() - t0;
        done = true;
    });
    const pthread_t target = sleeper.native_handle();
    while (!done) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sleeper.join();
    EXPECT_GE(slept, std::chrono::milliseconds(300));
    signal(SIGUSR1, SIG_DFL);
}

// Involuntary context switches of the calling thread; giving the processor up while still
// runnable, as a yield does, counts among them.
long involuntary_switches() {
    struct rusage ru {};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nivcsw;
}

bool pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// With another thread busy on the same processor, each zero sleep hands the processor over;
// a zero sleep that returns at once keeps it and the count stays near zero.
TEST(TimeBase, ZeroSleepYieldsToAnotherThread) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        cpu++;

    std::atomic<bool> spinning{false}, stop{false};
    std::thread spinner([&] {
        ASSERT_TRUE(pin_to(cpu));
        spinning = true;
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    long yielded = -1;
    std::thread measurer([&] {
        ASSERT_TRUE(pin_to(cpu));
        while (!spinning)
            sleep_ms(1);
        constexpr int kCalls = 100;
        const long before = involuntary_switches();
        for (int i = 0; i < kCalls; i++)
            sleep_ms(0);
        yielded = involuntary_switches() - before;
    });
    measurer.join();
    stop = true;
    spinner.join();
    EXPECT_GE(yielded, 50);
}

TEST(KMath, MinMax) {
    struct Case {
        int x, y, min, max;
    } cases[] = {
        {5, 5, 5, 5}, {-1, 1, -1, 1}, {1, -1, -1, 1}, {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX}};
    for (const auto &c : cases) {
        EXPECT_EQ(k_min(c.x, c.y), c.min) << c.x << "," << c.y;
        EXPECT_EQ(k_max(c.x, c.y), c.max) << c.x << "," << c.y;
    }
}

TEST(Math, SettingsNumbersAndSizesReadAsTheyAreWritten) {
    const struct {
        const char *text;
        int value, width, height;
    } cases[] = {
        {"1280x720", 1280, 1280, 720},
        {"60", 60, 60, 0},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {"-3x-4", -3, -3, -4},
        {"640X480", 640, 640, 0},
        {"99999999999x5", INT32_MAX, INT32_MAX, 5},
        {"12 x7", 12, 12, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(k_read_int(c.text, nullptr), c.value) << c.text;
        int w = -1, h = -1;
        k_read_size(c.text, &w, &h);
        EXPECT_EQ(w, c.width) << c.text;
        EXPECT_EQ(h, c.height) << c.text;
    }
    EXPECT_EQ(k_read_int(nullptr, nullptr), 0);
}

TEST(Threading, LockIsReentrantAndNeedsOneReleasePerTake) {
    Lock_t lock;
    threading_create_lock(&lock);
    threading_lock(&lock);
    threading_lock(&lock);  // the holder takes it again without blocking

    auto other_gets_it = [&] {
        bool got = false;
        std::thread t([&] {
            got = pthread_mutex_trylock(&lock.crit_section) == 0;
            if (got) threading_unlock(&lock);
        });
        t.join();
        return got;
    };
    EXPECT_FALSE(other_gets_it());
    threading_unlock(&lock);
    EXPECT_FALSE(other_gets_it());
    threading_unlock(&lock);
    EXPECT_TRUE(other_gets_it());
    threading_cleanup_lock(&lock);
}

TEST(Threading, WaitReturnsAfterWakeHoldingTheLock) {
    Lock_t lock;
    Cond_t cond{};  // a zeroed condition variable is valid as it is
    threading_create_lock(&lock);
    bool waiting = false, ready = false;
    bool others_kept_out = false;

    std::thread waiter([&] {
        threading_lock(&lock);
        waiting = true;
        while (!ready)
            threading_signal_wait(&cond, &lock);
        // Back from the wait the waiter holds the lock: no other thread can take it now.
        bool other_took_it = true;
        std::thread other([&] { other_took_it = pthread_mutex_trylock(&lock.crit_section) == 0; });
        other.join();
        if (other_took_it) pthread_mutex_unlock(&lock.crit_section);
        others_kept_out = !other_took_it;
        threading_unlock(&lock);
    });

    threading_signal_wake(&cond);  // may come before the waiter: must do no harm
    // The waiter marks itself under the lock, which only its wait gives up: seeing the mark
    // here means it is inside the wait.
    for (bool woken = false; !woken;) {
        threading_lock(&lock);
        if (waiting) {
            ready = true;
            threading_signal_wake(&cond);
            woken = true;
        }
        threading_unlock(&lock);
        if (!woken) sleep_ms(1);
    }
    waiter.join();
    EXPECT_TRUE(others_kept_out);
    threading_cleanup_conditional(&cond);
    threading_cleanup_lock(&lock);
}

struct Work {
    Thread_t *self;
    std::atomic<int> ran{0};
    void *user_seen = nullptr;
};

void routine(void *user) {
    auto *w = static_cast<Work *>(user);
    threading_lock_thread(w->self);  // the lock is ready before the routine runs
    w->user_seen = user;
    w->ran = 1;
    threading_unlock_thread(w->self);
}

TEST(Threading, ThreadRunsWithUserPointerAndJoins) {
    Thread_t t{};
    EXPECT_EQ(threading_cleanup_thread(&t), 0);  // never started: returns at once

    Work w;
    w.self = &t;
    ASSERT_EQ(threading_create_thread(&t, routine, &w), 0);
    EXPECT_NE(t.thread_id, nullptr);
    EXPECT_EQ(threading_cleanup_thread(&t), 0);
    EXPECT_EQ(t.thread_id, nullptr);
    EXPECT_EQ(w.ran.load(), 1);
    EXPECT_EQ(w.user_seen, &w);

    // Joining waits for a routine that is still busy.
    std::atomic<bool> finished{false};
    struct Slow {
        std::atomic<bool> *finished;
    } slow{&finished};
    ASSERT_EQ(threading_create_thread(
                  &t,
                  [](void *p) {
                      sleep_ms(100);
                      *static_cast<Slow *>(p)->finished = true;
                  },
                  &slow),
              0);
    EXPECT_EQ(threading_cleanup_thread(&t), 0);
    EXPECT_TRUE(finished.load());
    threading_cleanup_lock(&t.lock);
}

}  // namespace
