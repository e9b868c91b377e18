// WatchExecutor: where a file-system watcher runs. Its descriptors are
// waited on by `io` (the daemon's io_context) and all its work runs there;
// its latency, debounce, poll, re-watch and time-out timers count on `clock`
// (the daemon's clock, so tests move them in virtual time). No watcher has a
// thread of its own.
//
// The file-system calls a watcher makes about its paths (a stat, the search
// for a watch root, a folder listing, setting up or renewing an inotify
// watch) never run on the executor's thread: on a volume that stopped
// answering any of them may wait for as long as the volume is away. They run
// on `calls` (a watcher makes a one-thread pool of its own when there is
// none), and a call that has not returned within `callTimeout` seconds makes
// its path one that does not answer, while the watcher goes on with the
// others. `stat` is the stat the path calls use (links followed; 0 or the
// errno), the seam through which tests stand in such a volume; empty: the
// system's. `pending`, when given, counts the calls whose answer has not
// come back to the executor, so a test can wait until a watcher is idle.
#pragma once

#include <sys/stat.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "MarnowPlatform/util/BlockingPool.hpp"

namespace marnow {

using StatCall = std::function<int(const std::string& path, struct stat& out)>;

struct WatchExecutor {
    asio::io_context* io = nullptr;
    std::shared_ptr<DaemonClock> clock;
    std::shared_ptr<BlockingPool> calls;
    double callTimeout = 5;
    StatCall stat;
    std::shared_ptr<std::atomic<int>> pending;

    // `stat`, or the system's when it is empty.
    int statPath(const std::string& path, struct stat& out) const;
    // `calls`, or a pool of one thread made for the caller.
    std::shared_ptr<BlockingPool> callPool(const std::string& threadName) const;
};

}  // namespace marnow
