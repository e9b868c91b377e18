// ScheduleEditorModel: the editable form of one job's Triggers, which the
// app's schedule editor binds its controls to. Built from the triggers on
// disk, edited field by field, judged with the job-file rules plus two
// checks of its own (duplicate condition subjects, empty job labels),
// previewed through the schedule engine, and turned back into Triggers
// without losing anything: members the editor does not show (the extras of
// the trigger, keep-alive and calendar objects) travel through unchanged.
//
// Rows and conditions carry an id that tells them apart while editing; ids
// are fresh on every build and never stored. They come from a process-wide
// counter, so two ids made in one process never collide.
//
// Also home to three functions other code uses without a model:
// describeCalendar, discarded(by:from:) and intervalParts.
//
// A plain value with no effects; it reads no clock of its own. Not
// synchronised; the id counter is atomic.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/job/CalendarEntry.hpp"
#include "core/job/KeepAlive.hpp"
#include "core/job/Triggers.hpp"
#include "core/job/ValidationIssue.hpp"
#include "core/json/JSONValue.hpp"
#include "core/scheduling/ScheduleClock.hpp"
#include "core/time/Date.hpp"

namespace marnow {

class ScheduleEditorModel {
  public:
    // Identifies a row or condition while editing.
    struct ID {
        std::uint64_t value = 0;
        static ID fresh() noexcept;
        friend bool operator==(const ID&, const ID&) = default;
    };

    struct CalendarRow {
        ID id;
        std::optional<std::int64_t> minute;
        std::optional<std::int64_t> hour;
        std::optional<std::int64_t> day;
        std::optional<std::int64_t> weekday;
        std::optional<std::int64_t> month;
        // The unknown members of the entry the row came from; not editable.
        JSONValue::Object extras;

        CalendarRow(ID idIn, std::optional<std::int64_t> minuteIn = std::nullopt,
                    std::optional<std::int64_t> hourIn = std::nullopt,
                    std::optional<std::int64_t> dayIn = std::nullopt,
                    std::optional<std::int64_t> weekdayIn = std::nullopt,
                    std::optional<std::int64_t> monthIn = std::nullopt)
            : id(idIn), minute(minuteIn), hour(hourIn), day(dayIn), weekday(weekdayIn), month(monthIn) {}

        friend bool operator==(const CalendarRow&, const CalendarRow&) = default;
    };

    struct Condition {
        ID id;
        std::string subject;
        bool expected = true;
        friend bool operator==(const Condition&, const Condition&) = default;
    };

    struct Issue {
        ValidationIssue::Severity severity;
        // A ValidationIssue code's raw value, or "duplicateCondition" /
        // "conditionSubjectEmpty".
        std::string code;
        std::string path;
        std::string message;
        friend bool operator==(const Issue&, const Issue&) = default;
    };

    enum class IntervalUnit : std::int64_t { seconds = 1, minutes = 60, hours = 3600, days = 86400 };
    static constexpr IntervalUnit allIntervalUnits[] = {IntervalUnit::seconds, IntervalUnit::minutes,
                                                        IntervalUnit::hours, IntervalUnit::days};
    static std::optional<IntervalUnit> intervalUnit(std::int64_t rawValue) noexcept;

    enum class ModeChange { interval, continuous, calendar };

    bool atStart = false;
    bool manual = false;
    std::optional<std::int64_t> intervalSeconds;
    std::vector<CalendarRow> calendar;
    KeepAliveMode keepAliveMode = KeepAliveMode::never;
    std::vector<Condition> pathConditions;
    std::vector<Condition> jobConditions;
    std::vector<std::string> watchPaths;
    JSONValue::Object triggerExtras;
    JSONValue::Object keepAliveExtras;

    explicit ScheduleEditorModel(const Triggers& triggers);

    // The edited schedule; for an unedited model, equal to the triggers it
    // was built from.
    Triggers triggers() const;
    bool isModified(const Triggers& from) const { return !(triggers() == from); }

    void addCalendarRow(CalendarRow row) { calendar.push_back(std::move(row)); }
    void removeCalendarRow(ID id);
    // One fresh row per (hour, minute), in order; values are not checked here.
    void setDaily(const std::vector<std::pair<std::int64_t, std::int64_t>>& times);

    // The job-file rules' findings under "triggers", then the editor's own.
    std::vector<Issue> validate() const;
    bool hasErrors() const;

    // The daemon's anchor while interval and calendar are unedited, else now.
    std::optional<Date> previewAnchor(const Triggers& saved, std::optional<Date> daemonAnchor,
                                      Date now) const;
    // Empty while the model has errors; else the engine's preview.
    std::vector<Date> preview(std::int64_t count, std::optional<Date> lastStart,
                              const ScheduleClock& clock) const;

    // (value, unit) with the largest unit that divides the seconds.
    static std::pair<std::int64_t, IntervalUnit> intervalParts(std::int64_t seconds) noexcept;
    // What switching to `change` would throw away, as texts for a warning.
    static std::vector<std::string> discarded(ModeChange change, const Triggers& from);
    std::vector<std::string> discarded(ModeChange change) const { return discarded(change, triggers()); }
    // "daily 09:30", "3 calendar entries", …; absent for an empty calendar.
    static std::optional<std::string> describeCalendar(const std::vector<CalendarEntry>& entries);

    friend bool operator==(const ScheduleEditorModel&, const ScheduleEditorModel&) = default;
};

}  // namespace marnow
