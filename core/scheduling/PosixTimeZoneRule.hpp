// PosixTimeZoneRule: a time zone written as a POSIX TZ rule, the form of the
// TZ variable and of the footer of compiled zoneinfo files, e.g.
//   "EST5EDT,M3.2.0,M11.1.0"       New York
//   "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"   Lord Howe Island (half-hour DST)
//   "JST-9"                          no daylight saving
// An offset counts hours west of UTC (so "CET-1" is one hour east); the DST
// offset defaults to one hour ahead of standard time; a rule with DST but no
// dates uses the United States rule M3.2.0,M11.1.0; a transition time
// defaults to 02:00 and may run from -167 to 167 hours (the zoneinfo
// extension). Dates are Jn (1...365, 29 February never counted), n
// (0...365) or Mm.w.d (day d, 0 Sunday, of week w, 5 the last, of month m).
//
// parse() accepts exactly this grammar and nothing more. Plain immutable
// value; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/scheduling/TimeZone.hpp"

namespace marnow {

class PosixTimeZoneRule final : public TimeZoneRules {
  public:
    struct Transition {
        enum class Kind { julianNoLeap, zeroBased, monthWeekDay };
        Kind kind = Kind::monthWeekDay;
        std::int64_t day = 0;         // Jn: n; n: n; Mm.w.d: d
        std::int64_t week = 0;        // Mm.w.d only
        std::int64_t month = 0;       // Mm.w.d only
        std::int64_t seconds = 7200;  // local time of day of the change
    };

    static std::optional<PosixTimeZoneRule> parse(std::string_view text);

    std::string identifier() const override { return text_; }
    std::int64_t offsetFromUTC(std::int64_t secondsSince1970) const override;

    // Seconds east of UTC.
    std::int64_t standardOffset() const noexcept { return standardOffset_; }
    std::optional<std::int64_t> daylightOffset() const noexcept { return daylightOffset_; }

    TimeZone asTimeZone() const { return TimeZone(std::make_shared<PosixTimeZoneRule>(*this)); }

  private:
    PosixTimeZoneRule() = default;
    // The UTC instant of a transition in `year`, given the offset in force
    // just before it.
    std::int64_t instantIn(std::int64_t year, const Transition& t, std::int64_t offsetBefore) const;

    std::string text_;
    std::int64_t standardOffset_ = 0;
    std::optional<std::int64_t> daylightOffset_;
    Transition start_;
    Transition end_;
};

}  // namespace marnow
