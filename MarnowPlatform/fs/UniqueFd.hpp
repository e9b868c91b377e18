// UniqueFd: owns one open file descriptor and closes it when it goes away.
//
// Made with a FileEnv, it closes through that FileEnv, so a test double sees
// the close like every other call; otherwise it calls close(2). A negative
// descriptor owns nothing. Movable, not copyable; not shared between threads.
#pragma once

#include <unistd.h>

#include <utility>

#include "MarnowPlatform/fs/FileEnv.hpp"

namespace marnow {

class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(FileEnv& env, int fd) noexcept : env_(&env), fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : env_(other.env_), fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            env_ = other.env_;
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor held so far and takes `fd` in its place.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            if (env_ != nullptr) {
                env_->close(fd_);
            } else {
                ::close(fd_);
            }
        }
        fd_ = fd;
    }

  private:
    FileEnv* env_ = nullptr;
    int fd_ = -1;
};

}  // namespace marnow
