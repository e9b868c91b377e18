// WatchExecutor: where a file-system watcher runs. Its descriptors are
// waited on by `io` (the daemon's io_context) and all its work runs there;
// its latency, debounce, poll, re-watch and time-out timers count on `clock`
// (the daemon's clock, so tests move them in virtual time). No watcher has a
// thread of its own.
//
// The file-system calls a watcher makes about its paths (a stat, the search
// for a watch root, a folder listing, setting up or renewing an inotify
// watch) never run on the executor's thread: on a volume that stopped
// answering any of them may wait for as long as the volume is away. They
// are made through `volumes` (VolumeCalls.hpp), the daemon's one place for
// every call on a path a job names: no second call is made for a path whose
// call is out, a path (or mount) whose call outlived its time-out answers
// "does not answer" at once and without a thread, a call's time-out runs
// from when it begins, and every answer comes back to the executor through
// its gate, so no watcher thread posts to an io_context that is gone. A
// watcher made without one makes its own, one thread wide, with
// `callTimeout` seconds, `stat` for its mount probes and `pending` as its
// counter, and closes it when it stops.
//
// `mounts` is the mount table of a watcher that makes its own volume calls
// (null: this process's); with the daemon's, theirs.
//
// `stat` is the stat the path calls use (links followed; 0 or the errno),
// the seam through which tests stand in a volume that does not answer;
// empty: the system's. `pending`, when given, counts the calls of a
// watcher's own volume calls whose answer has not come back to the
// executor, so a test can wait until a watcher is idle (the daemon's volume
// calls count into the daemon's counter).
#pragma once

#include <sys/stat.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "MarnowPlatform/fs/VolumeCalls.hpp"

namespace marnow {

using StatCall = std::function<int(const std::string& path, struct stat& out)>;

struct WatchExecutor {
    asio::io_context* io = nullptr;
    std::shared_ptr<DaemonClock> clock;
    std::shared_ptr<VolumeCalls> volumes;
    double callTimeout = 5;
    StatCall stat;
    std::shared_ptr<std::atomic<int>> pending;
    std::shared_ptr<MountTable> mounts;

    // `stat`, or the system's when it is empty.
    int statPath(const std::string& path, struct stat& out) const;
    // `volumes`, or volume calls of one thread made for the caller (which
    // closes them when it stops).
    std::shared_ptr<VolumeCalls> volumeCalls(const std::string& threadName) const;
    // The mount table of `volumes`, or `mounts`, or this process's (read
    // now: off the executor's thread).
    std::shared_ptr<MountTable> mountTable() const;
};

}  // namespace marnow
