// ScheduleEngine: when a job is next due from its interval and calendar
// entries, whether a run missed while the runner was down is made up once,
// and the next few fire times for previews.
//
// Calendar entries are matched minute by minute against the local wall clock
// of the clock's time zone. An absent field matches every value; when both
// the day of the month and the weekday are given, a day matching either one
// matches. An entry with a field out of range (minute 0...59, hour 0...23,
// day 1...31, weekday 0...7, month 1...12) takes no part; validation reports
// it. A wall-clock time that a backward offset change repeats fires at its
// first occurrence; one that a forward change skips fires at the wall-clock
// time minus the offset in force before the change (an hour later for a
// one-hour change). The search looks 3,301 days ahead at most.
//
// Only the triggers' `interval` and `calendar` (and, for catchUpFire, the
// policy's catch-up settings) are read. Nothing here fails or throws for any
// input; non-finite or absurdly distant dates simply find no calendar match.
//
// Pure functions of their arguments and of the clock passed in; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/job/CalendarEntry.hpp"
#include "core/job/Policy.hpp"
#include "core/job/Triggers.hpp"
#include "core/scheduling/ScheduleClock.hpp"
#include "core/scheduling/TimeZone.hpp"
#include "core/time/Date.hpp"

namespace marnow {

// The part of a job's triggers that decides its fire times. The daemon keeps
// the signature its schedule anchor was computed for and starts the anchor
// afresh when the signature changes.
struct TimeSignature {
    std::optional<std::int64_t> interval;
    std::vector<CalendarEntry> calendar;

    explicit TimeSignature(const Triggers& triggers)
        : interval(triggers.interval), calendar(triggers.calendar) {}

    // Equal intervals (or both absent) and equal calendar lists, entry by
    // entry with their extras.
    friend bool operator==(const TimeSignature&, const TimeSignature&) = default;
};

namespace ScheduleEngine {

// How many days past today the calendar search looks (plus yesterday).
inline constexpr std::int64_t horizonDays = 3300;

// The first calendar match strictly after `after`, in whole seconds since
// 1970, or absent (no usable entry, or no match within the horizon).
std::optional<Date> nextCalendar(Date after, const std::vector<CalendarEntry>& entries,
                                 const TimeZone& timeZone);

// When the job is next due: the earlier of (lastStart, or after) + interval
// (for an interval above 0) and the next calendar match after `after`; a
// time at or before clock.now() is answered with clock.now(). Absent when
// the job has neither.
std::optional<Date> nextFire(Date after, const Triggers& spec, std::optional<Date> lastStart,
                             const ScheduleClock& clock);

// The time of the one make-up run for runs missed since `lastEvaluated`
// (the previous heartbeat), which is now; absent when the policy does not
// coalesce or nothing fell due within the last catchUpMaxMinutes minutes.
std::optional<Date> catchUpFire(Date lastEvaluated, const Triggers& spec, std::optional<Date> lastStart,
                                const Policy& policy, const ScheduleClock& clock);

// At most `count` fire times from now on, in order: the first is now when
// the job is already due, each later one is an interval or the next calendar
// match after the one before.
std::vector<Date> preview(std::int64_t count, const Triggers& spec, std::optional<Date> lastStart,
                          const ScheduleClock& clock);

}  // namespace ScheduleEngine

// Local calendar arithmetic on day numbers (days since 1970-01-01, which
// is day 0), exact for negative days too. Exposed for the summaries and
// tests.
struct CivilDate {
    std::int64_t year;
    std::int64_t month;  // 1...12
    std::int64_t day;    // 1...31

    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};
CivilDate civilFromDays(std::int64_t dayNumber) noexcept;
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) noexcept;
// 0 Sunday ... 6 Saturday.
std::int64_t weekdayOfDay(std::int64_t dayNumber) noexcept;

}  // namespace marnow
