// WatchExecutor: where a file-system watcher runs. Its descriptors are
// waited on by `io` (the daemon's io_context) and all its work runs there;
// its latency, debounce, poll and re-watch timers count on `clock` (the
// daemon's clock, so tests move them in virtual time). No watcher has a
// thread of its own.
#pragma once

#include <asio/io_context.hpp>

#include <memory>

#include "MarnowPlatform/daemon/DaemonClock.hpp"

namespace marnow {

struct WatchExecutor {
    asio::io_context* io = nullptr;
    std::shared_ptr<DaemonClock> clock;
};

}  // namespace marnow
