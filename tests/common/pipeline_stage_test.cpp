// The stage type and the idle gate on their own. A stage retired from any point of its life
// leaves nothing behind: a real plug-in, loaded by the module loader, counts the init and
// cleanup calls it gets. The gate loses no wake that comes before a wait, and one wake ends
// every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lock_waiters.h"
#include "modules/tm_stage.h"
#include "pipeline_stage.h"
#include "plugins.h"
#include "test_log.h"
#include "wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::elapsed_ms;
using testsupport::kLostWakeMs;

// How many threads sleep in the gate (on its one word).
int waiters(const kv::IdleGate &gate) {
    return testsupport::threads_waiting_within(&gate, sizeof(gate));
}

// ---- the stage ----------------------------------------------------------------------------------

using Stage = kv::PipelineStage<video_capture_api_t, VideoCapture_depr_t>;

const kv::StageTexts kTexts = {"[MOD] stage test: none of %s in %s loaded",
                               "[MOD] stage test: %s loaded", "[MOD] stage test: %s init failed",
                               "[MOD] stage test: cleanup failed"};

bool plugin_mapped() {
    for (const std::string &path : testsupport::mapped_plugins())
        if (path.find("/libtm_stage.so") != std::string::npos) return true;
    return false;
}

// A stage thread: it idles at the gate until told to end, as the libraries' threads do.
struct Worker {
    kv::IdleGate gate;
    std::atomic<bool> stop{false};
};

void work(void *user) {
    auto *w = static_cast<Worker *>(user);
    while (!w->stop) {
        const uint32_t ticket = w->gate.ticket();
        if (w->stop) break;
        w->gate.wait(ticket, kLostWakeMs);
    }
}

// How far the stage got before it is retired, in the order of its life.
enum class Reached { kLoaded, kInitFailed, kInited, kPublished, kStarted };

struct RetireCase {
    const char *name;
    Reached reached;
};

void PrintTo(const RetireCase &c, std::ostream *os) {
    *os << c.name;
}

class StageRetire : public ::testing::TestWithParam<RetireCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(TestLog::get().started());
        ASSERT_FALSE(plugin_mapped()) << "left mapped by an earlier case";
        log_ = klog_logger_create("stage-test");
    }
    void TearDown() override { klog_logger_close(log_); }
    Logger_t *log_ = nullptr;
};

TEST_P(StageRetire, LeavesNothingBehind) {
    const Reached reached = GetParam().reached;
    const bool inited = reached >= Reached::kInited;
    TmStageCalls calls{};
    calls.fail_init = reached == Reached::kInitFailed;
    Worker worker;
    Stage stage;
    {
        kv::ScopedLock<kv::Mutex> guard(stage.lock);
        stage.record.user = &calls;
    }
    const char *test_modules = std::getenv("KELVANE_TEST_MODULES");
    ASSERT_NE(test_modules, nullptr) << "KELVANE_TEST_MODULES is not set";
    std::string folder = test_modules;
    ASSERT_NE(stage.load(log_, kTexts, &folder[0], "libtm_stage.so", "libtm_stage.so"), nullptr);
    ASSERT_TRUE(plugin_mapped());
    video_capture_api_t *table = nullptr;
    if (reached >= Reached::kInitFailed) {
        table = stage.init(log_, kTexts, [&stage](video_capture_api_t *api) {
            kv::ScopedLock<kv::Mutex> guard(stage.lock);
            return api->init(&stage.record);
        });
        ASSERT_EQ(table != nullptr, inited);
    }
    if (reached >= Reached::kPublished) {
        stage.publish(table);
        ASSERT_EQ(stage.api.load(), table);
    }
    if (reached == Reached::kStarted) {
        ASSERT_EQ(stage.start(work, &worker), 0);
        EXPECT_TRUE(testsupport::wait_until([&] { return waiters(worker.gate) == 1; }, 60000, 1));
        EXPECT_EQ(stage.running.load(), 1);
        worker.stop = true;
        worker.gate.wake_all();
    }

    stage.retire(log_, kTexts);
    EXPECT_EQ(stage.thread.thread_id, nullptr);
    EXPECT_EQ(stage.running.load(), 0);
    EXPECT_EQ(stage.api.load(), nullptr);
    EXPECT_EQ(stage.module.loaded, 0);
    EXPECT_FALSE(plugin_mapped());
    EXPECT_EQ(calls.inits, reached >= Reached::kInitFailed ? 1 : 0);
    EXPECT_EQ(calls.cleanups, inited ? 1 : 0);

    // Retired again, it finds nothing left to undo.
    stage.retire(log_, kTexts);
    EXPECT_EQ(calls.cleanups, inited ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Stage, StageRetire,
                         ::testing::Values(RetireCase{"Loaded", Reached::kLoaded},
                                           RetireCase{"InitFailed", Reached::kInitFailed},
                                           RetireCase{"Inited", Reached::kInited},
                                           RetireCase{"Published", Reached::kPublished},
                                           RetireCase{"Started", Reached::kStarted}),
                         [](const ::testing::TestParamInfo<RetireCase> &i) {
                             return std::string(i.param.name);
                         });

// ---- the idle gate ------------------------------------------------------------------------------

TEST(IdleGate, WaitWithoutAWakeLastsItsBound) {
    kv::IdleGate gate;
    const auto start = Clock::now();
    gate.wait(gate.ticket(), 30);
    EXPECT_GE(elapsed_ms(start), 30);
    // A wake since an earlier ticket does not end a wait with the ticket taken after it.
    gate.wake_all();
    const auto again = Clock::now();
    gate.wait(gate.ticket(), 30);
    EXPECT_GE(elapsed_ms(again), 30);
}

// A thread takes its ticket, looks at its work and finds none, and is woken before it waits:
// the wait ends at once.
TEST(IdleGate, WakeBetweenTheTicketAndTheWaitIsNotLost) {
    kv::IdleGate gate;
    const uint32_t ticket = gate.ticket();
    gate.wake_all();
    const auto start = Clock::now();
    gate.wait(ticket, kLostWakeMs);
    EXPECT_LT(elapsed_ms(start), kLostWakeMs);
}

// A stop wakes every stage thread that idles at the gate, all of them asleep in it.
TEST(IdleGate, OneWakeEndsEveryWait) {
    constexpr int kWaiters = 4;
    kv::IdleGate gate;
    std::vector<int> waited_ms(kWaiters, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&gate, &waited = waited_ms[i]] {
            const uint32_t ticket = gate.ticket();
            const auto start = Clock::now();
            gate.wait(ticket, kLostWakeMs);
            waited = elapsed_ms(start);
        });
    }
    EXPECT_TRUE(testsupport::wait_until([&] { return waiters(gate) == kWaiters; }, 60000, 1))
        << waiters(gate) << " of " << kWaiters << " waiting";
    gate.wake_all();
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < kWaiters; ++i)
        EXPECT_LT(waited_ms[i], kLostWakeMs) << "waiter " << i << " was not woken";
}

}  // namespace
