#include <gtest/gtest.h>

#include "cli/CtlSchedule.hpp"

namespace marnow {
namespace {

std::string refusal(std::string_view text, bool calendar) {
    try {
        if (calendar) {
            CtlSchedule::calendar(text);
        } else {
            CtlSchedule::duration(text);
        }
    } catch (const CtlUsageError& error) {
        return error.what();
    }
    return "<accepted>";
}

std::string notDuration(std::string_view quoted) {
    return "'" + std::string(quoted) + "' is not a duration (use 90s, 15m, 2h, 1d or 1w; at most one year)";
}
std::string notCalendar(std::string_view quoted) {
    return "'" + std::string(quoted) +
           "' is not a calendar spec. Use 'daily HH:MM', '<mon..sun> HH:MM', 'weekdays HH:MM', 'weekends "
           "HH:MM', "
           "'hourly MM', 'monthly D HH:MM' or 'minute=5,hour=3,weekday=1,day=2,month=3'";
}

CalendarEntry at(std::optional<std::int64_t> minute, std::optional<std::int64_t> hour,
                 std::optional<std::int64_t> day = {}, std::optional<std::int64_t> weekday = {},
                 std::optional<std::int64_t> month = {}) {
    return CalendarEntry(minute, hour, day, weekday, month);
}

TEST(CtlScheduleTest, Durations) {
    const std::vector<std::pair<std::string, std::int64_t>> accepted = {
        {"90s", 90},
        {"15m", 900},
        {"2h", 7200},
        {"1d", 86400},
        {"1w", 604800},
        {"45", 45},
        {" 10M\t", 600},
        {"\u00a0"
         "007s",
         7},
        {"366d", 31622400},
        {"52w", 31449600},
        {"31622400", 31622400},
        {"9s", 9},
    };
    for (const auto& [text, seconds] : accepted) {
        EXPECT_EQ(CtlSchedule::duration(text), seconds) << text;
    }
    for (const char* text : {"0s", "-5m", "+5m", "1.5h", "10 m", "m", "", "5x", "367d", "53w", "31622401",
                             "99999999999999999999s", "10\n"}) {
        EXPECT_EQ(refusal(text, false), notDuration(text)) << text;
    }
    // quoted by its first 30 characters, as typed
    const std::string longText = "  ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    EXPECT_EQ(refusal(longText, false), notDuration(longText.substr(0, 30)));
}

TEST(CtlScheduleTest, IntervalNeedsTenSeconds) {
    EXPECT_EQ(CtlSchedule::interval("10s"), 10);
    try {
        CtlSchedule::interval(" 9s");
        ADD_FAILURE();
    } catch (const CtlUsageError& error) {
        EXPECT_STREQ(error.what(),
                     "--every  9s is shorter than 10 s; use --continuous for a job that should always run");
    }
    EXPECT_EQ(refusal("0s", false), notDuration("0s"));
}

TEST(CtlScheduleTest, CalendarSpecs) {
    const std::vector<std::pair<std::string, std::vector<CalendarEntry>>> accepted = {
        {"daily 09:30", {at(30, 9)}},
        {"DAILY 9:30", {at(30, 9)}},
        {"daily   09:30", {at(30, 9)}},
        {"daily +9:05", {at(5, 9)}},
        {"hourly 15", {at(15, {})}},
        {"weekdays 08:00",
         {at(0, 8, {}, 1), at(0, 8, {}, 2), at(0, 8, {}, 3), at(0, 8, {}, 4), at(0, 8, {}, 5)}},
        {"weekends 10:00", {at(0, 10, {}, 0), at(0, 10, {}, 6)}},
        {"monthly 1 03:00", {at(0, 3, 1)}},
        {"tues 18:45", {at(45, 18, {}, 2)}},
        {"Thursday 07:00", {at(0, 7, {}, 4)}},
        {"sun 00:00", {at(0, 0, {}, 0)}},
        {"minute=5,hour=3", {at(5, 3)}},
        {"Hour=3", {at({}, 3)}},
        {"=minute=5", {at(5, {})}},
        {"minute=5,,hour = 3 ", {at(5, 3)}},
        {"weekday=9,month=0", {at({}, {}, {}, 9, 0)}},
        {"minute=-1", {at(-1, {})}},
    };
    for (const auto& [text, entries] : accepted) {
        try {
            EXPECT_EQ(CtlSchedule::calendar(text), entries) << text;
        } catch (const CtlUsageError& error) {
            ADD_FAILURE() << text << ": " << error.what();
        }
    }
    // short forms are quoted as typed
    for (const char* text : {"daily 24:00", "daily 12:60", "daily 12", "daily 12::30", "daily :30",
                             "daily\t09:30", "hourly 60", "monthly 32 03:00", "monthly 0 03:00",
                             "monthly 03:00", "tuesdays 18:45", "", "daily 09:30 extra", "Mon -1:00"}) {
        EXPECT_EQ(refusal(text, true), notCalendar(text)) << text;
    }
    // key=value specs are quoted trimmed and lower-cased
    EXPECT_EQ(refusal(" Minute=5,MINUTE=6", true), notCalendar("minute=5,minute=6"));
    EXPECT_EQ(refusal("sec=1", true), notCalendar("sec=1"));
    EXPECT_EQ(refusal("minute=five", true), notCalendar("minute=five"));
    EXPECT_EQ(refusal("minute=", true), notCalendar("minute="));
    EXPECT_EQ(refusal("=5", true), notCalendar("=5"));
    EXPECT_EQ(refusal("minute=5=6", true), notCalendar("minute=5=6"));
}

TEST(CtlScheduleTest, ApplyReplacesTheScheduleAndKeepsTheRest) {
    JobDefinition job("x", {"/bin/true"}, true, "", std::nullopt, JobEnvironment{}, std::nullopt,
                      std::nullopt, Triggers{}, Limits{}, Policy{}, std::nullopt);
    job.triggers.atStart = true;
    job.triggers.watchPaths = {"/w"};
    job.triggers.calendar = {at(0, 3)};
    job.triggers.keepAlive = KeepAlive(KeepAliveMode::onFailure, {{"/flag", true}}, {});

    JobDefinition off = job;
    CtlSchedule::apply(ScheduleOff{}, off);
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.triggers, job.triggers);

    JobDefinition every = job;
    CtlSchedule::apply(ScheduleEvery{3600}, every);
    EXPECT_EQ(every.triggers.interval, 3600);
    EXPECT_TRUE(every.triggers.calendar.empty());
    EXPECT_EQ(every.triggers.keepAlive, KeepAlive::never());
    EXPECT_TRUE(every.triggers.atStart);
    EXPECT_EQ(every.triggers.watchPaths, job.triggers.watchPaths);
    EXPECT_TRUE(every.enabled);

    JobDefinition continuous = every;
    CtlSchedule::apply(ScheduleContinuous{}, continuous);
    EXPECT_FALSE(continuous.triggers.interval.has_value());
    EXPECT_EQ(continuous.triggers.keepAlive, KeepAlive::always());

    CtlSchedule::apply(ScheduleCalendar{{at(5, 6)}}, continuous);
    EXPECT_EQ(continuous.triggers.calendar, std::vector<CalendarEntry>{at(5, 6)});
    EXPECT_EQ(continuous.triggers.keepAlive, KeepAlive::never());
    CtlSchedule::apply(ScheduleOn{}, off);
    EXPECT_TRUE(off.enabled);
}

TEST(CtlScheduleTest, SummaryTexts) {
    EXPECT_EQ(CtlSchedule::compactDuration(3725), "1h2m5s");
    EXPECT_EQ(CtlSchedule::compactDuration(0), "0s");
    EXPECT_EQ(CtlSchedule::compactDuration(-5), "0s");
    EXPECT_EQ(CtlSchedule::describe(std::nullopt, std::nullopt, "never", false), "manual");
    EXPECT_EQ(CtlSchedule::describe(std::nullopt, std::nullopt, "never", true), "at start only");
    // Keep-alive conditions alone start the job only while one holds.
    EXPECT_EQ(CtlSchedule::describe(std::nullopt, std::nullopt, "never", false, true),
              "while its keep-alive conditions hold");
    EXPECT_EQ(CtlSchedule::describe(std::nullopt, std::nullopt, "never", true, true),
              "at start, and while its keep-alive conditions hold");
    EXPECT_EQ(CtlSchedule::describe(90, std::string("2 calendar entries"), "always", true),
              "continuously, every 1m30s, 2 calendar entries");
    EXPECT_EQ(CtlSchedule::describe(std::nullopt, std::nullopt, "crashed", false), "keep alive (crashed)");
    EXPECT_EQ(CtlSchedule::describeCalendar({}), std::nullopt);
    EXPECT_EQ(CtlSchedule::describeCalendar({at(5, {})}), "hourly at :05");
    EXPECT_EQ(CtlSchedule::describeCalendar({at(30, 3)}), "daily 03:30");
    EXPECT_EQ(CtlSchedule::describeCalendar({at(0, 9, {}, 8)}), "mon 09:00");
    EXPECT_EQ(CtlSchedule::describeCalendar({at(0, 4, 1)}), "monthly on day 1 at 04:00");
    EXPECT_EQ(CtlSchedule::describeCalendar({at(0, 4, {}, {}, 2)}), "1 calendar entry");
    EXPECT_EQ(CtlSchedule::describeCalendar({at({}, 4)}), "1 calendar entry");
    EXPECT_EQ(CtlSchedule::describeCalendar({at(1, 1), at(2, 2)}), "2 calendar entries");
}

}  // namespace
}  // namespace marnow
