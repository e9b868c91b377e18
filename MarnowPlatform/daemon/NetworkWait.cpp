#include "MarnowPlatform/daemon/NetworkWait.hpp"

#include <cmath>
#include <cstdio>

#include "MarnowPlatform/daemon/Daemon.hpp"

namespace marnow {

void NetworkWait::begin() {
    Daemon& d = daemon_;
    if (!d.settings().networkWaitEnabled) {
        return;
    }
    started_ = d.now();
    d.governor().networkHeldUntil = d.monotonicNow() + d.settings().networkWaitTimeout;
    // A machine without a network waits the whole time: say how to stop waiting.
    d.log().notice(
        "network.wait.begin",
        {{"timeout", std::to_string(static_cast<std::int64_t>(std::trunc(d.settings().networkWaitTimeout)))},
         {"off", "without a network, set networkWaitEnabled to false in " +
                     DaemonConfig::settingsPath(d.config().supportDir) + " and start marnowd again"}});
}

asio::awaitable<void> NetworkWait::wait() {
    Daemon& d = daemon_;
    if (!started_ || !d.governor().networkHeldUntil) {
        co_return;
    }
    auto probing = d.pools().run<bool>(d.pools().network(), d.deps().networkReachable);
    const bool reachable = co_await std::move(probing);
    if (reachable) {
        end(true, d.now() - *started_);
        co_return;
    }
    if (d.stopped()) {
        co_return;
    }
    poll(*started_);
}

void NetworkWait::poll(Date started) {
    Daemon& d = daemon_;
    if (d.stopped() || !d.governor().networkHeldUntil) {
        return;
    }
    if (d.monotonicNow() >= *d.governor().networkHeldUntil) {
        end(false, d.now() - started);
        return;
    }
    task_ = d.after(std::chrono::seconds(2), [started](Daemon& self) {
        if (self.stopped() || !self.governor().networkHeldUntil) {
            return;
        }
        if (self.monotonicNow() >= *self.governor().networkHeldUntil) {
            self.network().end(false, self.now() - started);
            return;
        }
        auto handle = self.network().task_;
        self.pools().offload(self.pools().network(), self.deps().networkReachable,
                             [&self, started, handle](bool reachable) {
                                 if (handle && handle->cancelled()) {
                                     return;
                                 }
                                 if (reachable) {
                                     self.network().end(true, self.now() - started);
                                 } else {
                                     self.network().poll(started);
                                 }
                             });
    });
}

void NetworkWait::end(bool isReady, double seconds) {
    Daemon& d = daemon_;
    if (d.stopped() || !d.governor().networkHeldUntil) {
        return;
    }
    d.governor().networkHeldUntil.reset();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    if (isReady) {
        d.log().notice("network.wait.ready", {{"seconds", text}});
    } else {
        d.log().warning("network.wait.timeout", {{"seconds", text}});
    }
    d.dispatchGovernor();
}

}  // namespace marnow
