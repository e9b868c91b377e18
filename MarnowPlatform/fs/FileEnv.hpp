// FileEnv: the system calls and the clock that the crash-safe file layer
// (lock files, atomic writes, exclusive renames) and its users reach the
// disk through.
//
// Each file operation behaves exactly as the system call of the same name:
// it returns what the call returns and, on failure, -1 with errno set. The
// default implementation of every member makes the real call, so a test
// double overrides only what it wants to fail or observe (an ENOSPC from the
// second write, an EIO from close, a rename refused ...). Production code
// uses FileEnv::system().
//
// The clock members serve waits: steadyNow() measures a time limit and
// sleepFor() pauses between attempts; wallNow() is the calendar time used for
// names and counters. A test can run a ten-second wait in no time by
// advancing its own clock in sleepFor().
//
// Implementations must be safe to call from any thread; FileEnv::system()
// holds no state.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace marnow {

class FileEnv {
  public:
    virtual ~FileEnv() = default;

    // The process-wide real implementation.
    static FileEnv& system() noexcept;

    virtual int open(const char* path, int flags, mode_t mode);
    // openat relative to an open folder descriptor.
    virtual int openat(int dirfd, const char* path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* buffer, std::size_t size);
    virtual off_t lseek(int fd, off_t offset, int whence);
    virtual ssize_t write(int fd, const void* buffer, std::size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int fstat(int fd, struct stat* info);
    virtual int lstat(const char* path, struct stat* info);
    virtual int mkdir(const char* path, mode_t mode);
    virtual int rename(const char* from, const char* to);
    // renameat2(AT_FDCWD, from, AT_FDCWD, to, flags): with RENAME_NOREPLACE it
    // fails with EEXIST when `to` exists. Refused with EINVAL or ENOSYS by
    // file systems and kernels that lack it.
    virtual int renameat2(const char* from, const char* to, unsigned flags);
    virtual int link(const char* from, const char* to);
    virtual int unlink(const char* path);
    virtual int flock(int fd, int operation);

    virtual std::chrono::steady_clock::time_point steadyNow();
    virtual std::chrono::system_clock::time_point wallNow();
    virtual void sleepFor(std::chrono::microseconds duration);
};

}  // namespace marnow
