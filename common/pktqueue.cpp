/*
 * Implements a singly linked FIFO behind one lock. Enqueue appends at the tail and then signals
 * the wake object; dequeue and flush unlink from the head through internal_pop. The consumer
 * blocks in pktqueue_wait until the size is positive or a signal arrives. Size changes only under
 * the lock but is stored atomically for unlocked readers. Cleanup destroys the lock and frees the
 * record, so it runs after every producer and consumer is done.
 */
#include "pktqueue.h"

#include <cstdlib>

namespace {

// size is read without the lock by statistics; store it atomically so such readers do not race.
void internal_set_size(Queue_t *q, uint32_t size) {
    __atomic_store_n(&q->size, size, __ATOMIC_RELAXED);
}

// Unlinks the oldest node.
LList_t *internal_pop(Queue_t *q) KV_REQUIRES(q->lock) {
    LList_t *node = q->head;
    if (node == nullptr) return nullptr;
    q->head = node->next;
    // The tail is reset with the last node so no pointer to the popped node remains.
    if (q->head == nullptr) q->tail = nullptr;
    node->next = nullptr;
    internal_set_size(q, q->size - 1);
    return node;
}

}  // namespace

extern "C" {

// No other thread can see the record before this returns.
Queue_t *pktqueue_init(Queue_t *q) KV_NO_THREAD_SAFETY_ANALYSIS {
    if (q == nullptr) {
        // calloc zeroes a new record; the stores below also reset a given record, dropping
        // whatever it pointed to.
        q = static_cast<Queue_t *>(std::calloc(1, sizeof(Queue_t)));
        if (q == nullptr) return nullptr;
    }
    q->head = nullptr;
    q->tail = nullptr;
    q->size = 0;
    threading_create_lock(&q->lock);
    kv_wake_init(&q->wake);
    return q;
}

void pktqueue_enqueue(Queue_t *q, void *data, uint32_t size) {
    (void)size;
    if (q == nullptr) return;
    auto *node = static_cast<LList_t *>(std::malloc(sizeof(LList_t)));
    if (node == nullptr) return;
    node->id = 0;
    node->data = data;
    node->next = nullptr;
    threading_lock(&q->lock);
    if (q->head == nullptr) {
        q->head = node;
    } else {
        q->tail->next = node;
    }
    q->tail = node;
    internal_set_size(q, q->size + 1);
    threading_unlock(&q->lock);
    // The signal comes after the unlock, so a woken consumer does not block at once on the lock.
    kv_wake_signal(&q->wake);
}

LList_t *pktqueue_dequeue(Queue_t *q) {
    if (q == nullptr) return nullptr;
    threading_lock(&q->lock);
    LList_t *node = internal_pop(q);
    threading_unlock(&q->lock);
    return node;
}

int pktqueue_wait(Queue_t *q, int ms) {
    if (q == nullptr) return 0;
    // A queued node answers 1 at once; otherwise the wait ends on the next enqueue's signal, a
    // pktqueue_wake, or after ms.
    if (__atomic_load_n(&q->size, __ATOMIC_ACQUIRE) > 0) return 1;
    return kv_wake_wait(&q->wake, ms);
}

void pktqueue_wake(Queue_t *q) {
    if (q != nullptr) kv_wake_signal(&q->wake);
}

void pktqueue_flush(Queue_t *q, llist_release_f release) {
    if (q == nullptr || release == nullptr) return;
    // The lock is not held while release runs, so producers may go on enqueuing.
    for (;;) {
        threading_lock(&q->lock);
        LList_t *node = internal_pop(q);
        threading_unlock(&q->lock);
        if (node == nullptr) return;
        // release gets only the data; the node itself is always freed here.
        release(node->data);
        std::free(node);
    }
}

void pktqueue_cleanup(Queue_t *q) {
    if (q == nullptr) return;
    threading_lock(&q->lock);
    LList_t *n = q->head;
    while (n != nullptr) {
        LList_t *next = n->next;
        // Unlike flush, cleanup frees the data with free, so it must have come from malloc.
        std::free(n->data);
        std::free(n);
        n = next;
    }
    q->head = nullptr;
    q->tail = nullptr;
    internal_set_size(q, 0);
    threading_unlock(&q->lock);
    threading_cleanup_lock(&q->lock);
    kv_wake_cleanup(&q->wake);
    std::free(q);
}

}  // extern "C"
