/*
 * Exercises the linked-list helpers and the packet queue through their public calls. List tests
 * build chains by ordered insert, by append and by inserting a ready node, then compare the whole
 * chain as (id, data) pairs read by walking next pointers; the data pointers carry small integers,
 * so order can be checked without owning memory. Queue tests enqueue heap integers, take nodes
 * back and free both node and payload themselves, and check FIFO order, flushing, waiting and
 * behaviour under several threads. A queue made by pktqueue_init(nullptr) is ended with
 * pktqueue_cleanup; a record the test supplies has its lock and wake torn down by hand.
 */
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "llist.h"
#include "pktqueue.h"

namespace {

// Follows next from head until null, so an empty list gives an empty vector; the pairs let gtest
// compare and print a whole chain in one assertion.
std::vector<std::pair<int, intptr_t>> contents(LList_t *head) {
    std::vector<std::pair<int, intptr_t>> out;
    for (LList_t *n = head; n != nullptr; n = n->next) {
        out.emplace_back(n->id, reinterpret_cast<intptr_t>(n->data));
    }
    return out;
}

// A small integer carried as the data pointer; it is only compared, never dereferenced, so nothing
// needs releasing.
void *tag(intptr_t v) {
    return reinterpret_cast<void *>(v);
}

// One ordered-insert case: the ids in the order given to llist_add_ordered, and the chain expected
// afterwards as (id, insertion index) pairs.
struct OrderedCase {
    std::vector<int> ids;  // inserted in this order; data = insertion index
    std::vector<std::pair<int, intptr_t>> expected;
};

// Prints only the id sequence, so a failing case shows its input.
void PrintTo(const OrderedCase &c, std::ostream *os) {
    for (int id : c.ids)
        *os << id << ' ';
}

class LListOrdered : public ::testing::TestWithParam<OrderedCase> {};

// Each returned node must carry the id it was given, and the chain must come out ascending with
// ties kept in insertion order: ids 1, 0, 1, 0 give (0,1), (0,3), (1,0), (1,2). The release
// function is null because the data are tags.
TEST_P(LListOrdered, AscendingWithEqualIdsInInsertionOrder) {
    LList_t *head = nullptr;
    const OrderedCase &c = GetParam();
    for (size_t i = 0; i < c.ids.size(); i++) {
        LList_t *n = llist_add_ordered(&head, c.ids[i], tag(static_cast<intptr_t>(i)));
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->id, c.ids[i]);
    }
    EXPECT_EQ(contents(head), c.expected);
    llist_cleanup(&head, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LListOrdered,
    ::testing::Values(OrderedCase{{1, 0, 1, 0}, {{0, 1}, {0, 3}, {1, 0}, {1, 2}}},
                      OrderedCase{{5}, {{5, 0}}},
                      // head, end (equal and larger), middle
                      OrderedCase{{5, 3, 5, 9, 7}, {{3, 1}, {5, 0}, {5, 2}, {7, 4}, {9, 3}}},
                      // ids compare as signed: a time stamp of 2^31 or more sorts before 0
                      OrderedCase{{0, static_cast<int>(2147483648u), 5, -1},
                                  {{INT_MIN, 1}, {-1, 3}, {0, 0}, {5, 2}}}));

// Counts release calls, so a test can tell which deletions released their data.
int released;
void count_release(void *) {
    released++;
}

TEST(LList, AppendFindDeleteAndCleanup) {
    LList_t *head = nullptr;
    llist_add_node(&head, 7, tag(1));
    llist_add_node(&head, 3, tag(2));
    llist_add_node(&head, 7, tag(3));
    // Zeroed by calloc, so its next is null; the contents check below shows llist_insert_node
    // links it after the three nodes already there.
    auto *extra = static_cast<LList_t *>(std::calloc(1, sizeof(LList_t)));
    extra->id = 9;
    extra->data = tag(4);
    EXPECT_EQ(llist_insert_node(&head, extra), extra);
    llist_add_node(&head, 5, tag(5));
    EXPECT_EQ(contents(head),
              (std::vector<std::pair<int, intptr_t>>{{7, 1}, {3, 2}, {7, 3}, {9, 4}, {5, 5}}));

    EXPECT_EQ(llist_get_data(llist_find_node(head, 7)), tag(1));
    EXPECT_EQ(llist_find_node(head, 42), nullptr);
    llist_set_data(llist_find_node(head, 9), tag(40));
    EXPECT_EQ(llist_get_data(llist_find_node(head, 9)), tag(40));

    released = 0;
    // Only the first node with id 7 goes and the call answers 1; the delete of 9 passes no release
    // function, so after these three calls exactly one release was counted.
    EXPECT_EQ(llist_del_node(&head, 7, count_release), 1);  // the head; the second 7 stays
    EXPECT_EQ(llist_del_node(&head, 9, nullptr), 1);        // a middle node
    EXPECT_EQ(llist_del_node(&head, 42, count_release), 0);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(contents(head), (std::vector<std::pair<int, intptr_t>>{{3, 2}, {7, 3}, {5, 5}}));
    EXPECT_EQ(llist_del_node(&head, 5, nullptr), 1);  // the last node
    EXPECT_EQ(contents(head), (std::vector<std::pair<int, intptr_t>>{{3, 2}, {7, 3}}));

    // Cleanup releases the data of both remaining nodes, which with the earlier delete makes 3.
    llist_cleanup(&head, count_release);
    EXPECT_EQ(released, 3);
    // The test resets head itself before reusing it: deleting from an empty list answers 0, and
    // the first append answers the new head.
    head = nullptr;
    EXPECT_EQ(llist_del_node(&head, 3, nullptr), 0);
    EXPECT_EQ(llist_add_node(&head, 1, nullptr), head);
    llist_cleanup(&head, nullptr);
}

// Each queued item is a real allocation, so the leak checker can see whether the queue loses or
// frees any.
int *make_int(int v) {
    int *p = static_cast<int *>(std::malloc(sizeof(int)));
    *p = v;
    return p;
}

// A dequeued node belongs to the caller: this reads the value, then frees the payload and the
// node.
int take_int(LList_t *node) {
    int v = *static_cast<int *>(node->data);
    std::free(node->data);
    std::free(node);
    return v;
}

// An empty queue dequeues null; five items come back 0 to 4 with id 0 and size counting them.
// After draining, the queue must link new items again from empty.
TEST(PktQueue, FifoAndRestartAfterEmpty) {
    Queue_t *q = pktqueue_init(nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(pktqueue_dequeue(q), nullptr);
    for (int i = 0; i < 5; i++)
        pktqueue_enqueue(q, make_int(i), sizeof(int));
    EXPECT_EQ(q->size, 5u);
    for (int i = 0; i < 5; i++) {
        LList_t *n = pktqueue_dequeue(q);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->id, 0);
        EXPECT_EQ(take_int(n), i);
    }
    EXPECT_EQ(pktqueue_dequeue(q), nullptr);
    EXPECT_EQ(q->size, 0u);
    pktqueue_enqueue(q, make_int(10), 4);
    pktqueue_enqueue(q, make_int(11), 4);
    EXPECT_EQ(take_int(pktqueue_dequeue(q)), 10);
    EXPECT_EQ(take_int(pktqueue_dequeue(q)), 11);
    // What is left at cleanup is freed with the queue (the leak checker watches).
    pktqueue_enqueue(q, make_int(12), 4);
    pktqueue_enqueue(q, make_int(13), 4);
    pktqueue_cleanup(q);
}

TEST(PktQueue, FlushAndExistingRecord) {
    Queue_t rec;
    // Filling the record with 0xab and a size of 77 shows that pktqueue_init resets head and size
    // in a caller's record, and answers that same record.
    std::memset(&rec, 0xab, sizeof(rec));
    rec.size = 77;
    Queue_t *q = pktqueue_init(&rec);
    ASSERT_EQ(q, &rec);
    EXPECT_EQ(q->head, nullptr);
    EXPECT_EQ(q->size, 0u);
    for (int i = 0; i < 3; i++)
        pktqueue_enqueue(q, make_int(i), 4);

    pktqueue_flush(q, nullptr);  // no release function: nothing happens
    EXPECT_EQ(q->size, 3u);
    EXPECT_EQ(*static_cast<int *>(q->head->data), 0);

    // Static, so the lambda needs no capture and converts to the plain function pointer the flush
    // takes; it records each payload released.
    static std::vector<void *> seen;
    seen.clear();
    pktqueue_flush(q, [](void *p) {
        seen.push_back(p);
        std::free(p);
    });
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(q->size, 0u);
    EXPECT_EQ(q->head, nullptr);
    // The queue stays usable after a flush.
    pktqueue_enqueue(q, make_int(5), 4);
    EXPECT_EQ(take_int(pktqueue_dequeue(q)), 5);
    // The record is ours; pktqueue_cleanup would free it.
    threading_cleanup_lock(&rec.lock);
    kv_wake_cleanup(&rec.wake);
}

// The consumer's wait ends on an enqueue from another thread, however long its bound; with a
// node already queued it does not wait at all, and an empty queue's bound runs out.
TEST(PktQueue, WaitEndsOnEnqueue) {
    // A 20-second bound the test should never reach, so any wait answering 0 counts as a timeout.
    constexpr int kNeverMs = 20000;
    Queue_t *q = pktqueue_init(nullptr);
    // An empty queue with a 1 ms bound answers 0; with a node already queued the wait answers 1 at
    // once.
    EXPECT_EQ(pktqueue_wait(q, 1), 0);
    pktqueue_enqueue(q, make_int(1), 4);
    EXPECT_EQ(pktqueue_wait(q, kNeverMs), 1);
    EXPECT_EQ(take_int(pktqueue_dequeue(q)), 1);

    constexpr int kItems = 500;
    int got = 0, timed_out = 0;
    // The consumer dequeues first and waits only on an empty queue; got and timed_out are written
    // by this thread alone and read after the join.
    std::thread consumer([&] {
        while (got < kItems) {
            if (LList_t *n = pktqueue_dequeue(q)) {
                take_int(n);
                ++got;
                continue;
            }
            if (!pktqueue_wait(q, kNeverMs)) ++timed_out;
        }
    });
    for (int i = 0; i < kItems; i++) {
        pktqueue_enqueue(q, make_int(i), 4);
        // Every 16th item the producer pauses 200 microseconds, so the consumer often drains the
        // queue and really waits, and each such wait must end on an enqueue.
        if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    consumer.join();
    EXPECT_EQ(timed_out, 0);
    pktqueue_cleanup(q);
}

// Several producers and consumers: every item arrives exactly once, and each consumer sees each
// producer's items in the order they were enqueued.
TEST(PktQueue, ProducersAndConsumers) {
    // Value v = p * 5000 + i names producer p and its i-th item: 7003 is producer 1's item 2003,
    // which the consumers decode below.
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 5000;
    constexpr int kConsumers = 2;
    Queue_t *q = pktqueue_init(nullptr);
    std::atomic<int> taken{0};
    // Each consumer counts into its own row and fault slot, so the threads share no counter but
    // taken; all are read only after the joins.
    std::vector<std::vector<int>> counts(kConsumers, std::vector<int>(kProducers * kPerProducer));
    std::vector<int> order_faults(kConsumers);

    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; c++) {
        threads.emplace_back([&, c] {
            std::vector<int> last(kProducers, -1);
            // Consumers poll with a yield rather than waiting, and stop once taken reaches all
            // 20000 items.
            while (taken.load() < kProducers * kPerProducer) {
                LList_t *n = pktqueue_dequeue(q);
                if (n == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                int v = take_int(n);
                taken++;
                counts[c][v]++;
                int p = v / kPerProducer, seq = v % kPerProducer;
                // A sequence number not above the last one seen from the same producer means this
                // consumer got that producer's items out of order.
                if (seq <= last[p]) order_faults[c]++;
                last[p] = seq;
            }
        });
    }
    for (int p = 0; p < kProducers; p++) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; i++) {
                pktqueue_enqueue(q, make_int(p * kPerProducer + i), sizeof(int));
            }
        });
    }
    for (auto &t : threads)
        t.join();

    // Summed over consumers, every value must occur exactly once: none lost, none taken twice.
    for (int v = 0; v < kProducers * kPerProducer; v++) {
        int total = 0;
        for (int c = 0; c < kConsumers; c++)
            total += counts[c][v];
        ASSERT_EQ(total, 1) << "item " << v;
    }
    for (int c = 0; c < kConsumers; c++)
        EXPECT_EQ(order_faults[c], 0);
    EXPECT_EQ(q->size, 0u);
    EXPECT_EQ(pktqueue_dequeue(q), nullptr);
    pktqueue_cleanup(q);
}

// A flush goes on while a producer keeps enqueuing; nothing is lost or released twice.
TEST(PktQueue, FlushWhileProducing) {
    constexpr int kItems = 20000;
    Queue_t *q = pktqueue_init(nullptr);
    // Static for the same captureless-lambda reason as in the flush test.
    static std::atomic<int> flushed;
    flushed = 0;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < kItems; i++)
            pktqueue_enqueue(q, make_int(i), 4);
        done = true;
    });
    // The main thread flushes over and over while the producer runs; whatever the last flush
    // missed is dequeued afterwards, and the two counts together must equal every item.
    while (!done.load()) {
        pktqueue_flush(q, [](void *p) {
            flushed++;
            std::free(p);
        });
    }
    producer.join();
    int rest = 0;
    while (LList_t *n = pktqueue_dequeue(q)) {
        take_int(n);
        rest++;
    }
    EXPECT_EQ(flushed.load() + rest, kItems);
    pktqueue_cleanup(q);
}

}  // namespace
