// ScheduleClock: the clock every time-dependent decision reads: the current
// date (`now`) and the time zone whose wall clock calendar entries refer to.
//
// The production clock, SystemClock, lives in the platform library
// (MarnowPlatform/time/SystemClock) and reads the system's clock and time
// zone; the model library reads no clock of its own. FixedScheduleClock is a
// clock that says what it was told, for tests, previews and replays.
//
// Implementations must be safe to read from the thread that owns them;
// SystemClock may be read from any thread. FixedScheduleClock is a plain
// value: not synchronised, owned by one thread at a time.
#pragma once

#include <utility>

#include "core/scheduling/TimeZone.hpp"
#include "core/time/Date.hpp"

namespace marnow {

class ScheduleClock {
  public:
    virtual ~ScheduleClock() = default;
    // The current date; may differ between two reads.
    virtual Date now() const = 0;
    // The time zone calendar entries are matched in.
    virtual TimeZone timeZone() const = 0;
};

class FixedScheduleClock final : public ScheduleClock {
  public:
    explicit FixedScheduleClock(Date now, TimeZone zone = TimeZone::utc())
        : now_(now), zone_(std::move(zone)) {}

    Date now() const override { return now_; }
    TimeZone timeZone() const override { return zone_; }

    void setNow(Date now) noexcept { now_ = now; }
    void advance(double seconds) noexcept { now_ = now_ + seconds; }
    void setTimeZone(TimeZone zone) { zone_ = std::move(zone); }

  private:
    Date now_;
    TimeZone zone_;
};

}  // namespace marnow
