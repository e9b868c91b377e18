// The clock of the control server's time limits: seconds on a monotonic
// clock that the wall clock does not move (CLOCK_MONOTONIC: it does not run
// while the machine sleeps, like the uptime clock the limits are defined on),
// and timers on it.
//
// The server reads the time and arms its deadlines through this interface
// only, so tests drive its time-outs and token buckets with
// ManualControlClock instead of sleeping: advance() moves the time and runs
// every timer whose deadline it passed.
//
// now() and advance() are safe from any thread; a timer's function runs on
// the io_context it was armed for. A cancelled timer never runs; the caller
// keeps the handle while it waits (a manual timer whose handle is gone is dropped).
#pragma once

#include <asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

class ControlTimer {
  public:
    // On the timer's io_context thread.
    void cancel() noexcept {
        cancelled_.store(true);
        if (onCancel_) {
            std::exchange(onCancel_, nullptr)();
        }
    }
    bool cancelled() const noexcept { return cancelled_.load(); }
    // What cancel() also does (a real timer lets go of its wait).
    void setOnCancel(std::function<void()> onCancel) { onCancel_ = std::move(onCancel); }

  private:
    std::atomic<bool> cancelled_{false};
    std::function<void()> onCancel_;
};

using ControlTimerHandle = std::shared_ptr<ControlTimer>;

class ControlClock {
  public:
    virtual ~ControlClock() = default;
    // Seconds since an arbitrary fixed start; never decreases.
    virtual double now() const noexcept = 0;
    // Runs `fire` on `io` once now() has reached `deadline`.
    virtual ControlTimerHandle at(asio::io_context& io, double deadline, std::function<void()> fire) = 0;
};

// CLOCK_MONOTONIC, with Asio's steady timers.
class SystemControlClock final : public ControlClock {
  public:
    double now() const noexcept override;
    ControlTimerHandle at(asio::io_context& io, double deadline, std::function<void()> fire) override;
    static std::shared_ptr<ControlClock> shared();
};

// A clock that moves only when told; for tests.
class ManualControlClock final : public ControlClock {
  public:
    explicit ManualControlClock(double start = 1000.0) : now_(start) {}
    double now() const noexcept override EXCLUDES(mutex_);
    ControlTimerHandle at(asio::io_context& io, double deadline, std::function<void()> fire) override
        EXCLUDES(mutex_);
    // Moves the time forward, then hands every timer now due to its io_context.
    void advance(double seconds) EXCLUDES(mutex_);

  private:
    struct Pending {
        asio::io_context* io;
        std::function<void()> fire;
        std::weak_ptr<ControlTimer> handle;
    };
    mutable Mutex mutex_;
    double now_ GUARDED_BY(mutex_);
    std::multimap<double, Pending> timers_ GUARDED_BY(mutex_);
};

}  // namespace marnow
