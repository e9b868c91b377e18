// ScheduleFindings: the schedule editor's own wording of the findings of its
// schedule check. The check (ScheduleEditorModel::validate) speaks the terse
// language of job-file validation ("must be > 0 seconds"); these texts name
// the row or value to change in the words of the sheet (Run every, Calendar
// row, Watch path, keep-alive condition). A finding this file has no words
// for gets none, and the sheet shows the finding's own message.
//
//   intervalNotPositive          "Run every needs a length greater than 0."
//   watchPathInvalid [2]         "Watch path 3 is empty; it must start with /."
//   calendarOutOfRange [0].hour  "Calendar row 1: the hour 24 is outside the
//                                 allowed range (0 to 23)."
//   calendarDateUnreachable [0]  "Calendar row 1 asks for day 31 of February,
//                                 which never exists, so it will not run."
//   keepAlivePathNotAbsolute     "A keep-alive path condition must be a full
//                                 path starting with / (‘a’)."
//   duplicateCondition           "The keep-alive job condition for ‘j’ is
//                                 listed twice; keep one."
//
// Several findings of one code and path (relative path conditions,
// repeated subjects) are told apart by their occurrence number, the count of
// earlier findings with that code and path: the k-th relative-path finding
// quotes the k-th distinct relative subject in ascending order (the check
// reports one finding per distinct subject), the k-th duplicate finding the
// k-th repeat in list order. A quoted subject is escaped to one line and cut
// at 80 characters. Row numbers come from the finding's path ("calendar[2]",
// "watchPaths[1]", ASCII digits) and are shown from 1.
//
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduling/ScheduleEditorModel.hpp"

namespace marnow::ui {

// One optional text per finding, in the findings' order.
std::vector<std::optional<std::string>> scheduleFindingTexts(
    const std::vector<ScheduleEditorModel::Issue>& findings, const ScheduleEditorModel& model);

// The text of one finding, given its occurrence number.
std::optional<std::string> scheduleFindingText(const ScheduleEditorModel::Issue& finding,
                                               std::size_t occurrence, const ScheduleEditorModel& model);

// The text of a calendarOutOfRange finding at `path`; none for a path
// without a row inside the model or naming no calendar field.
std::optional<std::string> calendarRangeText(std::string_view path, const ScheduleEditorModel& model);

// "on an interval" without an interval (or below 1 s), else "every hour",
// "every 5 minutes", "every 90 seconds" …
std::string intervalPhrase(std::optional<std::int64_t> seconds);

// "January" … "December"; "month 13" for any other number.
std::string monthName(std::int64_t month);

// The strings that repeat one seen earlier in the list, in list order:
// a, a, b, a gives a, a.
std::vector<std::string> repeatedSubjects(const std::vector<std::string>& subjects);

}  // namespace marnow::ui
