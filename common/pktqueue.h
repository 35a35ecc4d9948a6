// Unbounded first-in first-out queue of data pointers, safe for any number of threads.
#ifndef KELVANE_PKTQUEUE_H
#define KELVANE_PKTQUEUE_H

#include <stdint.h>

#include "llist.h"
#include "utils/threading.h"
#include "utils/wake.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Queue_t {
    LList_t *head KV_GUARDED_BY(lock);  // oldest node, null when empty
    LList_t *tail KV_GUARDED_BY(lock);  // newest node, meaningful only while head is not null
    uint32_t size;  // written under the lock; read without it (statistics) with an atomic load
    Lock_t lock;
    KvWake_t wake;  // signalled by every enqueue; the consumer waits on it in pktqueue_wait
} Queue_t;

// Empties the given record and initialises its lock, or makes a new heap record when q is null.
// pktqueue_cleanup frees the record, so a queue that will be cleaned up is made with null.
Queue_t *pktqueue_init(Queue_t *q);
// Appends data (size is not used). The data must come from malloc: cleanup frees it with free.
void pktqueue_enqueue(Queue_t *q, void *data, uint32_t size);
// The oldest node or null; the caller frees the node and its data with free.
LList_t *pktqueue_dequeue(Queue_t *q);
// For the one consumer: answers at once when the queue holds a node, else waits at most ms for
// an enqueue. 1 when there may be a node, 0 when the bound ran out.
int pktqueue_wait(Queue_t *q, int ms);
// Ends the consumer's wait (or its next one) without a node: it is to look at its stop flag.
void pktqueue_wake(Queue_t *q);
// Removes every node and releases its data; does nothing when release is null.
void pktqueue_flush(Queue_t *q, llist_release_f release);
// Frees every node and its data, deletes the lock and frees the record.
void pktqueue_cleanup(Queue_t *q);

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_PKTQUEUE_H
