// Clang's thread-safety analysis (-Wthread-safety), as leveldb's
// port/thread_annotations.h spells it: state shared between threads names
// the mutex that guards it (GUARDED_BY), and functions name the locks they
// need or take. Other compilers see nothing.
//
// std::mutex carries no annotations in libstdc++, so annotated state uses
// Mutex and MutexLock below: the same lock, known to the analysis.
#pragma once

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

}  // namespace marnow
