// Watchdog: notices, from a thread of its own, that the daemon's main work
// stopped making progress. The daemon beats it on every tick and between the
// steps of its start-up; when no beat came for longer than the limit, the
// watchdog logs "watchdog.stuck" {silentSeconds, limitSeconds} once and calls
// its stall callback (the daemon's ends the process with _exit(1)).
//
// Silence is measured on the uptime clock (CLOCK_MONOTONIC), which stands
// still while the machine is suspended, so time asleep is no silence. The
// watch thread ("marnow.watchdog") wakes every quarter of the limit, at least
// every 20 ms and at most every second. A limit of 0 or less (or not a
// number) disables the watchdog. It fires at most once; there is no restart.
//
// beat(), stop(), hasFired() and limit() may be called from any thread;
// beat() is one clock read and one short lock. The callback runs on the watch
// thread with no lock held.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/watch/WaitClock.hpp"

namespace marnow {

class Watchdog final {
  public:
    using StuckHandler = std::function<void(double silentSeconds)>;

    // `limit` in seconds; `clock` is the uptime clock unless a test passes
    // virtual time. Starts nothing.
    Watchdog(double limit, StuckHandler onStuck,
             std::shared_ptr<WaitClock> clock = std::make_shared<UptimeClock>());
    // Stops the watch and waits for its thread.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Starts the watch thread; only the first call does anything, and none
    // with a disabled limit. The time before start() never counts as silence.
    void start();
    // Records progress.
    void beat() noexcept;
    // Ends the watch; the thread ends at its next wake-up.
    void stop() noexcept;

    double limit() const noexcept;
    bool hasFired() const noexcept;

    // The wake-up interval for a limit: a quarter of it, within 0.02 s and
    // 1 s, in whole microseconds.
    static WaitClock::Duration interval(double limit) noexcept;

  private:
    struct State;
    static void watch(const std::shared_ptr<State>& state, WaitClock::Duration interval,
                      const std::stop_token& stop);

    std::shared_ptr<State> state_;
    std::jthread thread_;
};

}  // namespace marnow
