// ScheduleSummary: the one-line texts lists and review screens show for a
// job's schedule ("every 1h30m, daily 09:30", "continuously", "manual")
// and for its program ("/usr/bin/rsync (3 args)").
//
// Pure text functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/job/Triggers.hpp"

namespace marnow::ScheduleSummary {

// The schedule text of the triggers: keep-alive, interval and calendar
// parts joined with ", ", or when none applies "while its keep-alive
// conditions hold" (after "at start, and " with runsAtLoad) for a rule of
// conditions alone, else "at start only" / "manual".
std::string describe(const Triggers& triggers);
std::string describe(std::optional<std::int64_t> interval, const std::optional<std::string>& calendarText,
                     std::string_view keepAlive, bool runsAtLoad, bool keepAliveConditions = false);

// 5400 → "1h30m", 86461 → "1d1m1s"; anything below 1 → "0s".
std::string compactDuration(std::int64_t seconds);

// "-" for no arguments, the program alone, or "prog (n arg[s])".
std::string program(const std::vector<std::string>& argv);

}  // namespace marnow::ScheduleSummary
