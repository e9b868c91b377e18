// The one-line schedule text that the review survey shows for a job file:
// keep-alive ("continuously", "keep alive (<mode>)"), then "every <compact
// duration>" for an interval, then the calendar text ("daily 09:30",
// "hourly at :05", "sun 07:00", "monthly on day 15 at 07:00", "1 calendar
// entry", "<n> calendar entries"), joined with ", "; with no part and no
// calendar, "at start only" for a job that runs at load, else "manual".
//
// These are the schedule summaries every list of jobs shows; the survey
// reaches them through this one function so that it needs nothing else of
// the scheduling code.
//
// Pure and thread-safe.
#pragma once

#include <string>

#include "core/job/Triggers.hpp"

namespace marnow {

std::string reviewScheduleText(const Triggers& triggers);

}  // namespace marnow
