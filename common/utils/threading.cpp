/*
 * Wraps POSIX mutexes and condition variables, and std::thread, behind a C interface. Locks are
 * recursive, and a wait pairs a Cond_t with a Lock_t the caller already holds. A thread record
 * gets a heap handle holding the std::thread. The handle is stored in thread_id only after a
 * successful start. threading_cleanup_thread frees it after joining, or after detaching when
 * called from that same thread, and then nulls the field, so a second cleanup returns at once.
 */
#include "utils/threading.h"

#include <memory>
#include <system_error>
#include <thread>

// Holds the std::thread so that C callers see only an opaque pointer; allocated by
// threading_create_thread and deleted by threading_cleanup_thread.
struct KelvaneThreadHandle {
    std::thread thread;
};

extern "C" void threading_create_lock(Lock_t *lock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // With the recursive type, a thread that holds the lock may lock it again, and must unlock it
    // as many times.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock->crit_section, &attr);
    pthread_mutexattr_destroy(&attr);
}

// The primitives themselves: what they take and give back is stated on their declarations.
extern "C" void threading_lock(Lock_t *lock) KV_NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_lock(&lock->crit_section);
}

extern "C" void threading_unlock(Lock_t *lock) KV_NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_unlock(&lock->crit_section);
}

extern "C" void threading_cleanup_lock(Lock_t *lock) {
    pthread_mutex_destroy(&lock->crit_section);
}

extern "C" void threading_create_conditional(Cond_t *cond) {
    pthread_cond_init(&cond->cond_var, nullptr);
}

// A condition variable needs no deletion; zeroed records stay usable.
extern "C" void threading_cleanup_conditional(Cond_t * /*cond*/) {}

extern "C" void threading_signal_wait(Cond_t *cond, Lock_t *lock) {
    pthread_cond_wait(&cond->cond_var, &lock->crit_section);
}

extern "C" void threading_signal_wake(Cond_t *cond) {
    pthread_cond_signal(&cond->cond_var);
}

extern "C" int threading_create_thread(Thread_t *thread, ThreadRoutine_t routine, void *user) {
    // The routine may take its own record's lock at once.
    threading_create_lock(&thread->lock);
    // Nulled first, so that a failed start leaves the state on which cleanup returns at once.
    thread->thread_id = nullptr;
    auto handle = std::make_unique<KelvaneThreadHandle>();
    try {
        // std::thread throws std::system_error when no thread can be started; the unique_ptr then
        // frees the handle.
        handle->thread = std::thread(routine, user);
    } catch (const std::system_error &) {
        return 1;
    }
    thread->thread_id = handle.release();
    return 0;
}

extern "C" void threading_lock_thread(Thread_t *thread) KV_NO_THREAD_SAFETY_ANALYSIS {
    threading_lock(&thread->lock);
}

extern "C" void threading_unlock_thread(Thread_t *thread) KV_NO_THREAD_SAFETY_ANALYSIS {
    threading_unlock(&thread->lock);
}

extern "C" int threading_cleanup_thread(Thread_t *thread) {
    if (!thread->thread_id) return 0;
    // Deleting a still joinable std::thread calls std::terminate, so the join or detach below must
    // come before this pointer goes out of scope.
    std::unique_ptr<KelvaneThreadHandle> handle(thread->thread_id);
    if (handle->thread.get_id() == std::this_thread::get_id())
        handle->thread.detach();  // a thread cannot wait for itself
    else if (handle->thread.joinable())
        handle->thread.join();
    thread->thread_id = nullptr;
    return 0;
}
