/*
 * Tests the state machine and the priority queue it runs on. The states A, B and C share one set
 * of handlers that record each enter, exit and message in the global journal. A kBlock message
 * makes the machine thread stop in the gate, so the test can fill the queue while nothing is taken
 * from it. It then opens the gate and compares the journal with the order it expects. Because the
 * journal and gate are globals, the fixture clears both before each test.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "journal.h"
#include "lock_waiters.h"
#include "message-queue.h"
#include "state-machine.h"
#include "test_log.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

// Every wait in this file uses the same bound of 60000 with a step of 1. A stuck condition
// therefore shows up as a false return that the caller asserts on.
bool wait_for(const std::function<bool()> &pred) {
    return testsupport::wait_until(pred, 60000, 1);
}

// Holds the machine thread inside a state function while the test fills the queue.
class Gate {
  public:
    // This runs on the machine thread. It marks the thread as inside, wakes wait_inside, then
    // sleeps until open() is called. While it sleeps, the machine takes nothing more from its
    // queue.
    void hold() {
        std::unique_lock<std::mutex> l(mu_);
        inside_ = true;
        cv_.notify_all();
        cv_.wait(l, [this] { return open_; });
    }
    void wait_inside() {
        std::unique_lock<std::mutex> l(mu_);
        // The predicate form handles a hold() that happens before this call: inside_ is already
        // true, so the wait returns at once.
        ASSERT_TRUE(cv_.wait_for(l, 60s, [this] { return inside_; }));
    }
    void open() {
        std::lock_guard<std::mutex> g(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Without this reset, an open_ left true by an earlier test would let the next hold() pass
    // straight through, and the queue-size checks would race the machine.
    void reset() {
        std::lock_guard<std::mutex> g(mu_);
        inside_ = open_ = false;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool inside_ = false;
    bool open_ = false;
};

// What the states did, in order, recorded on the machine thread.
testsupport::Journal journal;
Gate gate;

constexpr uint32_t kBlock = 5;   // the state function waits at the gate
constexpr uint32_t kGoToC = 30;  // the state function posts a transit to C
// These declarations are needed because on_message names C before the state objects are defined
// below.
extern State_t A, B, C, Silent;

void on_enter(StateMachine_t *, State_t *s) {
    journal.add(std::string(s->state_name) + ".enter");
}
void on_exit(StateMachine_t *, State_t *s) {
    journal.add(std::string(s->state_name) + ".exit");
}
void on_message(StateMachine_t *m, State_t *s, StateMessage_t *msg) {
    // The transit to C is posted before the message is journaled. So the journal shows B.msg30
    // first, and the transit is then handled ahead of any message still queued.
    if (msg->message_type == kBlock) gate.hold();
    if (msg->message_type == kGoToC) sm_transit_to(m, &C);
    journal.add(std::string(s->state_name) + ".msg" + std::to_string(msg->message_type) + ":" +
                std::to_string(msg->val1) + ":" + std::to_string(msg->val2) +
                (msg->obj != nullptr ? ":obj" : ""));
}

State_t A = {on_enter, on_message, on_exit, "A"};
State_t B = {on_enter, on_message, on_exit, "B"};
State_t C = {on_enter, on_message, on_exit, "C"};
// With no handlers and no name, this state is dumped as "NULL" and makes the debug lines show
// "[state: NULL]".
State_t Silent = {nullptr, nullptr, nullptr, nullptr};

// The message lives on the caller's stack. The first test shows that later changes to it do not
// reach the machine, so it can go out of scope once posted.
void post(StateMachine_t *m, uint32_t type, uint32_t val1 = 0, uint32_t val2 = 0) {
    StateMessage_t msg = {type, val1, val2, nullptr};
    sm_send_state_message(m, &msg);
}

class StateMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        journal.clear();
        gate.reset();
    }
};

TEST_F(StateMachine, TransitsOvertakeMessagesWhichStayInOrder) {
    StateMachine_t *m = sm_create("order-sm");
    ASSERT_NE(m, nullptr);
    sm_start_machine(m, &A);
    post(m, kBlock);
    gate.wait_inside();

    int obj = 0;
    StateMessage_t msg = {10, 1, 2, &obj};
    sm_send_state_message(m, &msg);
    // The machine delivers the values the message had when it was posted.
    msg.val1 = 99;
    msg.obj = nullptr;
    post(m, kGoToC);
    post(m, 12, 3, 4);
    sm_transit_to(m, &B);
    sm_transit_to(m, &B);  // to the current state: its exit and enter run again
    // The 5 are three messages and two transits, all queued while A is held in the gate.
    EXPECT_EQ(mq_size(m->message_queue), 5);
    gate.open();

    // There are 11 events before sm_finish, ending at C.msg12. The finish adds C.exit, which gives
    // the 12 expected below.
    ASSERT_TRUE(
        wait_for([&] { return mq_size(m->message_queue) == 0 && journal.events().size() >= 11; }));
    sm_finish(m);
    // The two transits to B run before msg10, although they were posted after it. In the same way,
    // the transit that msg30 posts runs before msg12. Messages keep their posting order among
    // themselves.
    EXPECT_EQ(journal.events(),
              (std::vector<std::string>{"A.enter", "A.msg5:0:0", "A.exit", "B.enter", "B.exit",
                                        "B.enter", "B.msg10:1:2:obj", "B.msg30:0:0", "B.exit",
                                        "C.enter", "C.msg12:3:4", "C.exit"}));
    EXPECT_EQ(m->machine_finished, 1);

    // A finished machine ignores posts, and a second finish returns at once.
    post(m, 40);
    sm_transit_to(m, &A);
    EXPECT_EQ(mq_size(m->message_queue), 0);
    sm_finish(m);
    EXPECT_EQ(journal.events().size(), 12u);
    sm_destroy(m);
}

TEST_F(StateMachine, ExitRunsAfterQueuedTransitsAndBeforeMessages) {
    StateMachine_t *m = sm_create("finish-sm");
    sm_start_machine(m, &A);
    post(m, kBlock);
    gate.wait_inside();
    post(m, 10);
    post(m, 11);
    sm_transit_to(m, &B);
    // Two threads finish the machine at once; both must return.
    std::thread finisher1([m] { sm_finish(m); });
    std::thread finisher2([m] { sm_finish(m); });
    // The 5 are msg10, msg11, the transit to B and one exit request from each finisher. Opening
    // the gate before both exits are queued would let the machine stop early.
    ASSERT_TRUE(wait_for([&] { return mq_size(m->message_queue) == 5; }));
    gate.open();
    finisher1.join();
    finisher2.join();

    // After A is released, the transit is handled first, then one exit. That exit ends the loop
    // before either message is delivered.
    EXPECT_EQ(journal.events(),
              (std::vector<std::string>{"A.enter", "A.msg5:0:0", "A.exit", "B.enter", "B.exit"}));
    // The two state messages and the second exit were never handled; destroying the machine
    // frees them.
    EXPECT_EQ(mq_size(m->message_queue), 3);
    sm_destroy(m);
}

TEST_F(StateMachine, Dumps) {
    StateMachine_t *m = sm_create("dump-sm");
    sm_start_machine(m, &A);
    char *text = sm_dump(m);
    EXPECT_STREQ(text,
                 "{\"current_state\":\"A\", \"num_queue_messages\":0, \"last_received_msg\":0}");
    std::free(text);

    json_t *j = sm_json_dump(m);
    ASSERT_NE(j, nullptr);
    // A refcount of 1 means the caller holds the only reference, so the json_decref below frees
    // the object.
    EXPECT_EQ(j->refcount, 1u);
    EXPECT_STREQ(json_string_value(json_object_get(j, "current_state")), "A");
    EXPECT_EQ(json_integer_value(json_object_get(j, "num_queue_messages")), 0);
    // The JSON names this field "last_msg_rcv", while the text dump calls it "last_received_msg".
    EXPECT_EQ(json_integer_value(json_object_get(j, "last_msg_rcv")), 0);
    EXPECT_EQ(json_object_size(j), 3u);
    json_decref(j);

    // A state without functions or name: its messages are dropped but still recorded.
    sm_transit_to(m, &Silent);
    post(m, 7);
    // Silent drops the message, so nothing reaches the journal. The only sign that it was taken is
    // last_msg.
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&m->last_msg, __ATOMIC_RELAXED) == 7; }));
    text = sm_dump(m);
    EXPECT_STREQ(text,
                 "{\"current_state\":\"NULL\", \"num_queue_messages\":0, \"last_received_msg\":7}");
    std::free(text);
    j = sm_json_dump(m);
    EXPECT_STREQ(json_string_value(json_object_get(j, "current_state")), "NULL");
    EXPECT_EQ(json_integer_value(json_object_get(j, "last_msg_rcv")), 7);
    json_decref(j);
    sm_finish(m);
    sm_destroy(m);

    // A dump longer than the 200-byte text is cut to fit.
    static const std::string long_name(300, 'n');
    static State_t named = {nullptr, nullptr, nullptr, long_name.c_str()};
    m = sm_create("dump-long-sm");
    sm_start_machine(m, &named);
    text = sm_dump(m);
    // A 200-byte buffer holds at most 199 characters and its terminator, even though the full dump
    // is over 300 characters.
    EXPECT_EQ(std::strlen(text), 199u);
    // rfind with position 0 matches only at the start, so this checks that the text begins with
    // the state prefix.
    EXPECT_EQ(std::string(text).rfind("{\"current_state\":\"nnn", 0), 0u);
    std::free(text);
    sm_destroy(m);
}

TEST_F(StateMachine, NeverStartedMachine) {
    StateMachine_t *m = sm_create("idle-sm");
    sm_start_machine(m, nullptr);  // no state: no thread
    EXPECT_EQ(m->machine_thread.thread_id, nullptr);
    post(m, 1);
    sm_transit_to(m, &B);
    EXPECT_EQ(mq_size(m->message_queue), 2);
    sm_finish(m);             // returns at once
    sm_start_machine(m, &A);  // a finished machine does not start
    EXPECT_EQ(m->machine_thread.thread_id, nullptr);
    EXPECT_EQ(journal.events().size(), 0u);
    sm_destroy(m);  // frees what is still queued

    sm_destroy(sm_create("empty-sm"));
}

TEST_F(StateMachine, DebugLines) {
    ASSERT_TRUE(TestLog::get().started());
    // The debug lines go to stdout. Capture has to begin before sm_debug and sm_start_machine to
    // catch the "Entering" and "Starting" lines.
    testing::internal::CaptureStdout();
    StateMachine_t *m = sm_create("dbg-sm");
    sm_debug(m, 1);
    sm_start_machine(m, &A);
    post(m, 3);
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&m->last_msg, __ATOMIC_RELAXED) == 3; }));
    sm_transit_to(m, &Silent);
    post(m, 4);
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&m->last_msg, __ATOMIC_RELAXED) == 4; }));
    sm_finish(m);
    sm_destroy(m);
    StateMachine_t *idle = sm_create("dbg-idle-sm");
    sm_debug(idle, 1);
    sm_start_machine(idle, nullptr);
    sm_destroy(idle);
    const std::string out = testing::internal::GetCapturedStdout();

    // Each entry is searched as a substring, so their order is not checked. Entries that stop
    // mid-line match only the fixed start of a line whose end varies.
    for (const char *line : {
             "[debug/dbg-sm]: [-] Entering [state: A]\n",
             "[debug/dbg-sm]: [-] Starting machine main loop\n",
             "[debug/dbg-sm]: [-] [message: 3] posted on [state_messages: ",
             "[debug/dbg-sm]: [-] [state: <transit_to NULL>] message posted on [num_messages: ",
             "[debug/dbg-sm]: [-] Dequeued message:\n",
             "[debug/dbg-sm]: [-] Got MSG_STATE_MESSAGE.\n",
             "[debug/dbg-sm]: [-] Delivering [message: 3] to [state: A]\n",
             "[debug/dbg-sm]: [-] Got MSG_STATE_TRANSIT. Next [state: NULL]\n",
             "[debug/dbg-sm]: [-] Exiting [state: A]\n",
             "[debug/dbg-sm]: [-] Entering [state: NULL]\n",
             "[debug/dbg-sm]: [-] Cannot process any messages in [state: NULL]\n",
             "[debug/dbg-sm]: [-] Finishing the state machine.\n",
             "[debug/dbg-sm]: [-] Waiting for the machine to finish\n",
             "[debug/dbg-sm]: [-] Got MSG_MACHINE_EXIT. Machine current [state: NULL]\n",
             "[debug/dbg-sm]: [-] Machine finshed execution!\n",
             "[debug/dbg-sm]: [-] Main loop of the machine finished.\n",
             "[debug/dbg-idle-sm]: [-] Machine doesn't have a initial state, cannot start\n",
         }) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
}

// Each item is a 1-byte heap block. Whoever dequeues it, or mq_destroy, frees it.
char *queue_item(char c) {
    char *p = static_cast<char *>(std::malloc(1));
    *p = c;
    return p;
}

TEST(MessageQueue, PriorityOrder) {
    PriorityMsgQueue_t *q = mq_create();
    mq_enqueue_message(q, 1, queue_item('a'));
    mq_enqueue_message(q, 0, queue_item('b'));
    mq_enqueue_message(q, 1, queue_item('c'));
    mq_enqueue_message(q, 0, queue_item('d'));
    EXPECT_EQ(mq_size(q), 4);
    std::string order;
    for (int i = 0; i < 4; i++) {
        // The node and its data both belong to the caller after dequeueing, which is why both are
        // freed below.
        LList_t *n = mq_dequeue_message(q);
        order += *static_cast<char *>(n->data);
        std::free(n->data);
        std::free(n);
    }
    // Priority 0 comes before priority 1, and items of equal priority keep their order: b before
    // d, a before c.
    EXPECT_EQ(order, "bdac");
    mq_enqueue_message(q, 2, queue_item('x'));  // left for mq_destroy to free
    mq_destroy(q);
}

// The consumer is woken while it waits on the empty queue, and must wait again rather than take
// a message that is not there. Each step waits until the consumer is seen where it should be, so
// the wake always lands on a waiting consumer.
TEST(MessageQueue, WakeWithoutAMessageDoesNotReleaseTheWaiter) {
    PriorityMsgQueue_t *q = mq_create();
    std::atomic<char> got{0};
    std::thread consumer([&] {
        LList_t *n = mq_dequeue_message(q);
        got = *static_cast<char *>(n->data);
        std::free(n->data);
        std::free(n);
    });
    const auto consumer_waits = [q] {
        return testsupport::threads_waiting_within(&q->cond, sizeof(q->cond)) == 1;
    };
    const bool waited = wait_for(consumer_waits);
    EXPECT_TRUE(waited) << "the consumer never waited";
    if (waited) {
        threading_lock(&q->mutex);
        // The condition is signalled with no message enqueued. Holding the queue's lock keeps the
        // woken consumer from running on until it is seen waiting for that lock.
        threading_signal_wake(&q->cond);
        // Woken, the consumer needs the queue's lock back: seen waiting for it, it has left its
        // wait.
        const bool woken =
            wait_for([q] { return testsupport::thread_waits_on(&q->mutex.crit_section); });
        threading_unlock(&q->mutex);
        EXPECT_TRUE(woken);
        EXPECT_TRUE(wait_for(consumer_waits)) << "the consumer did not wait again";
        EXPECT_EQ(got.load(), 0);
    }
    // Priority 3 is arbitrary here, because the queue holds only this item.
    mq_enqueue_message(q, 3, queue_item('z'));
    consumer.join();
    EXPECT_EQ(got.load(), 'z');
    mq_destroy(q);
}

// Many threads post at once; every message arrives once, each poster's in its own order.
TEST_F(StateMachine, ConcurrentPosters) {
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 2000;
    static std::atomic<int> delivered;
    static int last_seq[kPosters];
    static int faults;
    delivered = 0;
    faults = 0;
    for (int &s : last_seq)
        s = -1;
    // The counters are static, and the lambda captures nothing, so it converts to the plain
    // function pointer that State_t holds.
    static State_t counting = {nullptr,
                               [](StateMachine_t *, State_t *, StateMessage_t *msg) {
                                   // val1 is the poster index and val2 its running count. Any gap
                                   // or repeat in one poster's sequence adds to faults.
                                   if (static_cast<int>(msg->val2) != last_seq[msg->val1] + 1)
                                       faults++;
                                   last_seq[msg->val1] = static_cast<int>(msg->val2);
                                   delivered++;
                               },
                               nullptr, "counting"};
    StateMachine_t *m = sm_create("busy-sm");
    sm_start_machine(m, &counting);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; p++) {
        posters.emplace_back([m, p] {
            for (int i = 0; i < kPerPoster; i++) {
                post(m, 1, static_cast<uint32_t>(p), static_cast<uint32_t>(i));
                // Transits go to the same state at i = 0, 500, 1000 and 1500. They mix
                // higher-priority transits into the flood of messages. Since counting has no enter
                // or exit, they leave no record of their own.
                if (i % 500 == 0) sm_transit_to(m, &counting);
            }
        });
    }
    for (auto &t : posters)
        t.join();
    // 4 posters × 2000 = 8000 deliveries. The wait ends only when every message has arrived.
    ASSERT_TRUE(wait_for([&] { return delivered.load() == kPosters * kPerPoster; }));
    sm_finish(m);
    sm_destroy(m);
    EXPECT_EQ(faults, 0);
}

}  // namespace
