#include "MarnowPlatform/daemon/ChildSignalSource.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace marnow {

ChildSignalSource::ChildSignalSource(asio::io_context& io, std::function<void()> onChildExit)
    : io_(io), onChildExit_(std::move(onChildExit)) {}

ChildSignalSource::~ChildSignalSource() {
    stop();
}

bool ChildSignalSource::start() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    const int fd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    descriptor_ = std::make_shared<asio::posix::stream_descriptor>(io_, fd);
    waitForSignal();
    return true;
}

void ChildSignalSource::stop() noexcept {
    if (descriptor_) {
        std::error_code ignored;
        descriptor_->close(ignored);
        descriptor_.reset();
    }
}

void ChildSignalSource::waitForSignal() {
    std::weak_ptr<asio::posix::stream_descriptor> weak = descriptor_;
    descriptor_->async_wait(asio::posix::stream_descriptor::wait_read, [this,
                                                                        weak](const std::error_code& error) {
        auto descriptor = weak.lock();
        if (error || !descriptor || !descriptor->is_open()) {
            return;
        }
        signalfd_siginfo info{};
        while (::read(descriptor->native_handle(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        onChildExit_();
        if (descriptor_ == descriptor) {
            waitForSignal();
        }
    });
}

}  // namespace marnow
