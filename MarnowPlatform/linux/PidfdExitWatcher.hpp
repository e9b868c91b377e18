// ProcessExitWatcher: reports the exit of processes that the daemon watches
// but may not be the parent of (jobs adopted after a daemon restart), on the
// daemon's executor.
//
// Linux layer: each watched pid gets a pidfd (pidfd_open, close-on-exec),
// registered one-shot on one epoll descriptor, which the executor's
// io_context waits on beside its other descriptors (no thread of its own). A
// pidfd turns readable when its process ends; the exit is then decoded with
// waitid(P_PIDFD, WNOWAIT): a child of ours gives status(code) or
// signal(number) and stays unreaped for the daemon's own reaper, while the
// status of a process that is not our child cannot be had on Linux and is
// reported as unknown.
//
//   watch(pid): gone for pids below 2 (never watched, no system call) and
//   for processes that no longer exist (ESRCH, including a pid already
//   reaped); failed, logged as "exit.watch.failed" {pid, errno}, when the
//   registration fails or the watcher has ended; otherwise watching, and the
//   exit is reported exactly once.
//
// When the epoll descriptor turns readable the watcher takes what is ready
// without waiting (`wait` with a time-out of 0, at most eventsPerWait at a
// time, again while a full batch comes). A failed take is logged as
// "exit.watch.kevent.failed" {errno, consecutive} and retried after
// `errorBackoff` (a timer on the executor); after `maxConsecutiveErrors` in a
// row (at least 1) the watcher ends and isHealthy() turns false. EINTR never
// counts, and any successful take resets the count. stop() ends the watcher
// at once: its descriptors are closed on the executor.
//
// Thread-safety: watch(), stop() and isHealthy() may be called from any
// thread. onExit runs on the executor's thread (logged as
// com.tandry.quillon.exit-watcher), one call at a time, with no lock held.
// Destruction stops.
#pragma once

#include <sys/epoll.h>

#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "core/launch/ExitKind.hpp"

namespace marnow {

enum class ExitWatchResult { watching, gone, failed };

class ProcessExitWatcher {
  public:
    using ExitCallback = std::function<void(std::int32_t pid, ExitKind kind)>;
    // The shape of epoll_wait: (epoll descriptor, events, capacity, time-out
    // in milliseconds, -1 for none) -> count, negative with errno set on
    // failure.
    using WaitFunction = std::function<int(int epollFd, epoll_event* events, int capacity, int timeoutMs)>;

    static constexpr int eventsPerWait = 16;

    // Creates the epoll descriptor and starts waiting on it on `io`. Throws
    // std::system_error with the errno when the descriptor cannot be made.
    // An empty `wait` is the system's epoll_wait.
    ProcessExitWatcher(asio::io_context& io, ExitCallback onExit, int maxConsecutiveErrors,
                       double errorBackoff, WaitFunction wait = {});
    ~ProcessExitWatcher();
    ProcessExitWatcher(const ProcessExitWatcher&) = delete;
    ProcessExitWatcher& operator=(const ProcessExitWatcher&) = delete;

    ExitWatchResult watch(std::int32_t pid);
    // Ends the watcher and returns at once.
    void stop();
    // False once the watcher has ended.
    bool isHealthy() const;

    // A wait status as waitpid gives it: stopped (low seven bits 0x7F) is
    // unknown, a signal number in the low seven bits is signal, else status
    // with bits 8 to 15.
    static ExitKind decode(std::int32_t waitStatus) noexcept;

  private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace marnow
