/*
 * Wraps a priority-ordered LList_t in a mutex and a condition. mq_enqueue_message inserts with
 * llist_add_ordered and signals. mq_dequeue_message blocks until num_messages is nonzero, then
 * removes the head: the lowest priority value, oldest first among equals.
 */
#include "message-queue.h"

#include <cstdlib>

namespace {

void internal_mq_dealloc(void *data) {
    if (data != nullptr) std::free(data);
}

}  // namespace

extern "C" {

PriorityMsgQueue_t *mq_create(void) {
    auto *q = static_cast<PriorityMsgQueue_t *>(std::calloc(1, sizeof(PriorityMsgQueue_t)));
    if (q == nullptr) return nullptr;
    threading_create_lock(&q->mutex);
    threading_create_conditional(&q->cond);
    return q;
}

void mq_destroy(PriorityMsgQueue_t *q) {
    if (q == nullptr) return;
    threading_lock(&q->mutex);
    // Queued nodes and their data are released with free, so messages must have been allocated
    // with malloc.
    llist_cleanup(&q->head, internal_mq_dealloc);
    q->head = nullptr;
    q->num_messages = 0;
    threading_unlock(&q->mutex);
    threading_cleanup_conditional(&q->cond);
    threading_cleanup_lock(&q->mutex);
    std::free(q);
}

void mq_enqueue_message(PriorityMsgQueue_t *q, int priority, void *data) {
    if (q == nullptr) return;
    threading_lock(&q->mutex);
    // If no node can be allocated, the message is neither queued nor counted, and no wake-up is
    // sent.
    if (llist_add_ordered(&q->head, priority, data) != nullptr) {
        q->num_messages++;
        threading_signal_wake(&q->cond);
    }
    threading_unlock(&q->mutex);
}

LList_t *mq_dequeue_message(PriorityMsgQueue_t *q) {
    if (q == nullptr) return nullptr;
    threading_lock(&q->mutex);
    // Wake-ups without a message (spurious ones included) wait again.
    while (q->num_messages == 0)
        threading_signal_wait(&q->cond, &q->mutex);
    LList_t *node = q->head;
    q->head = node->next;
    // Detached so the returned node no longer points into the queue.
    node->next = nullptr;
    q->num_messages--;
    threading_unlock(&q->mutex);
    return node;
}

int mq_size(PriorityMsgQueue_t *q) {
    if (q == nullptr) return 0;
    threading_lock(&q->mutex);
    int n = static_cast<int>(q->num_messages);
    threading_unlock(&q->mutex);
    return n;
}

}  // extern "C"
