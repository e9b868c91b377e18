// WaitClock: the clock that the watchers and the watchdog read and sleep on,
// so that tests can replace real time with virtual time.
//
// Two real clocks: ContinuousClock (CLOCK_BOOTTIME, keeps counting while the
// machine is suspended; the watchers' poll and debounce sleeps) and
// UptimeClock (CLOCK_MONOTONIC, stands still while suspended, so time asleep
// is no silence; the watchdog). ManualClock is virtual time that moves only
// when a test advances it.
//
// Every sleep ends early, returning false, when its stop token is requested.
// All clocks are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

class WaitClock {
  public:
    using Duration = std::chrono::nanoseconds;

    virtual ~WaitClock() = default;
    // Time since an arbitrary fixed point.
    virtual Duration now() const = 0;
    // Sleeps for `duration` (nothing when it is zero or negative); true when
    // the time passed, false when `stop` was requested first.
    virtual bool sleepFor(Duration duration, std::stop_token stop) = 0;
};

class ContinuousClock final : public WaitClock {
  public:
    Duration now() const override;
    // Measured on CLOCK_BOOTTIME: one wait on a timerfd of that clock, so a
    // sleep wakes once, also when it spans a suspend (in one-second slices
    // only when no timerfd can be made).
    bool sleepFor(Duration duration, std::stop_token stop) override;
};

class UptimeClock final : public WaitClock {
  public:
    Duration now() const override;
    bool sleepFor(Duration duration, std::stop_token stop) override;
};

// Virtual time for tests. Sleepers wake when advance() moves the time past
// their deadline. waitForSleepers() lets a test wait until the threads it
// expects are asleep before it moves the time.
class ManualClock final : public WaitClock {
  public:
    Duration now() const override;
    bool sleepFor(Duration duration, std::stop_token stop) override;

    void advance(Duration by);
    // Threads asleep whose deadline lies ahead (a woken thread that has not
    // run yet no longer counts).
    std::size_t sleepers() const;
    // Waits (in real time, at most `limit`) until at least `count` threads
    // sleep; false on time-out.
    bool waitForSleepers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits (in real time, at most `limit`) until some thread sleeps until
    // exactly `deadline`; false on time-out.
    bool waitForDeadline(Duration deadline, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    mutable Mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::size_t pendingLocked() const REQUIRES(mutex_);

    Duration now_ GUARDED_BY(mutex_){0};
    std::multiset<Duration> deadlines_ GUARDED_BY(mutex_);
};

// Converts seconds to whole milliseconds, truncated toward zero (negative and
// non-finite values give zero).
WaitClock::Duration wholeMilliseconds(double seconds) noexcept;

}  // namespace marnow
