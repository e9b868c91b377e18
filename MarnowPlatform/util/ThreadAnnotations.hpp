// Clang's thread-safety analysis (-Wthread-safety), as leveldb's
// port/thread_annotations.h spells it: state shared between threads names
// the mutex that guards it (GUARDED_BY), and functions name the locks they
// need or take. Other compilers see nothing.
//
// std::mutex carries no annotations in libstdc++, so annotated state uses
// Mutex and MutexLock below: the same lock, known to the analysis.
// UniqueMutexLock is the lock that can be let go and taken again within its
// scope, and CondVar waits with a Mutex held. A waiting loop tests its
// condition in the function that holds the lock (a predicate lambda is a
// function of its own to the analysis, which holds nothing there).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define MARNOW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MARNOW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MARNOW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MARNOW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MARNOW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MARNOW_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) MARNOW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MARNOW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MARNOW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MARNOW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) MARNOW_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MARNOW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace marnow {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    // For condition variables: the std::mutex underneath.
    std::mutex& native() RETURN_CAPABILITY(this) { return mutex_; }

  private:
    std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

class SCOPED_CAPABILITY UniqueMutexLock {
  public:
    explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~UniqueMutexLock() RELEASE() {
        if (held_) {
            mutex_.unlock();
        }
    }
    UniqueMutexLock(const UniqueMutexLock&) = delete;
    UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

  private:
    Mutex& mutex_;
    bool held_ = true;
};

// A condition variable for a Mutex. Each wait lets go of `mutex` while it
// waits and holds it again when it returns, as std::condition_variable's do;
// a wait may return without a notify.
class CondVar {
  public:
    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
        cv_.wait(lock);
        lock.release();
    }
    template <typename Clock, typename Duration>
    std::cv_status waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
        REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
        const std::cv_status status = cv_.wait_until(lock, deadline);
        lock.release();
        return status;
    }
    void notifyOne() noexcept { cv_.notify_one(); }
    void notifyAll() noexcept { cv_.notify_all(); }

  private:
    std::condition_variable cv_;
};

}  // namespace marnow
