// DaemonClock: the time source of the daemon engine: the raw uptime behind
// its monotonic "now", and the timers behind its supervisor timers, retries,
// deadlines, polls and the tick loop.
//
// Timers count on the continuous clock (CLOCK_BOOTTIME: time the machine
// spends suspended counts, as a sleeping task's does) and deliver on the
// daemon's io_context; a timer cancelled before it fires never runs its
// function. after() and cancel() are safe from any thread.
//
// SystemDaemonClock is the real one (asio timers on CLOCK_BOOTTIME, uptime
// from CLOCK_MONOTONIC). ManualDaemonClock is virtual time for tests: nothing
// fires until the test moves the time, and then the timers fire one deadline
// at a time, in order, with the caller's `settle` run after each so that work
// a timer causes (and timers it arms) happens before the next one. A test
// whose io_context runs on a thread of its own moves the time without
// `settle` and waits for the timers it expects (waitForDeadline,
// waitForTimers) before it moves it again.
#pragma once

#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

// A timer's cancellation. cancel() also runs the hook its clock set, once:
// the system clock's hook stops the armed asio timer, so a cancelled timer
// never wakes the executor at its old deadline.
class DaemonTimer {
  public:
    void cancel() noexcept {
        if (cancelled_.exchange(true)) {
            return;
        }
        std::function<void()> hook;
        {
            const MutexLock lock(mutex_);
            hook = std::move(onCancel_);
        }
        if (hook) {
            hook();
        }
    }
    bool cancelled() const noexcept { return cancelled_.load(); }

    // Sets what cancel() runs; at once when the timer is already cancelled.
    void setOnCancel(std::function<void()> hook) {
        {
            const MutexLock lock(mutex_);
            if (!cancelled_.load()) {
                onCancel_ = std::move(hook);
                return;
            }
        }
        hook();
    }
    // Drops the hook (the timer ran out: nothing is left to stop).
    void clearOnCancel() {
        const MutexLock lock(mutex_);
        onCancel_ = nullptr;
    }

  private:
    std::atomic<bool> cancelled_{false};
    Mutex mutex_;
    std::function<void()> onCancel_ GUARDED_BY(mutex_);
};

using DaemonTimerHandle = std::shared_ptr<DaemonTimer>;

// Cancels the timer held in `handle` (when any) and empties it.
inline void cancelTimer(DaemonTimerHandle& handle) noexcept {
    if (handle) {
        handle->cancel();
        handle.reset();
    }
}

class DaemonClock {
  public:
    using Duration = std::chrono::nanoseconds;

    virtual ~DaemonClock() = default;
    // Raw uptime in nanoseconds; stands still while the machine sleeps.
    virtual std::uint64_t uptimeNanos() const = 0;
    // Runs `fire` on `io` once `delay` has passed, unless cancelled first.
    virtual DaemonTimerHandle after(asio::io_context& io, Duration delay, std::function<void()> fire) = 0;

    // The delay of a timer asked for in seconds: rounded up to whole
    // milliseconds, at least one.
    static Duration roundedUpMilliseconds(double seconds) noexcept;
    // Truncated to whole milliseconds, at least `floorMillis`.
    static Duration truncatedMilliseconds(double seconds, std::int64_t floorMillis) noexcept;
};

class SystemDaemonClock final : public DaemonClock {
  public:
    std::uint64_t uptimeNanos() const override;
    DaemonTimerHandle after(asio::io_context& io, Duration delay, std::function<void()> fire) override;
};

class ManualDaemonClock final : public DaemonClock {
  public:
    std::uint64_t uptimeNanos() const override;
    DaemonTimerHandle after(asio::io_context& io, Duration delay, std::function<void()> fire) override;

    // Virtual time since the clock was made.
    Duration now() const;
    double nowSeconds() const { return std::chrono::duration<double>(now()).count(); }
    // Moves the time forward by `by`, firing every timer due on the way in
    // deadline order (timers of one deadline in the order they were armed);
    // `settle` runs after each firing and once at the end.
    void advance(Duration by, const std::function<void()>& settle);
    // As above, for an io_context that runs on a thread of its own.
    void advance(Duration by) { advance(by, nullptr); }
    // The deadline of the earliest pending timer.
    std::optional<Duration> nextDeadline() const;
    // Timers armed and neither fired nor cancelled.
    std::size_t pending() const;
    // Waits (in real time, at most `limit`) until a live timer is due at
    // exactly `deadline`; false on time-out.
    bool waitForDeadline(Duration deadline, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits (in real time, at most `limit`) until at least `count` live
    // timers are due after now; false on time-out.
    bool waitForTimers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    struct Pending {
        asio::io_context* io;
        std::function<void()> fire;
        DaemonTimerHandle handle;
    };
    // Waits until `ready` holds under the lock; a cancelled timer changes
    // nothing the lock sees, so the wait looks again every millisecond.
    bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& ready) const;

    mutable Mutex mutex_;
    Duration now_ GUARDED_BY(mutex_){0};
    std::uint64_t sequence_ GUARDED_BY(mutex_) = 0;
    std::multimap<std::pair<Duration, std::uint64_t>, Pending> timers_ GUARDED_BY(mutex_);
};

}  // namespace marnow
