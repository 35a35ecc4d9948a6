#ifndef KELVANE_UTILS_THREADING_H
#define KELVANE_UTILS_THREADING_H

#include <pthread.h>

#include "utils/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Re-entrant lock within one process. The compiler's lock checks see one level (as for
   kv::RecursiveMutex). */
typedef struct KV_CAPABILITY("mutex") Lock_t {
    pthread_mutex_t crit_section;
} Lock_t;

/* Condition variable; a record of all zero bytes is valid and unsignalled. */
typedef struct Cond_t {
    pthread_cond_t cond_var;
} Cond_t;

/* Opaque handle of a started thread. */
typedef struct KelvaneThreadHandle KelvaneThreadHandle;

typedef struct Thread_t {
    Lock_t lock;
    Cond_t cond;
    KelvaneThreadHandle *thread_id; /* null while no thread runs */
} Thread_t;

typedef void (*ThreadRoutine_t)(void *user);

void threading_create_lock(Lock_t *lock);
void threading_lock(Lock_t *lock) KV_ACQUIRE(*lock);
void threading_unlock(Lock_t *lock) KV_RELEASE(*lock);
void threading_cleanup_lock(Lock_t *lock);

void threading_create_conditional(Cond_t *cond);
void threading_cleanup_conditional(Cond_t *cond);
void threading_signal_wait(Cond_t *cond, Lock_t *lock) KV_REQUIRES(*lock);
void threading_signal_wake(Cond_t *cond);

/* 0 started, 1 failed (thread_id stays null). */
int threading_create_thread(Thread_t *thread, ThreadRoutine_t routine, void *user);
void threading_lock_thread(Thread_t *thread) KV_ACQUIRE(thread->lock);
void threading_unlock_thread(Thread_t *thread) KV_RELEASE(thread->lock);
/* Waits for the thread to end (without limit); always 0. */
int threading_cleanup_thread(Thread_t *thread);

#ifdef __cplusplus
}
#endif

#endif
