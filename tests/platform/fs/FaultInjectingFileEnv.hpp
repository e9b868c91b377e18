// A FileEnv for tests that fails chosen system calls and can stand in a
// virtual clock for lock waits.
//
//   FaultInjectingFileEnv env;
//   env.failNext(FileOp::fsync, EIO);          // the next fsync fails
//   env.failNext(FileOp::write, ENOSPC, 2);    // the 2nd write from now fails
//   env.useVirtualClock();                     // sleeps advance a fake clock
//   env.setWallNow(fixedTime);                 // a fixed calendar time
//
// Everything not failed goes to the real system call. A failed close still
// closes the descriptor, as Linux does. Counts of every call are kept.
// Usable by tests of any area that writes through the file layer.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "MarnowPlatform/fs/FileEnv.hpp"

namespace marnow::test {

enum class FileOp { open, write, fsync, close, rename, renameat2, link, unlink, flock, lstat, read, mkdir };

class FaultInjectingFileEnv : public FileEnv {
  public:
    // Fails the `nth` call of `op` from now on (1 = the next one) with `error`.
    void failNext(FileOp op, int error, int nth = 1) {
        const std::lock_guard lock(mutex_);
        faults_[op] = Fault{calls_[op] + nth, error};
    }
    // Fails `op` from now on until cleared.
    void failAlways(FileOp op, int error) {
        const std::lock_guard lock(mutex_);
        faults_[op] = Fault{-1, error};
    }
    void clearFaults() {
        const std::lock_guard lock(mutex_);
        faults_.clear();
    }
    int calls(FileOp op) {
        const std::lock_guard lock(mutex_);
        return calls_[op];
    }
    // Every write gives at most this many bytes, and every other write is
    // interrupted (EINTR) first: callers must loop.
    void useShortInterruptedWrites(std::size_t maxBytes) { shortWrites_ = maxBytes; }

    // Sleeps no longer block; they advance the steady clock.
    void useVirtualClock() { virtualClock_ = true; }
    std::chrono::microseconds slept() const { return slept_; }
    // The calendar time that wallNow() gives from now on.
    void setWallNow(std::chrono::system_clock::time_point now) { wallNow_ = now; }

    int open(const char* path, int flags, mode_t mode) override {
        return fault(FileOp::open) ? -1 : FileEnv::open(path, flags, mode);
    }
    ssize_t read(int fd, void* buffer, std::size_t size) override {
        return fault(FileOp::read) ? -1 : FileEnv::read(fd, buffer, size);
    }
    ssize_t write(int fd, const void* buffer, std::size_t size) override {
        if (fault(FileOp::write)) {
            return -1;
        }
        if (shortWrites_ > 0) {
            if ((interruptToggle_ = !interruptToggle_)) {
                errno = EINTR;
                return -1;
            }
            size = std::min(size, shortWrites_);
        }
        return FileEnv::write(fd, buffer, size);
    }
    int fsync(int fd) override { return fault(FileOp::fsync) ? -1 : FileEnv::fsync(fd); }
    int close(int fd) override {
        int error = 0;
        const bool failed = fault(FileOp::close, &error);
        FileEnv::close(fd);
        if (failed) {
            errno = error;
            return -1;
        }
        return 0;
    }
    int lstat(const char* path, struct stat* info) override {
        return fault(FileOp::lstat) ? -1 : FileEnv::lstat(path, info);
    }
    int mkdir(const char* path, mode_t mode) override {
        return fault(FileOp::mkdir) ? -1 : FileEnv::mkdir(path, mode);
    }
    int rename(const char* from, const char* to) override {
        return fault(FileOp::rename) ? -1 : FileEnv::rename(from, to);
    }
    int renameat2(const char* from, const char* to, unsigned flags) override {
        return fault(FileOp::renameat2) ? -1 : FileEnv::renameat2(from, to, flags);
    }
    int link(const char* from, const char* to) override {
        return fault(FileOp::link) ? -1 : FileEnv::link(from, to);
    }
    int unlink(const char* path) override { return fault(FileOp::unlink) ? -1 : FileEnv::unlink(path); }
    int flock(int fd, int operation) override {
        return fault(FileOp::flock) ? -1 : FileEnv::flock(fd, operation);
    }

    std::chrono::steady_clock::time_point steadyNow() override {
        return virtualClock_ ? start_ + slept_ : FileEnv::steadyNow();
    }
    std::chrono::system_clock::time_point wallNow() override {
        return wallNow_ ? *wallNow_ : FileEnv::wallNow();
    }
    void sleepFor(std::chrono::microseconds duration) override {
        if (virtualClock_) {
            slept_ += duration;
        } else {
            FileEnv::sleepFor(duration);
        }
    }

  private:
    struct Fault {
        int atCall;  // -1: every call
        int error;
    };

    // Counts the call and tells whether it must fail (errno set).
    bool fault(FileOp op, int* errorOut = nullptr) {
        const std::lock_guard lock(mutex_);
        const int call = ++calls_[op];
        const auto it = faults_.find(op);
        if (it == faults_.end() || (it->second.atCall != -1 && it->second.atCall != call)) {
            return false;
        }
        const int error = it->second.error;
        if (it->second.atCall != -1) {
            faults_.erase(it);
        }
        if (errorOut != nullptr) {
            *errorOut = error;
        }
        errno = error;
        return true;
    }

    std::mutex mutex_;
    std::map<FileOp, int> calls_;
    std::map<FileOp, Fault> faults_;
    std::size_t shortWrites_ = 0;
    bool interruptToggle_ = false;
    bool virtualClock_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::microseconds slept_{0};
    std::optional<std::chrono::system_clock::time_point> wallNow_;
};

}  // namespace marnow::test
