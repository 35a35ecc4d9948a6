#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal.h"
#include "module_depr.h"
#include "streaming-sm.h"
#include "test_log.h"
#include "wait.h"

namespace {

// What the states did, in order, recorded on the machine thread.
testsupport::Journal journal;

constexpr uint32_t kGoToInit = 1;
constexpr uint32_t kGoToStreaming = 2;

void handle(StateMachine_t *sm, StateMessage_t *msg) {
    journal.add("msg" + std::to_string(msg->message_type) + ":" + std::to_string(msg->val1) + ":" +
                std::to_string(msg->val2) + (msg->obj != nullptr ? ":obj" : ""));
    if (msg->message_type == kGoToInit) sm_transit_to(sm, strsm_INIT);
    if (msg->message_type == kGoToStreaming) sm_transit_to(sm, strsm_STREAMING);
}

// The slot under test, and what its lock hooks saw of it.
StateMachine_t *machine = nullptr;
std::mutex slot_lock;  // the library's own lock in the hooked slot
struct Seen {
    StateMachine_t *at_lock;
    StateMachine_t *at_unlock;
    int finished_at_lock;  // machine_finished of the machine in the slot, when there is one
};
std::vector<Seen> seen;  // written under slot_lock

void hook_lock() {
    slot_lock.lock();
    StateMachine_t *sm = machine;
    seen.push_back(
        {sm, nullptr, sm ? __atomic_load_n(&sm->machine_finished, __ATOMIC_ACQUIRE) : -1});
}

void hook_unlock() {
    seen.back().at_unlock = machine;
    slot_lock.unlock();
}

}  // namespace

// Each function records its own name and the state it ran in, so that a record wired to
// another state's function shows.
#define TEST_STATE_FUNCTIONS(S)                                                \
    void strsm_##S##_e(StateMachine_t *, State_t *st) {                        \
        journal.add(std::string(#S "_e:") + st->state_name);                   \
    }                                                                          \
    void strsm_##S##_m(StateMachine_t *sm, State_t *st, StateMessage_t *msg) { \
        journal.add(std::string(#S "_m:") + st->state_name);                   \
        handle(sm, msg);                                                       \
    }

extern "C" {
TEST_STATE_FUNCTIONS(RESET)
TEST_STATE_FUNCTIONS(INIT)
TEST_STATE_FUNCTIONS(STREAMING)
void strsm_STREAMING_x(StateMachine_t *, State_t *st) {
    journal.add(std::string("STREAMING_x:") + st->state_name);
}
}

STRSM_DEFINE_STATES();

namespace {

class StreamingSm : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        journal.clear();
        seen.clear();
        machine = nullptr;
    }
    StrsmSlot_t slot() const {
        if (GetParam()) return {&machine, hook_lock, hook_unlock};
        return {&machine, nullptr, nullptr};
    }
};

TEST_P(StreamingSm, RunsThroughItsStatesAndEndsEmptied) {
    const StrsmSlot_t s = slot();
    int payload = 0;
    EXPECT_EQ(strsm_machine_post(&s, 9, 1, 2, &payload), 0);  // no machine yet

    strsm_machine_init(&s, "test-streaming-sm");
    StateMachine_t *sm = __atomic_load_n(&machine, __ATOMIC_ACQUIRE);
    ASSERT_NE(sm, nullptr);
    EXPECT_STREQ(sm->machine_name, "test-streaming-sm");
    strsm_machine_start(&s, strsm_RESET);

    EXPECT_EQ(strsm_machine_post(&s, kGoToInit, 7, 8, nullptr), 1);
    EXPECT_EQ(strsm_machine_post(&s, kGoToStreaming, 0, 0, &payload), 1);
    EXPECT_EQ(strsm_machine_post(&s, kGoToInit, 0, 0, nullptr), 1);
    ASSERT_TRUE(testsupport::wait_until([] { return journal.events().size() >= 11; }, 60000, 1));

    strsm_machine_destroy(&s);
    EXPECT_EQ(__atomic_load_n(&machine, __ATOMIC_ACQUIRE), nullptr);
    EXPECT_EQ(
        journal.events(),
        (std::vector<std::string>{"RESET_e:STRSM_RESET", "RESET_m:STRSM_RESET", "msg1:7:8",
                                  "INIT_e:STRSM_INIT", "INIT_m:STRSM_INIT", "msg2:0:0:obj",
                                  "STREAMING_e:STRSM_STREAMING", "STREAMING_m:STRSM_STREAMING",
                                  "msg1:0:0", "STREAMING_x:STRSM_STREAMING", "INIT_e:STRSM_INIT"}));
    // Posts after the end find no machine; a second destroy is harmless.
    EXPECT_EQ(strsm_machine_post(&s, 9, 0, 0, &payload), 0);
    strsm_machine_destroy(&s);

    if (!GetParam()) {
        EXPECT_TRUE(seen.empty());
        return;
    }
    // Each change of the slot was made under the library's lock: the machine went in at init,
    // and came out at destroy only once its thread had finished. Each of the five posts held the
    // lock too, so that none can use a machine that destroy frees.
    std::lock_guard<std::mutex> g(slot_lock);
    std::vector<Seen> changes;
    int posts = 0;
    for (const Seen &v : seen) {
        if (v.at_lock != v.at_unlock)
            changes.push_back(v);
        else
            ++posts;
    }
    EXPECT_EQ(posts, 5);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].at_lock, nullptr);
    EXPECT_EQ(changes[0].at_unlock, sm);
    EXPECT_EQ(changes[1].at_lock, sm);
    EXPECT_EQ(changes[1].finished_at_lock, 1);
    EXPECT_EQ(changes[1].at_unlock, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Slots, StreamingSm, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? std::string("WithLock") : std::string("Atomic");
                         });

TEST(StreamingSmLog, UnknownMessageLineAtTheLibrarysLevel) {
    ASSERT_TRUE(TestLog::get().started());
    Logger_t *logger = klog_logger_create("streaming-sm-test");
    State_t st = {nullptr, nullptr, nullptr, "STRSM_INIT"};
    StateMachine_t sm{};
    sm.machine_name = "x-streaming-sm";
    StateMessage_t info = {77, 0, 0, nullptr};
    StateMessage_t debug = {78, 0, 0, nullptr};
    strsm_log_unknown(logger, KLOG_LEVEL_INFO, &sm, &st, &info);
    strsm_log_unknown(logger, KLOG_LEVEL_DEBUG, &sm, &st, &debug);
    klog_logger_close(logger);
    // The files take info and above only.
    EXPECT_EQ(TestLog::get().count("[STA] [SM name: x-streaming-sm][state: STRSM_INIT] received "
                                   "unknown message [msg_id: 77]"),
              1);
    EXPECT_EQ(TestLog::get().count("[msg_id: 78]"), 0);
}

TEST(StreamingSmLog, ModuleSearchPathFromEnvironmentOrDefault) {
    ASSERT_TRUE(TestLog::get().started());
    Logger_t *logger = klog_logger_create("streaming-sm-test");
    char fallback[] = "/fallback/modules";
    const char *saved = std::getenv("KELVANE_MODULES");
    const std::string restore = saved ? saved : "";

    unsetenv("KELVANE_MODULES");
    EXPECT_EQ(module_depr_search_path(logger, fallback), fallback);
    setenv("KELVANE_MODULES", "/from/env", 1);
    EXPECT_STREQ(module_depr_search_path(logger, fallback), "/from/env");
    if (saved) setenv("KELVANE_MODULES", restore.c_str(), 1);
    klog_logger_close(logger);

    EXPECT_EQ(TestLog::get().count("[STA] Env variable not set [env: KELVANE_MODULES]. Use default "
                                   "modules search path [path: /fallback/modules]"),
              1);
    EXPECT_EQ(TestLog::get().count("[STA] Using the modules search path [path: /fallback/modules]"),
              1);
    EXPECT_EQ(TestLog::get().count("[STA] Using the modules search path [path: /from/env]"), 1);
    EXPECT_EQ(TestLog::get().count("Env variable not set"), 1);
}

}  // namespace
