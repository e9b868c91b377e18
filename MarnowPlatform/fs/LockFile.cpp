#include "MarnowPlatform/fs/LockFile.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "MarnowPlatform/fs/PathText.hpp"
#include "core/ledger/LedgerError.hpp"

namespace marnow {
namespace {

// The deadline of a wait; waits beyond a century count as no limit.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    double waitSeconds) {
    if (!(waitSeconds > 0)) {  // zero, negative or NaN: one attempt
        return now;
    }
    if (waitSeconds > 3.2e9) {
        return std::chrono::steady_clock::time_point::max();
    }
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(waitSeconds));
}

}  // namespace

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        release();
        env_ = other.env_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void LockFile::release() noexcept {
    if (fd_ < 0) {
        return;
    }
    env_->flock(fd_, LOCK_UN);
    env_->close(fd_);
    fd_ = -1;
}

LockFile LockFile::acquire(const std::string& lockPath, double waitSeconds, FileEnv& env) {
    // The lock's folder is created when it cannot be examined; one that
    // exists is taken as it is.
    const std::string folder = parentFolder(lockPath);
    struct stat info {};
    if (env.lstat(folder.c_str(), &info) != 0) {
        if (env.mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            throw LedgerError::io("cannot create " + folder + ": " + errnoText(errno));
        }
    }

    const int fd = env.open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw LedgerError::io("cannot open " + lockPath + ": " + errnoText(errno));
    }

    const auto deadline = deadlineAfter(env.steadyNow(), waitSeconds);
    for (;;) {
        if (env.flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return LockFile(env, fd);
        }
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            env.close(fd);
            throw LedgerError::io("cannot lock " + lockPath + ": " + errnoText(error));
        }
        if (!(env.steadyNow() < deadline)) {
            env.close(fd);
            throw LedgerError::lockTimeout();
        }
        env.sleepFor(kRetryInterval);
    }
}

}  // namespace marnow
