// Lock files: cross-process exclusion with an exclusive flock on a file whose
// content is never read or written.
//
// A lock file is created on first use with mode 0600 (its folder with mode
// 0700 when missing) and never removed. Taking the lock opens a fresh
// descriptor (O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, so a symbolic link
// in place of the lock file is refused) and tries flock(LOCK_EX | LOCK_NB)
// every 5 ms until the wait runs out. Locks on different open descriptions
// exclude each other also inside one process, so no in-process lock is
// taken; the lock is not re-entrant (a second acquire of the same file from
// the holder waits for itself and times out).
//
// Errors are LedgerError: io("cannot create <folder>: …"),
// io("cannot open <lock path>: …"), io("cannot lock <lock path>: …") and
// lockTimeout. Nothing is held after a failure.
//
// Thread safety: a LockFile object belongs to one thread at a time; any
// number of threads and processes may contend for the same path.
#pragma once

#include <string>
#include <utility>

#include "MarnowPlatform/fs/FileEnv.hpp"

namespace marnow {

class LockFile {
  public:
    // Waits at most `waitSeconds` (0: exactly one attempt, no sleep; an
    // infinite value waits for ever) and returns the held lock.
    static LockFile acquire(const std::string& lockPath, double waitSeconds,
                            FileEnv& env = FileEnv::system());

    LockFile(LockFile&& other) noexcept : env_(other.env_), fd_(std::exchange(other.fd_, -1)) {}
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile() { release(); }

    // Unlocks (LOCK_UN) and closes the descriptor; nothing when not held.
    void release() noexcept;
    bool held() const noexcept { return fd_ >= 0; }

    // The interval between two attempts.
    static constexpr std::chrono::microseconds kRetryInterval{5000};

  private:
    LockFile(FileEnv& env, int fd) noexcept : env_(&env), fd_(fd) {}

    FileEnv* env_;
    int fd_;
};

// Runs `body` while holding the exclusive lock on `lockPath` and returns its
// result. The body never runs when the lock was not had; its own exception
// passes through unchanged, after the lock was released.
template <typename Body>
decltype(auto) withLockFile(const std::string& lockPath, double waitSeconds, Body&& body,
                            FileEnv& env = FileEnv::system()) {
    LockFile lock = LockFile::acquire(lockPath, waitSeconds, env);
    return std::forward<Body>(body)();
}

}  // namespace marnow
