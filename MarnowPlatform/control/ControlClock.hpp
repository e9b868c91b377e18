// The clock of the control server's time limits: seconds on a monotonic
// clock that the wall clock does not move (CLOCK_MONOTONIC: it does not run
// while the machine sleeps, like the uptime clock the limits are defined on).
//
// The server reads the time through this interface only, so tests drive its
// time-outs and token buckets with ManualControlClock instead of sleeping.
// The server still waits in real slices of at most 250 ms between readings,
// so a test that advances a manual clock sees the effect within that slice.
//
// Implementations must be safe to call from any thread.
#pragma once

#include <memory>
#include <mutex>

namespace marnow {

class ControlClock {
  public:
    virtual ~ControlClock() = default;
    // Seconds since an arbitrary fixed start; never decreases.
    virtual double now() const noexcept = 0;
};

// CLOCK_MONOTONIC.
class SystemControlClock final : public ControlClock {
  public:
    double now() const noexcept override;
    static std::shared_ptr<ControlClock> shared();
};

// A clock that moves only when told; for tests.
class ManualControlClock final : public ControlClock {
  public:
    explicit ManualControlClock(double start = 1000.0) : now_(start) {}
    double now() const noexcept override;
    void advance(double seconds);

  private:
    mutable std::mutex mutex_;
    double now_;
};

}  // namespace marnow
