// CtlSchedule: the schedule texts typed on the command line (--every and
// --calendar of add and edit-schedule) turned into trigger values, the
// application of a schedule change to a job, and the one-line schedule
// summaries that the status output shows.
//
//   duration("90s") == 90   units s m h d w, a bare number is seconds,
//                           at most one year (31,622,400 s)
//   interval("9s")          refused: --every needs at least 10 seconds
//   calendar("weekdays 08:00")  five entries, weekday 1..5
//   calendar("minute=5,hour=3") one entry of those fields
//
// Every refusal is a CtlUsageError naming the text. Stateless; the weekday
// table is a constant. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CtlCommand.hpp"
#include "core/job/CalendarEntry.hpp"
#include "core/job/JobDefinition.hpp"

namespace marnow {

struct CtlSchedule {
    CtlSchedule() = delete;

    static constexpr std::int64_t minimumIntervalSeconds = 10;
    static constexpr std::int64_t longestDurationSeconds = 31'622'400;

    // Seconds of a duration text; throws CtlUsageError.
    static std::int64_t duration(std::string_view text);
    // A duration of at least minimumIntervalSeconds; throws CtlUsageError.
    static std::int64_t interval(std::string_view text);
    // The entries of one calendar spec; throws CtlUsageError.
    static std::vector<CalendarEntry> calendar(std::string_view text);

    // Applies a schedule change to `job` in place. Never fails.
    static void apply(const ScheduleEdit& edit, JobDefinition& job);

    // The one-line schedule text: "continuously" or "keep alive (<mode>)",
    // "every <compact duration>", the calendar text, joined with ", "; with
    // none of them "at start only" when runsAtLoad, else "manual".
    static std::string describe(std::optional<std::int64_t> interval, std::optional<std::string> calendarText,
                                std::string_view keepAlive, bool runsAtLoad,
                                bool keepAliveConditions = false);
    // describe() of a job's triggers: its interval, its calendar text, the
    // name of its keep-alive mode and whether it runs at load.
    static std::string describeTriggers(const Triggers& triggers);
    // Seconds as "1h2m5s" (units d h m s, zero units left out, "0s" for nothing).
    static std::string compactDuration(std::int64_t seconds);
    // "hourly at :15", "daily 03:30", "mon 09:00", "monthly on day 1 at 04:00",
    // "1 calendar entry", "N calendar entries"; nothing for no entries.
    static std::optional<std::string> describeCalendar(const std::vector<CalendarEntry>& entries);
};

}  // namespace marnow
