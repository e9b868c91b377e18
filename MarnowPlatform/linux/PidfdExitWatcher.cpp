#include "MarnowPlatform/linux/PidfdExitWatcher.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <system_error>
#include <vector>

#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

namespace {

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

int pidfdOpen(std::int32_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

// The watcher's state. The handlers run on the executor; watch(), stop()
// and isHealthy() come from any thread, hence the lock.
struct ProcessExitWatcher::Core : std::enable_shared_from_this<ProcessExitWatcher::Core> {
    Core(asio::io_context& context, ExitCallback exitCallback, int maxErrors, double backoffSeconds,
         WaitFunction waitFunction)
        : io(context),
          onExit(std::move(exitCallback)),
          maxConsecutiveErrors(std::max(1, maxErrors)),
          errorBackoff(std::isfinite(backoffSeconds) ? std::clamp(backoffSeconds, 0.0, 4294.0) : 0.0),
          wait(waitFunction ? std::move(waitFunction)
                            : WaitFunction([](int fd, epoll_event* events, int capacity, int timeoutMs) {
                                  return ::epoll_wait(fd, events, capacity, timeoutMs);
                              })),
          log(makeModuleLogger("exit-watcher")),
          descriptor(context),
          backoffTimer(context) {}

    ~Core() {
        // The epoll descriptor is closed below, not by the asio object.
        if (descriptor.is_open()) {
            descriptor.release();
        }
        const MutexLock lock(mutex);
        closeAll();
    }

    void waitReadable() {
        descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                              [self = shared_from_this()](const std::error_code& error) {
                                  if (error == asio::error::operation_aborted) {
                                      return;
                                  }
                                  self->take();
                              });
    }

    // Takes what is ready, without waiting; on the executor.
    void take() {
        std::vector<epoll_event> events(eventsPerWait);
        for (;;) {
            int ready = -1;
            {
                const MutexLock lock(mutex);
                if (stopped) {
                    return;
                }
                ready = epollFd;
            }
            std::fill(events.begin(), events.end(), epoll_event{});
            const int count = wait(ready, events.data(), eventsPerWait, 0);
            if (count >= 0) {
                consecutive = 0;
                for (int i = 0; i < std::min(count, eventsPerWait); ++i) {
                    report(events[static_cast<std::size_t>(i)].data.fd);
                }
                if (count >= eventsPerWait) {
                    continue;  // more may be ready
                }
                waitReadable();
                return;
            }
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            ++consecutive;
            log.error("exit.watch.kevent.failed",
                      {{"consecutive", std::to_string(consecutive)}, {"errno", std::to_string(error)}});
            if (consecutive >= maxConsecutiveErrors) {
                end();
                return;
            }
            backoffTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(errorBackoff)));
            backoffTimer.async_wait([self = shared_from_this()](const std::error_code& timerError) {
                if (!timerError) {
                    self->take();
                }
            });
            return;
        }
    }

    void report(int pidfd) {
        std::int32_t pid = 0;
        {
            const MutexLock lock(mutex);
            const auto found = pidByFd.find(pidfd);
            if (found == pidByFd.end()) {
                return;
            }
            pid = found->second;
            pidByFd.erase(found);
            if (epollFd >= 0) {
                ::epoll_ctl(epollFd, EPOLL_CTL_DEL, pidfd, nullptr);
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
        if (onExit) {
            onExit(pid, kind);
        }
    }

    // Ends the watcher; on the executor.
    void end() {
        backoffTimer.cancel();
        if (descriptor.is_open()) {
            descriptor.release();  // cancels the wait
        }
        const MutexLock lock(mutex);
        stopped = true;
        closeAll();
    }

    void closeAll() REQUIRES(mutex) {
        healthy = false;
        for (const auto& [fd, pid] : pidByFd) {
            ::close(fd);
        }
        pidByFd.clear();
        if (epollFd >= 0) {
            ::close(epollFd);
            epollFd = -1;
        }
    }

    asio::io_context& io;
    const ExitCallback onExit;
    const int maxConsecutiveErrors;
    const double errorBackoff;
    const WaitFunction wait;
    const TesselLog log;
    // The executor's alone.
    asio::posix::stream_descriptor descriptor;
    asio::steady_timer backoffTimer;
    int consecutive = 0;

    mutable Mutex mutex;
    int epollFd GUARDED_BY(mutex) = -1;  // -1 once ended
    std::map<int, std::int32_t> pidByFd GUARDED_BY(mutex);
    bool stopped GUARDED_BY(mutex) = false;
    bool healthy GUARDED_BY(mutex) = true;
};

ProcessExitWatcher::ProcessExitWatcher(asio::io_context& io, ExitCallback onExit, int maxConsecutiveErrors,
                                       double errorBackoff, WaitFunction wait)
    : core_(std::make_shared<Core>(io, std::move(onExit), maxConsecutiveErrors, errorBackoff,
                                   std::move(wait))) {
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    {
        const MutexLock lock(core_->mutex);
        core_->epollFd = epollFd;
    }
    std::error_code error;
    core_->descriptor.assign(epollFd, error);
    if (error) {
        throw std::system_error(error, "epoll descriptor");
    }
    // A first look on the executor, then a wait for the descriptor.
    asio::post(io, [core = core_] { core->take(); });
}

ProcessExitWatcher::~ProcessExitWatcher() {
    stop();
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
        core_->log.error("exit.watch.failed",
                         {{"errno", std::to_string(error)}, {"pid", std::to_string(pid)}});
        return ExitWatchResult::failed;
    }
    int error = 0;
    {
        const MutexLock lock(core_->mutex);
        if (core_->epollFd < 0) {
            error = EBADF;
        } else {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLONESHOT;
            event.data.fd = pidfd;
            core_->pidByFd[pidfd] = pid;
            if (::epoll_ctl(core_->epollFd, EPOLL_CTL_ADD, pidfd, &event) != 0) {
                error = errno;
                core_->pidByFd.erase(pidfd);
            }
        }
    }
    if (error != 0) {
        ::close(pidfd);
        core_->log.error("exit.watch.failed",
                         {{"errno", std::to_string(error)}, {"pid", std::to_string(pid)}});
        return ExitWatchResult::failed;
    }
    return ExitWatchResult::watching;
}

void ProcessExitWatcher::stop() {
    {
        const MutexLock lock(core_->mutex);
        if (core_->stopped) {
            return;
        }
        core_->stopped = true;
    }
    asio::post(core_->io, [core = core_] { core->end(); });
}

bool ProcessExitWatcher::isHealthy() const {
    const MutexLock lock(core_->mutex);
    return core_->healthy;
}

ExitKind ProcessExitWatcher::decode(std::int32_t waitStatus) noexcept {
    return ExitKind::fromWaitStatus(waitStatus);
}

}  // namespace marnow
