// ProcessExitWatcher: reports the exit of processes that the daemon watches
// but may not be the parent of (jobs adopted after a daemon restart), on a
// thread of its own.
//
// Linux layer: each watched pid gets a pidfd (pidfd_open, close-on-exec),
// registered one-shot on one epoll descriptor. A pidfd turns readable when
// its process ends; the exit is then decoded with waitid(P_PIDFD, WNOWAIT):
// a child of ours gives status(code) or signal(number) and stays unreaped for
// the daemon's own reaper, while the status of a process that is not our
// child cannot be had on Linux and is reported as unknown.
//
//   watch(pid): gone for pids below 2 (never watched, no system call) and
//   for processes that no longer exist (ESRCH, including a pid already
//   reaped); failed, logged as "exit.watch.failed" {pid, errno}, when the
//   registration fails or the watcher has ended; otherwise watching, and the
//   exit is reported exactly once.
//
// The loop waits without a time-out: it wakes for an exit or for stop(),
// which writes to an eventfd on the same epoll descriptor (a stop during a
// back-off sleep is seen after it). A failed wait is logged as
// "exit.watch.kevent.failed" {errno, consecutive} and followed by an
// `errorBackoff` sleep; after `maxConsecutiveErrors` in a row (at least 1)
// the loop ends and isHealthy() turns false. EINTR never counts, and any
// successful wait resets the count.
//
// Thread-safety: watch(), stop() and isHealthy() may be called from any
// thread. onExit runs on the watcher's thread ("marnow.exitwtch", logged as
// com.tandry.quillon.exit-watcher), one call at a time, with no lock held.
// Destruction stops the loop and joins the thread.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "MarnowPlatform/log/TesselLog.hpp"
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

    // Creates the epoll descriptor and starts the thread. Throws
    // std::system_error with the errno when the descriptor cannot be made.
    // An empty `wait` is the system's epoll_wait.
    ProcessExitWatcher(ExitCallback onExit, int maxConsecutiveErrors, double errorBackoff,
                       WaitFunction wait = {});
    ~ProcessExitWatcher();
    ProcessExitWatcher(const ProcessExitWatcher&) = delete;
    ProcessExitWatcher& operator=(const ProcessExitWatcher&) = delete;

    ExitWatchResult watch(std::int32_t pid);
    // Asks the loop to end and returns at once.
    void stop();
    // False once the loop has ended.
    bool isHealthy() const;

    // A wait status as waitpid gives it: stopped (low seven bits 0x7F) is
    // unknown, a signal number in the low seven bits is signal, else status
    // with bits 8 to 15.
    static ExitKind decode(std::int32_t waitStatus) noexcept;

  private:
    void run();
    void report(int pidfd);

    ExitCallback onExit_;
    int maxConsecutiveErrors_;
    double errorBackoff_;
    WaitFunction wait_;
    TesselLog log_;

    mutable std::mutex mutex_;
    int epollFd_ = -1;                     // guarded by mutex_; -1 once ended
    int stopFd_ = -1;                      // the eventfd stop() writes to
    std::map<int, std::int32_t> pidByFd_;  // guarded by mutex_
    bool stopped_ = false;                 // guarded by mutex_
    bool healthy_ = true;                  // guarded by mutex_
    std::thread thread_;
};

}  // namespace marnow
