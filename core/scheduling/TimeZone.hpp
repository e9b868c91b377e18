// TimeZone: what the schedule engine needs of a time zone: a name, and the
// offset from UTC in force at any instant.
//
// A TimeZone is a cheap, copyable handle on immutable rules (TimeZoneRules).
// The model library holds only the interface, UTC and fixed offsets; rules
// read from the system's zoneinfo come from the platform library
// (MarnowPlatform/time/ZoneinfoTimeZone), and tests build their own rules.
//
// Rules are immutable once built, so a TimeZone may be copied and read from
// any thread at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/time/Date.hpp"

namespace marnow {

class TimeZoneRules {
  public:
    virtual ~TimeZoneRules() = default;
    // The zone's name, e.g. "Europe/Berlin" or "UTC".
    virtual std::string identifier() const = 0;
    // Seconds east of UTC in force at the instant `secondsSince1970`
    // (whole seconds). Never fails: rules answer some offset for every
    // instant, the nearest known one outside their table.
    virtual std::int64_t offsetFromUTC(std::int64_t secondsSince1970) const = 0;
};

class TimeZone {
  public:
    // UTC.
    TimeZone();
    // A zone with the given rules; null rules mean UTC.
    explicit TimeZone(std::shared_ptr<const TimeZoneRules> rules);

    static TimeZone utc();
    // A zone that is always `offsetSeconds` east of UTC, named like
    // "UTC+01:00", "UTC-03:30" ("UTC" for 0).
    static TimeZone fixed(std::int64_t offsetSeconds);

    std::string identifier() const { return rules_->identifier(); }
    std::int64_t offsetFromUTC(std::int64_t secondsSince1970) const {
        return rules_->offsetFromUTC(secondsSince1970);
    }
    // The offset at a date, taken at its whole second (rounded down).
    std::int64_t offsetFromUTC(Date date) const { return offsetFromUTC(date.wholeSecondsSince1970()); }

    const std::shared_ptr<const TimeZoneRules>& rules() const noexcept { return rules_; }

    // Zones are equal when they have the same name.
    friend bool operator==(const TimeZone& a, const TimeZone& b) { return a.identifier() == b.identifier(); }

  private:
    std::shared_ptr<const TimeZoneRules> rules_;
};

}  // namespace marnow
