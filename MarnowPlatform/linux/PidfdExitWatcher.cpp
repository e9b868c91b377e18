#include "MarnowPlatform/linux/PidfdExitWatcher.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <vector>

namespace marnow {

namespace {

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

int pidfdOpen(std::int32_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

ProcessExitWatcher::ProcessExitWatcher(ExitCallback onExit, int maxConsecutiveErrors, double errorBackoff,
                                       WaitFunction wait)
    : onExit_(std::move(onExit)),
      maxConsecutiveErrors_(std::max(1, maxConsecutiveErrors)),
      errorBackoff_(errorBackoff),
      wait_(wait ? std::move(wait)
                 : WaitFunction([](int fd, epoll_event* events, int capacity, int timeoutMs) {
                       return ::epoll_wait(fd, events, capacity, timeoutMs);
                   })),
      log_(makeModuleLogger("exit-watcher")) {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    // stop() writes to this descriptor, so the wait needs no time-out.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = stopFd_;
    if (stopFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd_, &wake) != 0) {
        const int error = errno;
        if (stopFd_ >= 0) {
            ::close(stopFd_);
        }
        ::close(epollFd_);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    thread_ = std::thread([this] { run(); });
}

ProcessExitWatcher::~ProcessExitWatcher() {
    stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(stopFd_);
}

ExitWatchResult ProcessExitWatcher::watch(std::int32_t pid) {
    if (pid < 2) {
        return ExitWatchResult::gone;
    }
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        const int error = errno;
        if (error == ESRCH) {
            return ExitWatchResult::gone;
        }
        log_.error("exit.watch.failed", {{"errno", std::to_string(error)}, {"pid", std::to_string(pid)}});
        return ExitWatchResult::failed;
    }
    int error = 0;
    {
        std::lock_guard lock(mutex_);
        if (epollFd_ < 0) {
            error = EBADF;
        } else {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLONESHOT;
            event.data.fd = pidfd;
            pidByFd_[pidfd] = pid;
            if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, pidfd, &event) != 0) {
                error = errno;
                pidByFd_.erase(pidfd);
            }
        }
    }
    if (error != 0) {
        ::close(pidfd);
        log_.error("exit.watch.failed", {{"errno", std::to_string(error)}, {"pid", std::to_string(pid)}});
        return ExitWatchResult::failed;
    }
    return ExitWatchResult::watching;
}

void ProcessExitWatcher::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
}

bool ProcessExitWatcher::isHealthy() const {
    std::lock_guard lock(mutex_);
    return healthy_;
}

ExitKind ProcessExitWatcher::decode(std::int32_t waitStatus) noexcept {
    return ExitKind::fromWaitStatus(waitStatus);
}

void ProcessExitWatcher::report(int pidfd) {
    std::int32_t pid = 0;
    {
        std::lock_guard lock(mutex_);
        const auto found = pidByFd_.find(pidfd);
        if (found == pidByFd_.end()) {
            return;
        }
        pid = found->second;
        pidByFd_.erase(found);
        if (epollFd_ >= 0) {
            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, pidfd, nullptr);
        }
    }
    // WNOWAIT: a child of ours stays for its parent's reaper, as a kernel
    // exit notification leaves it.
    siginfo_t info{};
    ExitKind kind = ExitKind::unknown();
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
        if (info.si_code == CLD_EXITED) {
            kind = ExitKind::status(info.si_status);
        } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
            kind = ExitKind::signal(info.si_status);
        }
    }
    ::close(pidfd);
    if (onExit_) {
        onExit_(pid, kind);
    }
}

void ProcessExitWatcher::run() {
    ::pthread_setname_np(::pthread_self(), "marnow.exitwtch");
    std::vector<epoll_event> events(eventsPerWait);
    int consecutive = 0;
    int epollFd = -1;
    {
        std::lock_guard lock(mutex_);
        epollFd = epollFd_;
    }
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                break;
            }
        }
        std::fill(events.begin(), events.end(), epoll_event{});
        const int count = wait_(epollFd, events.data(), eventsPerWait, -1);
        if (count >= 0) {
            consecutive = 0;
            for (int i = 0; i < std::min(count, eventsPerWait); ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd != stopFd_) {
                    report(fd);
                }
            }
            continue;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        ++consecutive;
        log_.error("exit.watch.kevent.failed",
                   {{"consecutive", std::to_string(consecutive)}, {"errno", std::to_string(error)}});
        if (consecutive >= maxConsecutiveErrors_) {
            break;
        }
        const double backoff = std::isfinite(errorBackoff_) ? std::max(0.0, errorBackoff_) : 0.0;
        ::usleep(static_cast<useconds_t>(std::min(backoff, 4294.0) * 1e6));
    }
    std::lock_guard lock(mutex_);
    healthy_ = false;
    for (const auto& [fd, pid] : pidByFd_) {
        ::close(fd);
    }
    pidByFd_.clear();
    ::close(epollFd_);
    epollFd_ = -1;
}

}  // namespace marnow
