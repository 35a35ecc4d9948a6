// Priority message queue of a state machine: ascending priority, first in first out among equals.
#ifndef KELVANE_MESSAGE_QUEUE_H
#define KELVANE_MESSAGE_QUEUE_H

#include <stdint.h>

#include "llist.h"
#include "utils/threading.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PriorityMsgQueue_t {
    LList_t *head KV_GUARDED_BY(mutex);  // id = priority, data = message
    uint32_t num_messages KV_GUARDED_BY(mutex);
    Lock_t mutex;
    Cond_t cond;  // signalled on every enqueue
} PriorityMsgQueue_t;

PriorityMsgQueue_t *mq_create(void);
// Frees every queued node and its data (with free), deletes the lock and frees the queue.
void mq_destroy(PriorityMsgQueue_t *q);
void mq_enqueue_message(PriorityMsgQueue_t *q, int priority, void *data);
// Waits while the queue is empty, then unlinks and returns the head node; the caller frees the
// node and its data.
LList_t *mq_dequeue_message(PriorityMsgQueue_t *q);
int mq_size(PriorityMsgQueue_t *q);

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_MESSAGE_QUEUE_H
