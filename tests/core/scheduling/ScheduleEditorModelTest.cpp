// Schedule editor model: the lossless round trip with unknown members,
// sorted conditions, its own validation findings, previews and anchors,
// interval parts, what a switch of schedule kind discards, and calendar texts.
#include <gtest/gtest.h>

#include "core/scheduling/ScheduleEditorModel.hpp"
#include "tests/core/scheduling/StepTimeZone.hpp"

namespace marnow {
namespace {

using std::nullopt;
using Unit = ScheduleEditorModel::IntervalUnit;
using Change = ScheduleEditorModel::ModeChange;

// Minute comes first and is the only argument without a default, the reverse of how a clock time
// is read: at(30, 9) is 09:30. A skipped field stays nullopt, which is not the same as 0, so at(5)
// is hourly while at(5, 0) would be daily at 00:05.
CalendarEntry at(std::optional<std::int64_t> minute, std::optional<std::int64_t> hour = nullopt,
                 std::optional<std::int64_t> day = nullopt, std::optional<std::int64_t> weekday = nullopt,
                 std::optional<std::int64_t> month = nullopt) {
    return CalendarEntry(minute, hour, day, weekday, month);
}

// Sets extras at three levels (the triggers, one calendar entry and keepAlive) so that losing
// unknown members at any of them breaks the equality check in the round trip.
Triggers rich() {
    Triggers t;
    t.atStart = false;
    t.interval = 3600;
    t.calendar = {at(30, 9), at(0, 18, nullopt, 5)};
    t.calendar[1].extras["comment"] = JSONValue("friday");
    t.keepAlive.mode = KeepAliveMode::onFailure;
    // Keys are given out of order on purpose: the round trip test expects "/a/first" at index 0 of
    // the model's rows.
    t.keepAlive.pathState = {{"/z/last", true}, {"/a/first", false}};
    t.keepAlive.otherJobEnabled = {{"com.example.other", true}};
    t.keepAlive.extras["future"] = JSONValue(1);
    t.watchPaths = {"/tmp/watched"};
    t.extras["unknownTrigger"] = JSONValue("kept");
    return t;
}

TEST(ScheduleEditorModelTest, RoundTripKeepsEverything) {
    const Triggers t = rich();
    const ScheduleEditorModel model(t);
    EXPECT_EQ(model.triggers(), t);
    EXPECT_FALSE(model.isModified(t));
    ASSERT_EQ(model.pathConditions.size(), 2U);
    EXPECT_EQ(model.pathConditions[0].subject, "/a/first");  // sorted by key
    EXPECT_EQ(model.calendar[1].extras.at("comment"), JSONValue("friday"));
    // Rows are addressed by id, not by position, so two rows of one model must never share one.
    EXPECT_NE(model.calendar[0].id, model.calendar[1].id);
    // Fresh ids: two builds of triggers with rows differ, without rows agree.
    EXPECT_NE(ScheduleEditorModel(t), model);
    EXPECT_EQ(ScheduleEditorModel(Triggers()), ScheduleEditorModel(Triggers()));

    ScheduleEditorModel edited = model;
    edited.removeCalendarRow(edited.calendar[0].id);
    edited.removeCalendarRow(ScheduleEditorModel::ID{0});  // unknown: nothing
    EXPECT_TRUE(edited.isModified(t));
    // Only the Friday 18:00 row is left, and it still equals its source entry, the "comment" extra
    // included.
    EXPECT_EQ(edited.triggers().calendar, (std::vector<CalendarEntry>{t.calendar[1]}));
}

TEST(ScheduleEditorModelTest, ValidationFindings) {
    using S = ValidationIssue::Severity;
    ScheduleEditorModel duplicatePaths{Triggers()};
    duplicatePaths.manual = true;
    // The two rows disagree on the value, which lets the test below see which one triggers()
    // keeps.
    duplicatePaths.pathConditions = {{ScheduleEditorModel::ID::fresh(), "/p", true},
                                     {ScheduleEditorModel::ID::fresh(), "/p", false}};
    // One finding covers the pair, not one for each row. The whole vector is compared, so an
    // additional finding would fail the test as well.
    EXPECT_EQ(duplicatePaths.validate(),
              (std::vector<ScheduleEditorModel::Issue>{
                  {S::error, "duplicateCondition", "triggers.keepAlive.pathState", "'/p' is listed twice"}}));
    EXPECT_EQ(duplicatePaths.triggers().keepAlive.pathState.at("/p"), false);  // the later one wins

    ScheduleEditorModel emptyLabels{Triggers()};
    emptyLabels.manual = true;
    emptyLabels.jobConditions = {{ScheduleEditorModel::ID::fresh(), "", true},
                                 {ScheduleEditorModel::ID::fresh(), "", true}};
    // Two empty subjects give three findings in a fixed order: the duplicate once, then the empty
    // label once for each row.
    EXPECT_EQ(
        emptyLabels.validate(),
        (std::vector<ScheduleEditorModel::Issue>{
            {S::error, "duplicateCondition", "triggers.keepAlive.otherJobEnabled", "'' is listed twice"},
            {S::error, "conditionSubjectEmpty", "triggers.keepAlive.otherJobEnabled", "job label is empty"},
            {S::error, "conditionSubjectEmpty", "triggers.keepAlive.otherJobEnabled",
             "job label is empty"}}));

    // Findings of the job-file rules keep their code, path and severity;
    // warnings alone leave the model usable and previewable.
    FixedScheduleClock clock(scheduletest::utcDate(2024, 6, 3, 10));
    ScheduleEditorModel emptyRow{Triggers()};
    // A row built from an id alone has no time field set.
    emptyRow.calendar = {ScheduleEditorModel::CalendarRow(ScheduleEditorModel::ID::fresh())};
    const auto issues = emptyRow.validate();
    // Must stop the test here on failure, since the next lines read element 0.
    ASSERT_FALSE(issues.empty());
    EXPECT_EQ(issues[0].code, "calendarEntryEmpty");
    EXPECT_EQ(issues[0].severity, S::warning);
    EXPECT_FALSE(emptyRow.hasErrors());
    EXPECT_EQ(emptyRow.preview(5, nullopt, clock).size(), 5U);

    ScheduleEditorModel zeroInterval{Triggers()};
    zeroInterval.intervalSeconds = 0;
    EXPECT_TRUE(zeroInterval.hasErrors());
    EXPECT_EQ(zeroInterval.validate()[0].code, "intervalNotPositive");
    // An error makes the preview empty instead of listing times for a schedule that can't be used.
    EXPECT_TRUE(zeroInterval.preview(5, nullopt, clock).empty());
}

TEST(ScheduleEditorModelTest, PreviewAnchor) {
    const Triggers saved = rich();
    const Date daemon(1000), now(2000);
    ScheduleEditorModel model(saved);
    // Neither of these two edits touches the interval or the calendar, so the anchor stays the
    // daemon's 1000 although the model now differs from what was saved.
    model.watchPaths.push_back("/tmp/other");
    model.keepAliveMode = KeepAliveMode::never;
    EXPECT_EQ(model.previewAnchor(saved, daemon, now), daemon);
    // With the timing unchanged and no daemon anchor, the answer is nullopt; now is not used as a
    // substitute.
    EXPECT_EQ(model.previewAnchor(saved, nullopt, now), nullopt);
    // The saved interval is 3600, so this changes the timing and the anchor moves from 1000 to
    // 2000.
    model.intervalSeconds = 60;
    EXPECT_EQ(model.previewAnchor(saved, daemon, now), now);
    // Starts again from the saved triggers, because the first model already has a changed interval
    // and would hide the effect of the calendar edit.
    ScheduleEditorModel calendarEdit(saved);
    calendarEdit.calendar[0].minute = 31;
    EXPECT_EQ(calendarEdit.previewAnchor(saved, daemon, now), now);
}

TEST(ScheduleEditorModelTest, IntervalParts) {
    // The largest unit that divides the seconds exactly is chosen: 7200 / 3600 gives 2 hours,
    // 86400 gives 1 day and not 24 hours, and 90 stays in seconds because 60 leaves a remainder of
    // 30. Zero would divide by every unit, so it needs its own rule, and it and negative values
    // stay in seconds.
    const std::vector<std::tuple<std::int64_t, std::int64_t, Unit>> cases = {
        {0, 0, Unit::seconds},  {-5, -5, Unit::seconds}, {7200, 2, Unit::hours}, {90, 90, Unit::seconds},
        {86400, 1, Unit::days}, {3600, 1, Unit::hours},  {120, 2, Unit::minutes}};
    for (const auto& [seconds, value, unit] : cases) {
        EXPECT_EQ(ScheduleEditorModel::intervalParts(seconds), std::make_pair(value, unit)) << seconds;
    }
    // Goes from a unit's length in seconds to the unit; a length that is no unit, such as 61,
    // gives nullopt.
    EXPECT_EQ(ScheduleEditorModel::intervalUnit(60), Unit::minutes);
    EXPECT_EQ(ScheduleEditorModel::intervalUnit(61), nullopt);
}

TEST(ScheduleEditorModelTest, WhatASwitchDiscards) {
    Triggers intervalOnly;
    intervalOnly.interval = 600;
    Triggers both = intervalOnly;
    both.calendar = {at(30, 9)};
    Triggers crashed;
    crashed.keepAlive.mode = KeepAliveMode::crashed;
    Triggers alwaysAlone;
    alwaysAlone.keepAlive = KeepAlive::always();
    Triggers alwaysWithInterval = alwaysAlone;
    alwaysWithInterval.interval = 60;
    Triggers conditions;
    conditions.keepAlive.otherJobEnabled["x"] = true;

    struct Case {
        const char* name;
        Change change;
        Triggers from;
        std::vector<std::string> expected;
    };
    // A switch lists only what the new kind can't hold. Going to interval keeps the interval and
    // names the calendar; going to continuous keeps "always" and names the interval. "Always" by
    // itself is not reported when switching to calendar, but next to an interval it is. Where two
    // texts appear, calendar comes before interval and interval before keep-alive mode.
    const std::vector<Case> cases = {
        {"interval only to continuous", Change::continuous, intervalOnly, {}},
        {"interval and calendar to continuous",
         Change::continuous,
         both,
         {"its calendar schedule (daily 09:30)", "its interval (every 10m)"}},
        {"interval and calendar to interval",
         Change::interval,
         both,
         {"its calendar schedule (daily 09:30)"}},
        {"keep-alive crashed to calendar",
         Change::calendar,
         crashed,
         {"its keep-alive mode (after a crash)"}},
        {"always alone to calendar", Change::calendar, alwaysAlone, {}},
        {"always with interval to continuous",
         Change::continuous,
         alwaysWithInterval,
         {"its interval (every 1m)"}},
        {"always with interval to calendar",
         Change::calendar,
         alwaysWithInterval,
         {"its interval (every 1m)", "its keep-alive mode (always on)"}},
        {"conditions to interval",
         Change::interval,
         conditions,
         {"its keep-alive conditions (path or other-job conditions)"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScheduleEditorModel::discarded(c.change, c.from), c.expected) << c.name;
    }
    Triggers monthly;
    monthly.calendar = {at(0, 0, 1, nullopt, 1)};
    // The member form works on the model's own triggers. This entry sets both day and month, which
    // has no short wording, so the text falls back to a count.
    EXPECT_EQ(ScheduleEditorModel(monthly).discarded(Change::interval),
              std::vector<std::string>{"its calendar schedule (1 calendar entry)"});
}

TEST(ScheduleEditorModelTest, CalendarTexts) {
    // A short wording exists for a minute alone, or for minute and hour with at most one of day or
    // weekday. A month, day and weekday together, a missing minute, or a weekday without an hour
    // falls back to the count. The 75 and 30 case shows that hour and minute are printed without a
    // range check.
    const std::vector<std::pair<CalendarEntry, std::optional<std::string>>> cases = {
        {at(5), "hourly at :05"},
        {at(30, 9), "daily 09:30"},
        {at(0, 7, nullopt, 7), "sun 07:00"},
        {at(0, 7, nullopt, 0), "sun 07:00"},
        {at(0, 7, nullopt, 3), "wed 07:00"},
        {at(0, 7, 15), "monthly on day 15 at 07:00"},
        {at(0, 7, 15, 1), "1 calendar entry"},
        {at(0, 7, nullopt, nullopt, 1), "1 calendar entry"},
        {at(nullopt, 7), "1 calendar entry"},
        {at(5, nullopt, 3), "1 calendar entry"},
        {at(75, 30), "daily 30:75"},  // shown as held
    };
    for (const auto& [entry, text] : cases) {
        EXPECT_EQ(ScheduleEditorModel::describeCalendar({entry}), text);
    }
    // An empty list gives nullopt, not a text with a count of zero.
    EXPECT_EQ(ScheduleEditorModel::describeCalendar({}), nullopt);

    ScheduleEditorModel model{Triggers()};
    // The pairs here are hour then minute, the opposite of at(): {9, 30} is 09:30.
    model.setDaily({{9, 30}, {18, 0}});
    ASSERT_EQ(model.calendar.size(), 2U);
    EXPECT_EQ(ScheduleEditorModel::describeCalendar(model.triggers().calendar), "2 calendar entries");
    // Replaces the earlier rows instead of adding to them; appending would leave three rows and a
    // count as the text.
    model.setDaily({{9, 30}});
    EXPECT_EQ(ScheduleEditorModel::describeCalendar(model.triggers().calendar), "daily 09:30");
    model.setDaily({});
    EXPECT_TRUE(model.calendar.empty());
}

}  // namespace
}  // namespace marnow
