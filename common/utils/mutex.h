// Locks the compiler checks. Under clang with -Wthread-safety, a field marked KV_GUARDED_BY(m)
// read or written without m held, a function marked KV_REQUIRES(m) called without it, or a lock
// left held at the end of a scope is a compile error; other compilers see plain locks.
//
// Condition variables: wait on UniqueLock::native(), and test the condition in a loop written
// in the function that holds the lock (not in a predicate lambda, which the analysis cannot
// see is called with the lock held).
//
// KV_ACQUIRED_AFTER / KV_ACQUIRED_BEFORE state the lock order where the locks are declared;
// clang checks them only under -Wthread-safety-beta, so they are the order's one written form.
#ifndef KELVANE_UTILS_MUTEX_H
#define KELVANE_UTILS_MUTEX_H

#if defined(__clang__)
#define KV_TSA(x) __attribute__((x))
#else
#define KV_TSA(x)
#endif

#define KV_CAPABILITY(x) KV_TSA(capability(x))
#define KV_SCOPED_CAPABILITY KV_TSA(scoped_lockable)
#define KV_GUARDED_BY(x) KV_TSA(guarded_by(x))
#define KV_PT_GUARDED_BY(x) KV_TSA(pt_guarded_by(x))
#define KV_ACQUIRED_BEFORE(...) KV_TSA(acquired_before(__VA_ARGS__))
#define KV_ACQUIRED_AFTER(...) KV_TSA(acquired_after(__VA_ARGS__))
#define KV_REQUIRES(...) KV_TSA(requires_capability(__VA_ARGS__))
#define KV_ACQUIRE(...) KV_TSA(acquire_capability(__VA_ARGS__))
#define KV_RELEASE(...) KV_TSA(release_capability(__VA_ARGS__))
#define KV_TRY_ACQUIRE(...) KV_TSA(try_acquire_capability(__VA_ARGS__))
#define KV_EXCLUDES(...) KV_TSA(locks_excluded(__VA_ARGS__))
#define KV_ASSERT_CAPABILITY(x) KV_TSA(assert_capability(x))
#define KV_RETURN_CAPABILITY(x) KV_TSA(lock_returned(x))
#define KV_NO_THREAD_SAFETY_ANALYSIS KV_TSA(no_thread_safety_analysis)

#ifdef __cplusplus
#include <mutex>

namespace kv {

// std::mutex with its capability named for the analysis.
class KV_CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() KV_ACQUIRE() { m_.lock(); }
    void unlock() KV_RELEASE() { m_.unlock(); }
    bool try_lock() KV_TRY_ACQUIRE(true) { return m_.try_lock(); }
    // The lock itself, for a condition variable's wait (UniqueLock hands it over).
    std::mutex &native() { return m_; }

  private:
    std::mutex m_;
};

// A lock the same thread may take again while it holds it. The analysis sees one level: a
// function that takes it again where a caller holds it must say so (KV_NO_THREAD_SAFETY_ANALYSIS
// with the reason), since clang reports a second acquire in one scope.
class KV_CAPABILITY("mutex") RecursiveMutex {
  public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex &) = delete;
    RecursiveMutex &operator=(const RecursiveMutex &) = delete;

    void lock() KV_ACQUIRE() { m_.lock(); }
    void unlock() KV_RELEASE() { m_.unlock(); }
    bool try_lock() KV_TRY_ACQUIRE(true) { return m_.try_lock(); }

  private:
    std::recursive_mutex m_;
};

// Holds a lock for its scope.
template <typename M>
class KV_SCOPED_CAPABILITY ScopedLock {
  public:
    explicit ScopedLock(M &m) KV_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~ScopedLock() KV_RELEASE() { m_.unlock(); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

  private:
    M &m_;
};

// Holds a Mutex for its scope and lends it to a condition variable's wait, which gives it up
// and takes it back before it returns.
class KV_SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex &m) KV_ACQUIRE(m) : lock_(m.native()) {}
    ~UniqueLock() KV_RELEASE() {}
    UniqueLock(const UniqueLock &) = delete;
    UniqueLock &operator=(const UniqueLock &) = delete;

    std::unique_lock<std::mutex> &native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace kv
#endif

#endif
