// NetworkWait: at start-up, with the network wait on in settings.json, the
// governor holds every start until the network counts as ready
// (deps.networkReachable) or networkWaitTimeout has passed, whichever comes
// first. One probe runs while start-up waits; after that the network is
// probed every 2 s until the wait ends; then the governor dispatches what it
// held. Logs "network.wait.begin" {timeout, off: how to turn the wait off},
// then "network.wait.ready" or
// "network.wait.timeout" {seconds}.
//
// On the daemon's executor only.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>

#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "core/time/Date.hpp"

namespace marnow {

class Daemon;

class NetworkWait {
  public:
    explicit NetworkWait(Daemon& daemon) : daemon_(daemon) {}

    // Holds the governor (when the wait is on).
    void begin();
    // The first probe; a network that is not ready yet is then polled.
    asio::awaitable<void> wait();
    void stop() { cancelTimer(task_); }

  private:
    void poll(Date started);
    void end(bool isReady, double seconds);

    Daemon& daemon_;
    std::optional<Date> started_;
    DaemonTimerHandle task_;
};

}  // namespace marnow
