/*
 * Converts a job's triggers into editable rows and back, and judges and previews the edited state.
 * The constructor and triggers() are the two ends of the round trip; checks and previews go
 * through triggers() too, so they see what would be saved. The exception is duplicate conditions,
 * which must be looked for in the rows because the conversion to a map folds them together. The
 * static helpers at the end work on plain triggers and supply wording for summaries and for
 * warnings about a mode change.
 */
#include "core/scheduling/ScheduleEditorModel.hpp"

#include <atomic>
#include <cstdio>
#include <set>

#include "core/job/JobDefinition.hpp"
#include "core/job/RawValue.hpp"
#include "core/scheduling/ScheduleEngine.hpp"
#include "core/scheduling/ScheduleSummary.hpp"

namespace marnow {
namespace {

std::vector<ScheduleEditorModel::Condition> conditionsFrom(
    const std::map<std::string, bool, std::less<>>& map) {
    std::vector<ScheduleEditorModel::Condition> out;
    for (const auto& [subject, expected] : map) {  // std::map: ascending by key
        out.push_back({ScheduleEditorModel::ID::fresh(), subject, expected});
    }
    return out;
}

// Repeated subjects collapse here without notice; validate() reports them from the rows.
std::map<std::string, bool, std::less<>> mapFrom(
    const std::vector<ScheduleEditorModel::Condition>& conditions) {
    std::map<std::string, bool, std::less<>> out;
    for (const auto& c : conditions)
        out[c.subject] = c.expected;  // a later one wins
    return out;
}

std::string clockTime(std::int64_t hour, std::int64_t minute) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", static_cast<long long>(hour),
                  static_cast<long long>(minute));
    return buffer;
}

// Gives a phrase only for shapes it can word exactly: hourly, daily, weekly or monthly. An entry
// with a month, without a minute, or with both day and weekday gives nothing, and the caller falls
// back to a general text.
std::optional<std::string> entryText(const CalendarEntry& e) {
    static constexpr const char* names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    if (e.month || !e.minute)
        return std::nullopt;
    if (!e.hour) {
        if (e.day || e.weekday)
            return std::nullopt;
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "hourly at :%02lld", static_cast<long long>(*e.minute));
        return std::string(buffer);
    }
    const std::string time = clockTime(*e.hour, *e.minute);
    if (e.day && e.weekday)
        return std::nullopt;
    if (e.weekday) {
        // Folds any weekday number into 0...6 so the array index stays in range: 7 becomes 0
        // (sun), and -1 becomes 6 (sat).
        const std::int64_t w = ((*e.weekday % 7) + 7) % 7;
        return std::string(names[w]) + " " + time;
    }
    if (e.day)
        return "monthly on day " + std::to_string(*e.day) + " at " + time;
    return "daily " + time;
}

}  // namespace

ScheduleEditorModel::ID ScheduleEditorModel::ID::fresh() noexcept {
    // Counting starts at 1, so a default ID with value 0 does not match a fresh one. Relaxed order
    // is enough because only the uniqueness of the number matters, not the order of other memory
    // accesses.
    static std::atomic<std::uint64_t> next{1};
    return ID{next.fetch_add(1, std::memory_order_relaxed)};
}

std::optional<ScheduleEditorModel::IntervalUnit> ScheduleEditorModel::intervalUnit(
    std::int64_t rawValue) noexcept {
    // Compares against the listed units because a bare cast would also accept a number such as
    // 120, which names no unit.
    for (IntervalUnit unit : allIntervalUnits) {
        if (static_cast<std::int64_t>(unit) == rawValue)
            return unit;
    }
    return std::nullopt;
}

// Rows and conditions get new ids, and these take part in equality, so two models built from the
// same triggers differ as soon as they hold a row or condition. Use isModified() to compare
// content.
ScheduleEditorModel::ScheduleEditorModel(const Triggers& t)
    : atStart(t.atStart),
      manual(t.manual),
      intervalSeconds(t.interval),
      keepAliveMode(t.keepAlive.mode),
      pathConditions(conditionsFrom(t.keepAlive.pathState)),
      jobConditions(conditionsFrom(t.keepAlive.otherJobEnabled)),
      watchPaths(t.watchPaths),
      triggerExtras(t.extras),
      keepAliveExtras(t.keepAlive.extras) {
    for (const CalendarEntry& e : t.calendar) {
        CalendarRow row(ID::fresh(), e.minute, e.hour, e.day, e.weekday, e.month);
        row.extras = e.extras;
        calendar.push_back(std::move(row));
    }
}

Triggers ScheduleEditorModel::triggers() const {
    Triggers t;
    t.atStart = atStart;
    t.manual = manual;
    t.interval = intervalSeconds;
    t.watchPaths = watchPaths;
    for (const CalendarRow& row : calendar) {
        CalendarEntry e(row.minute, row.hour, row.day, row.weekday, row.month);
        e.extras = row.extras;
        t.calendar.push_back(std::move(e));
    }
    t.keepAlive = KeepAlive(keepAliveMode, mapFrom(pathConditions), mapFrom(jobConditions));
    // The constructor call above does not take the extras, so they are put back separately here
    // and for each calendar entry; leaving this out would drop unknown members on saving.
    t.keepAlive.extras = keepAliveExtras;
    t.extras = triggerExtras;
    return t;
}

void ScheduleEditorModel::removeCalendarRow(ID id) {
    std::erase_if(calendar, [&](const CalendarRow& row) { return row.id == id; });
}

// Replaces the whole calendar, including any extras the old rows carried.
void ScheduleEditorModel::setDaily(const std::vector<std::pair<std::int64_t, std::int64_t>>& times) {
    calendar.clear();
    for (const auto& [hour, minute] : times) {
        // The pair is (hour, minute) but a row takes the minute first: {9, 30} becomes minute 30,
        // hour 9.
        calendar.emplace_back(ID::fresh(), minute, hour);
    }
}

std::vector<ScheduleEditorModel::Issue> ScheduleEditorModel::validate() const {
    // A placeholder job whose other members are sound, so only the
    // triggers' findings remain.
    const JobDefinition placeholder("com.example.schedule-editor", {"/bin/true"}, false, "", std::nullopt,
                                    JobEnvironment(), std::nullopt, std::nullopt, triggers(), Limits(),
                                    Policy(), std::nullopt);
    std::vector<Issue> issues;
    for (const ValidationIssue& v : placeholder.validate()) {
        // The dot in the prefix keeps out a path that merely begins with the same letters as
        // "triggers".
        if (v.path == "triggers" || v.path.rfind("triggers.", 0) == 0) {
            issues.push_back({v.severity, std::string(rawValue(v.code)), v.path, v.message});
        }
    }
    const auto duplicates = [&](const std::vector<Condition>& conditions, const std::string& path) {
        std::set<std::string> seen;
        for (const Condition& c : conditions) {
            // Reports each repeat, not the first occurrence, so a subject listed three times
            // yields two issues.
            if (!seen.insert(c.subject).second) {
                issues.push_back({ValidationIssue::Severity::error, "duplicateCondition", path,
                                  "'" + c.subject + "' is listed twice"});
            }
        }
    };
    duplicates(pathConditions, "triggers.keepAlive.pathState");
    duplicates(jobConditions, "triggers.keepAlive.otherJobEnabled");
    for (const Condition& c : jobConditions) {
        if (c.subject.empty()) {
            issues.push_back({ValidationIssue::Severity::error, "conditionSubjectEmpty",
                              "triggers.keepAlive.otherJobEnabled", "job label is empty"});
        }
    }
    return issues;
}

// Runs the full validation on every call; findings of lower severity do not count.
bool ScheduleEditorModel::hasErrors() const {
    for (const Issue& issue : validate()) {
        if (issue.severity == ValidationIssue::Severity::error)
            return true;
    }
    return false;
}

std::optional<Date> ScheduleEditorModel::previewAnchor(const Triggers& saved,
                                                       std::optional<Date> daemonAnchor, Date now) const {
    const Triggers edited = triggers();
    // Only interval and calendar decide: editing keep-alive or watch paths keeps the daemon's
    // anchor, which may be absent. The calendars compare in order, so reordering differing rows
    // counts as an edit.
    if (edited.interval == saved.interval && edited.calendar == saved.calendar) {
        return daemonAnchor;
    }
    return now;
}

std::vector<Date> ScheduleEditorModel::preview(std::int64_t count, std::optional<Date> lastStart,
                                               const ScheduleClock& clock) const {
    // Errors are ruled out first so the engine is not asked to project a schedule that validation
    // refuses.
    if (hasErrors())
        return {};
    return ScheduleEngine::preview(count, triggers(), lastStart, clock);
}

std::pair<std::int64_t, ScheduleEditorModel::IntervalUnit> ScheduleEditorModel::intervalParts(
    std::int64_t seconds) noexcept {
    // Zero is divisible by every unit and would come out as 0 days; values below 1 stay in seconds
    // as they are.
    if (seconds < 1)
        return {seconds, IntervalUnit::seconds};
    // Largest unit first, exact division only: 7200 gives 2 hours, 5400 gives 90 minutes, and 90
    // stays 90 seconds.
    for (IntervalUnit unit : {IntervalUnit::days, IntervalUnit::hours, IntervalUnit::minutes}) {
        const auto size = static_cast<std::int64_t>(unit);
        if (seconds % size == 0)
            return {seconds / size, unit};
    }
    return {seconds, IntervalUnit::seconds};
}

std::vector<std::string> ScheduleEditorModel::discarded(ModeChange change, const Triggers& t) {
    std::vector<std::string> texts;
    if (change != ModeChange::calendar && !t.calendar.empty()) {
        texts.push_back("its calendar schedule (" + describeCalendar(t.calendar).value_or("calendar") + ")");
    }
    // An interval that is the job's only schedule is not listed; it needs a calendar or an active
    // keep-alive beside it.
    if (change != ModeChange::interval && t.interval && (!t.calendar.empty() || t.keepAlive.isActive())) {
        texts.push_back("its interval (every " + ScheduleSummary::compactDuration(*t.interval) + ")");
    }
    const KeepAliveMode mode = t.keepAlive.mode;
    // Mode "always" goes unlisted when switching to continuous, which retains it, or when neither
    // interval nor calendar accompanies it. With interval 3600 and "always", switching to calendar
    // lists both; with "always" alone, it lists neither. The crash and failure modes are listed
    // for every change.
    const bool alwaysKept = mode == KeepAliveMode::always &&
                            (change == ModeChange::continuous || (!t.interval && t.calendar.empty()));
    if (mode != KeepAliveMode::never && !alwaysKept) {
        const char* what = mode == KeepAliveMode::always    ? "always on"
                           : mode == KeepAliveMode::crashed ? "after a crash"
                                                            : "after a failure or crash";
        texts.push_back(std::string("its keep-alive mode (") + what + ")");
    }
    // Conditions are listed whatever the target mode, continuous included.
    if (t.keepAlive.hasConditions()) {
        texts.emplace_back("its keep-alive conditions (path or other-job conditions)");
    }
    return texts;
}

std::optional<std::string> ScheduleEditorModel::describeCalendar(const std::vector<CalendarEntry>& entries) {
    if (entries.empty())
        return std::nullopt;
    if (entries.size() > 1)
        return std::to_string(entries.size()) + " calendar entries";
    // A single entry that entryText() cannot word, such as one with a month, still gets a text, so
    // only an empty list gives an absent result.
    return entryText(entries.front()).value_or("1 calendar entry");
}

}  // namespace marnow
