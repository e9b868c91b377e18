// Schedule engine: calendar matching (OR of day and weekday, Sundays as 0
// and 7, unusable entries, impossible dates, the long leap-day gap), DST
// gaps and repeats, interval anchoring, catch-up and previews.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "core/scheduling/ScheduleEngine.hpp"
#include "tests/core/scheduling/StepTimeZone.hpp"

namespace marnow {
namespace {

using scheduletest::newYork2024;
using scheduletest::utcDate;
using std::nullopt;

// A field left as nullopt matches every value, so entry(0) fires each hour on the hour and
// entry(nullopt) every minute. The order is minute, hour, day, weekday, month.
CalendarEntry entry(std::optional<std::int64_t> minute, std::optional<std::int64_t> hour = nullopt,
                    std::optional<std::int64_t> day = nullopt, std::optional<std::int64_t> weekday = nullopt,
                    std::optional<std::int64_t> month = nullopt) {
    return CalendarEntry(minute, hour, day, weekday, month);
}

// Pass nullopt as the interval to get a schedule driven by the calendar alone.
Triggers intervalTriggers(std::optional<std::int64_t> interval, std::vector<CalendarEntry> calendar = {}) {
    Triggers t;
    t.interval = interval;
    t.calendar = std::move(calendar);
    return t;
}

TEST(CivilDays, RoundTripAndKnownDays) {
    EXPECT_EQ(civilFromDays(0), (CivilDate{1970, 1, 1}));
    EXPECT_EQ(civilFromDays(-1), (CivilDate{1969, 12, 31}));
    // Day numbers count from 1 January 1970, and this one reaches back to year 0, so the
    // conversion has to hold for large negative values.
    EXPECT_EQ(civilFromDays(-719468), (CivilDate{0, 3, 1}));
    EXPECT_EQ(weekdayOfDay(0), 4);   // Thursday
    EXPECT_EQ(weekdayOfDay(-1), 3);  // Wednesday
    // Negative days need care because % in C++ takes the sign of the dividend: a plain (d + 4) % 7
    // is 0 here but would give -1 one day earlier.
    EXPECT_EQ(weekdayOfDay(-4), 0);  // Sunday 28 December 1969
    // Covers roughly 2190 years either side of 1970. The step of 997 leaves a remainder of 3 when
    // divided by 7, so successive samples fall on different weekdays as well as different months.
    for (std::int64_t d = -800000; d <= 800000; d += 997) {
        const CivilDate c = civilFromDays(d);
        ASSERT_EQ(daysFromCivil(c.year, c.month, c.day), d);
        ASSERT_EQ(weekdayOfDay(d + 7), weekdayOfDay(d));
    }
}

struct CalendarCase {
    const char* name;
    std::vector<CalendarEntry> entries;
    // The search is exclusive: a match exactly at this moment doesn't count, and the next one is
    // returned.
    Date after;
    std::optional<Date> expected;
};

TEST(ScheduleEngineCalendar, MatchesInUTC) {
    // 2024-06-03 is a Monday.
    const std::vector<CalendarCase> cases = {
        {"exactly at the time: next day",
         {entry(30, 9)},
         utcDate(2024, 6, 3, 9, 30),
         utcDate(2024, 6, 4, 9, 30)},
        {"half a second before: same day",
         {entry(30, 9)},
         utcDate(2024, 6, 3, 9, 29, 59) + 0.5,
         utcDate(2024, 6, 3, 9, 30)},
        {"day 1 or Monday: the Monday after a Saturday",
         {entry(0, 9, 1, 1)},
         utcDate(2024, 6, 8, 12),
         utcDate(2024, 6, 10, 9)},
        {"day 1 or Monday: the first when it is no Monday",
         {entry(0, 9, 1, 1)},
         utcDate(2024, 6, 25, 12),  // Tuesday; the next Monday is 1 July, also the first
         utcDate(2024, 7, 1, 9)},
        {"day 1 or Monday: a Thursday first",
         {entry(0, 9, 1, 1)},
         utcDate(2024, 7, 29, 10),  // Monday after 09:00; 1 August is a Thursday
         utcDate(2024, 8, 1, 9)},
        {"weekday 7 is Sunday, every minute",
         {entry(nullopt, nullopt, nullopt, 7)},
         utcDate(2024, 6, 3),
         utcDate(2024, 6, 9)},
        {"weekday 0 is Sunday, next minute",
         {entry(nullopt, nullopt, nullopt, 0)},
         utcDate(2024, 6, 9, 13, 14, 5),
         utcDate(2024, 6, 9, 13, 15)},
        {"day without weekday ignores the weekday",
         {entry(0, 0, 15)},
         utcDate(2024, 6, 3),
         utcDate(2024, 6, 15)},
        {"month limits the day", {entry(0, 0, 1, nullopt, 1)}, utcDate(2024, 6, 3), utcDate(2025, 1, 1)},
        {"31 April never occurs", {entry(0, 12, 31, nullopt, 4)}, utcDate(2024, 1, 1), nullopt},
        {"31 February never occurs", {entry(0, 0, 31, nullopt, 2)}, utcDate(2024, 1, 1), nullopt},
        {"minute 60 ignored, the other entry fires",
         {entry(60, 9), entry(15, 10)},
         utcDate(2024, 6, 3),
         utcDate(2024, 6, 3, 10, 15)},
        {"only unusable entries",
         {entry(0, 24), entry(0, 0, 0), entry(0, 0, nullopt, 8), entry(0, 0, 1, nullopt, 13), entry(-1)},
         utcDate(2024, 6, 3),
         nullopt},
        {"no entries", {}, utcDate(2024, 6, 3), nullopt},
        {"29 February 2096 is followed by 29 February 2104",
         {entry(0, 0, 29, nullopt, 2)},
         utcDate(2096, 2, 29),
         utcDate(2104, 2, 29)},
        {"the earliest of several entries",
         {entry(0, 18), entry(0, 7), entry(45, 12)},
         utcDate(2024, 6, 3, 8),
         utcDate(2024, 6, 3, 12, 45)},
        {"before 1970", {entry(0, 0, 1, nullopt, 1)}, utcDate(1969, 6, 1), utcDate(1970, 1, 1)},
    };
    // UTC keeps offsets out of these cases. With both day and weekday set, either one is enough:
    // from Saturday 8 June, "day 1 or Monday" gives Monday 10 June, and from 29 July it gives
    // Thursday 1 August. Entries out of range are skipped one by one, so a bad entry doesn't stop
    // a good one beside it.
    for (const CalendarCase& c : cases) {
        EXPECT_EQ(ScheduleEngine::nextCalendar(c.after, c.entries, TimeZone::utc()), c.expected) << c.name;
    }
    // The leap-day gap in days.
    const auto next =
        ScheduleEngine::nextCalendar(utcDate(2096, 2, 29), {entry(0, 0, 29, nullopt, 2)}, TimeZone::utc());
    ASSERT_TRUE(next);
    // 2100 is divisible by 100 but not by 400, so it has no leap day and the gap is eight years: 8
    // * 365 + 1 = 2921 days. A search that gave up after about four years would wrongly report no
    // match.
    EXPECT_EQ((*next - utcDate(2096, 2, 29)) / 86400, 2921);
}

TEST(ScheduleEngineCalendar, LocalWallClockOfTheZone) {
    // 09:30 in a zone two hours east of UTC is 07:30 UTC.
    EXPECT_EQ(ScheduleEngine::nextCalendar(utcDate(2024, 6, 3), {entry(30, 9)}, TimeZone::fixed(7200)),
              utcDate(2024, 6, 3, 7, 30));
    // Just before local midnight of Sunday in a zone west of UTC, a Monday
    // entry fires hours later although it is already Monday in UTC.
    EXPECT_EQ(ScheduleEngine::nextCalendar(utcDate(2024, 6, 10, 3), {entry(0, 0, nullopt, 1)},
                                           TimeZone::fixed(-5 * 3600)),
              utcDate(2024, 6, 10, 5));
}

TEST(ScheduleEngineCalendar, DaylightSavingChanges) {
    const TimeZone ny = newYork2024();
    // Fall back: 01:30 happens twice on 3 November; it fires at the first
    // (EDT, 05:30 UTC) and not again that night.
    const auto first = ScheduleEngine::nextCalendar(utcDate(2024, 11, 3), {entry(30, 1)}, ny);
    // The search starts at 00:00 UTC, which is still 20:00 EDT on 2 November, so both passes
    // through 01:30 lie ahead of it.
    EXPECT_EQ(first, utcDate(2024, 11, 3, 5, 30));
    // The second 01:30 of that night is at 06:30 UTC on 3 November. The search must step over it
    // and land on 4 November, when 01:30 EST is 06:30 UTC.
    EXPECT_EQ(ScheduleEngine::nextCalendar(*first, {entry(30, 1)}, ny), utcDate(2024, 11, 4, 6, 30));
    // Spring forward: 02:30 does not exist on 10 March; it fires at 03:30
    // EDT, which is 07:30 UTC.
    EXPECT_EQ(ScheduleEngine::nextCalendar(utcDate(2024, 3, 10), {entry(30, 2)}, ny),
              utcDate(2024, 3, 10, 7, 30));
    // Times either side of the changes keep their own offsets.
    EXPECT_EQ(ScheduleEngine::nextCalendar(utcDate(2024, 3, 10), {entry(0, 12)}, ny),
              utcDate(2024, 3, 10, 16));
    // Noon is now EST, five hours behind UTC, so 17:00; on 10 March noon was already EDT, four
    // hours behind, so 16:00.
    EXPECT_EQ(ScheduleEngine::nextCalendar(utcDate(2024, 11, 3), {entry(0, 12)}, ny),
              utcDate(2024, 11, 3, 17));
    // An hourly entry runs through the repeated hour once only: 00:00 EDT,
    // 01:00 EDT, then 02:00 EST.
    std::vector<Date> hourly;
    // 03:30 UTC is 23:30 EDT on 2 November, half an hour before the first expected match.
    Date at = utcDate(2024, 11, 3, 3, 30);
    for (int i = 0; i < 3; ++i) {
        // Each result becomes the next starting point. This moves forward only because a match has
        // to be later than the time passed in.
        at = *ScheduleEngine::nextCalendar(at, {entry(0)}, ny);
        hourly.push_back(at);
    }
    // The step from 05:00 to 07:00 UTC is two hours of real time: 06:00 UTC is 01:00 for the
    // second time and is left out.
    EXPECT_EQ(hourly,
              (std::vector<Date>{utcDate(2024, 11, 3, 4), utcDate(2024, 11, 3, 5), utcDate(2024, 11, 3, 7)}));
}

TEST(ScheduleEngineCalendar, OutlandishDatesFindNothing) {
    // Matches every minute, so a nullopt below can only come from the date and not from an entry
    // that never fires.
    const std::vector<CalendarEntry> every = {entry(nullopt)};
    EXPECT_EQ(ScheduleEngine::nextCalendar(Date(std::nan("")), every, TimeZone::utc()), nullopt);
    // Converting a double this large to an integer is undefined behaviour in C++, so such dates
    // have to be turned away before any day arithmetic.
    EXPECT_EQ(ScheduleEngine::nextCalendar(Date(1e300), every, TimeZone::utc()), nullopt);
    EXPECT_EQ(ScheduleEngine::nextCalendar(Date(-1e300), every, TimeZone::utc()), nullopt);
}

TEST(ScheduleEngineNextFire, IntervalCountsFromTheLastStart) {
    FixedScheduleClock clock(utcDate(2024, 6, 3, 10, 20));
    const Triggers hourly = intervalTriggers(3600);
    struct Case {
        const char* name;
        std::optional<Date> lastStart;
        std::optional<Date> expected;
    };
    // The interval is added to the last start, and a result already past is raised to the clock's
    // time: 10:00 + 1 h is 11:00, while 08:00 + 1 h is 09:00 and so becomes 10:20. Without a last
    // start, counting begins at the time passed as the first argument, 10:20 + 1 h.
    const std::vector<Case> cases = {
        {"last start 10:00", utcDate(2024, 6, 3, 10), utcDate(2024, 6, 3, 11)},
        {"last start 08:00: due now", utcDate(2024, 6, 3, 8), clock.now()},
        {"no last start: from after", nullopt, utcDate(2024, 6, 3, 11, 20)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScheduleEngine::nextFire(clock.now(), hourly, c.lastStart, clock), c.expected) << c.name;
    }
    // Zero and negative intervals count as no interval at all; treating them as real would make
    // the job due constantly.
    for (std::int64_t ignored : {0, -60}) {
        EXPECT_EQ(ScheduleEngine::nextFire(clock.now(), intervalTriggers(ignored), nullopt, clock), nullopt);
    }
    EXPECT_EQ(ScheduleEngine::nextFire(clock.now(), Triggers(), nullopt, clock), nullopt);
    // A calendar match earlier than the interval wins, and the other way round.
    EXPECT_EQ(ScheduleEngine::nextFire(clock.now(), intervalTriggers(3600, {entry(30)}),
                                       utcDate(2024, 6, 3, 10), clock),
              utcDate(2024, 6, 3, 10, 30));
    // 10:15 + 600 s is 10:25, five minutes before the calendar's 10:30.
    EXPECT_EQ(ScheduleEngine::nextFire(clock.now(), intervalTriggers(600, {entry(30)}),
                                       utcDate(2024, 6, 3, 10, 15), clock),
              utcDate(2024, 6, 3, 10, 25));
    // A calendar match in the past of `now` (after lies behind) is due now.
    EXPECT_EQ(ScheduleEngine::nextFire(utcDate(2024, 6, 3, 9), intervalTriggers(nullopt, {entry(30)}),
                                       nullopt, clock),
              clock.now());
}

TEST(ScheduleEngineCatchUp, CoalescesMissedRunsIntoOne) {
    FixedScheduleClock clock(utcDate(2024, 6, 3, 12, 10));
    Policy coalesce;
    coalesce.catchUp = CatchUp::coalesce;
    // With the clock at 12:10 the window opens at 11:10; a miss before that is dropped.
    coalesce.catchUpMaxMinutes = 60;
    const Triggers hourlyCalendar = intervalTriggers(nullopt, {entry(0)});
    struct Case {
        const char* name;
        Triggers spec;
        Date lastEvaluated;
        std::optional<Date> lastStart;
        CatchUp mode;
        std::optional<Date> expected;
    };
    // A catch-up fires at the clock's time, not at the time that was missed, and once however many
    // were missed. For an interval only the first due time is looked at: 09:00 + 30 min is 09:30,
    // before 11:10, so nothing fires, although later multiples would fall inside the window. 11:00
    // + 30 min is 11:30 and counts, and 11:00 + 2 h is 13:00, not due yet. Without a last start
    // the interval runs from lastEvaluated: 11:30 + 30 min is 12:00.
    const std::vector<Case> cases = {
        {"policy none", hourlyCalendar, utcDate(2024, 6, 3, 9, 10), nullopt, CatchUp::none, nullopt},
        {"three hours down, three runs missed: one now", hourlyCalendar, utcDate(2024, 6, 3, 9, 10), nullopt,
         CatchUp::coalesce, clock.now()},
        {"five minutes down, nothing missed", hourlyCalendar, utcDate(2024, 6, 3, 12, 5), nullopt,
         CatchUp::coalesce, nullopt},
        {"the only miss lies before the window", intervalTriggers(nullopt, {entry(0, 10)}),
         utcDate(2024, 6, 3, 9, 50), nullopt, CatchUp::coalesce, nullopt},
        {"a miss exactly at the window's start counts", intervalTriggers(nullopt, {entry(10, 11)}),
         utcDate(2024, 6, 3, 9), nullopt, CatchUp::coalesce, clock.now()},
        {"interval due inside the window", intervalTriggers(1800), utcDate(2024, 6, 3, 11),
         utcDate(2024, 6, 3, 11), CatchUp::coalesce, clock.now()},
        {"interval due before the window", intervalTriggers(1800), utcDate(2024, 6, 3, 9),
         utcDate(2024, 6, 3, 9), CatchUp::coalesce, nullopt},
        {"interval not yet due", intervalTriggers(7200), utcDate(2024, 6, 3, 11), utcDate(2024, 6, 3, 11),
         CatchUp::coalesce, nullopt},
        {"interval from the heartbeat without a last start", intervalTriggers(1800),
         utcDate(2024, 6, 3, 11, 30), nullopt, CatchUp::coalesce, clock.now()},
    };
    for (const Case& c : cases) {
        // Only the mode differs between cases; the 60 minute window is shared.
        Policy p = coalesce;
        p.catchUp = c.mode;
        EXPECT_EQ(ScheduleEngine::catchUpFire(c.lastEvaluated, c.spec, c.lastStart, p, clock), c.expected)
            << c.name;
    }
}

TEST(ScheduleEnginePreview, ListsTimesFromNow) {
    FixedScheduleClock clock(utcDate(2024, 6, 3, 10));
    const Date now = clock.now();
    // The last start was at 09:40, so the run due at 09:50 is overdue and is shown as now. Each
    // listed time then serves as the start from which the next 600 s are counted.
    EXPECT_EQ(ScheduleEngine::preview(3, intervalTriggers(600), now - 1200, clock),
              (std::vector<Date>{now, now + 600, now + 1200}));
    // At 10:00 today's 09:00 has gone, so the list opens with 10:30. Both entries are merged into
    // one list in time order.
    EXPECT_EQ(
        ScheduleEngine::preview(4, intervalTriggers(nullopt, {entry(0, 9), entry(30, 10)}), nullopt, clock),
        (std::vector<Date>{utcDate(2024, 6, 3, 10, 30), utcDate(2024, 6, 4, 9), utcDate(2024, 6, 4, 10, 30),
                           utcDate(2024, 6, 5, 9)}));
    EXPECT_EQ(ScheduleEngine::preview(0, intervalTriggers(600), nullopt, clock), std::vector<Date>{});
    // A negative count must act like zero; converted to an unsigned size it would become enormous.
    EXPECT_EQ(ScheduleEngine::preview(-3, intervalTriggers(600), nullopt, clock), std::vector<Date>{});
    EXPECT_EQ(ScheduleEngine::preview(5, Triggers(), nullopt, clock), std::vector<Date>{});
    // A calendar that never matches gives nothing even with many asked.
    EXPECT_EQ(
        ScheduleEngine::preview(5, intervalTriggers(nullopt, {entry(0, 0, 31, nullopt, 4)}), nullopt, clock),
        std::vector<Date>{});
}

TEST(TimeSignatureTest, OnlyIntervalAndCalendarCount) {
    Triggers a = intervalTriggers(60, {entry(5, 1)});
    Triggers b = a;
    // Three members that have nothing to do with time are changed together, and the signatures
    // must still agree.
    b.watchPaths = {"/tmp/x"};
    b.atStart = true;
    b.keepAlive = KeepAlive::always();
    EXPECT_EQ(TimeSignature(a), TimeSignature(b));
    b.calendar[0].minute = 6;
    EXPECT_NE(TimeSignature(a), TimeSignature(b));
    Triggers c = a;
    // Calendar entries are compared whole, so an extra that doesn't move any fire time still
    // changes the signature.
    c.calendar[0].extras["note"] = JSONValue("x");
    EXPECT_NE(TimeSignature(a), TimeSignature(c));
    Triggers d = a;
    // Dropping the interval while keeping the calendar is a change too: absent is not equal to 60.
    d.interval = nullopt;
    EXPECT_NE(TimeSignature(a), TimeSignature(d));
}

}  // namespace
}  // namespace marnow
