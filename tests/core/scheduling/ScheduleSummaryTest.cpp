// Schedule summaries: compact durations, the schedule text's parts and
// fall-backs, and the program text.
#include <gtest/gtest.h>

#include "core/scheduling/ScheduleSummary.hpp"

namespace marnow {
namespace {

TEST(ScheduleSummaryTest, CompactDurations) {
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {0, "0s"},       {-5, "0s"},        {45, "45s"},    {90, "1m30s"},     {3600, "1h"},
        {5400, "1h30m"}, {86461, "1d1m1s"}, {172800, "2d"}, {INT64_MIN, "0s"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(ScheduleSummary::compactDuration(seconds), text) << seconds;
    }
}

TEST(ScheduleSummaryTest, ScheduleTexts) {
    auto triggers = [](auto change) {
        Triggers t;
        change(t);
        return t;
    };
    struct Case {
        const char* expected;
        Triggers triggers;
    };
    const std::vector<Case> cases = {
        {"every 1h30m, daily 09:30", triggers([](Triggers& t) {
             t.interval = 5400;
             t.calendar = {CalendarEntry(30, 9, std::nullopt, std::nullopt, std::nullopt)};
         })},
        {"continuously", triggers([](Triggers& t) { t.keepAlive = KeepAlive::always(); })},
        {"keep alive (crashed), every 1m", triggers([](Triggers& t) {
             t.keepAlive.mode = KeepAliveMode::crashed;
             t.interval = 60;
         })},
        {"manual", Triggers()},
        {"manual", triggers([](Triggers& t) { t.watchPaths = {"/tmp/x"}; })},
        {"at start only", triggers([](Triggers& t) { t.atStart = true; })},
        {"while its keep-alive conditions hold",
         triggers([](Triggers& t) { t.keepAlive.pathState["/tmp/flag"] = true; })},
        {"while its keep-alive conditions hold",
         triggers([](Triggers& t) { t.keepAlive.otherJobEnabled["com.example.other"] = false; })},
        {"at start, and while its keep-alive conditions hold", triggers([](Triggers& t) {
             t.atStart = true;
             t.keepAlive.pathState["/tmp/flag"] = false;
         })},
        {"keep alive (onFailure)", triggers([](Triggers& t) {
             t.keepAlive.mode = KeepAliveMode::onFailure;
             t.keepAlive.pathState["/tmp/flag"] = true;
         })},
        {"hourly at :05", triggers([](Triggers& t) {
             t.atStart = true;
             t.calendar = {CalendarEntry(5, std::nullopt, std::nullopt, std::nullopt, std::nullopt)};
         })},
        {"every 0s", triggers([](Triggers& t) { t.interval = 0; })},
        {"3 calendar entries", triggers([](Triggers& t) { t.calendar.resize(3); })},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScheduleSummary::describe(c.triggers), c.expected);
    }
    EXPECT_EQ(ScheduleSummary::describe(std::nullopt, std::nullopt, "onFailure", true),
              "keep alive (onFailure)");
}

TEST(ScheduleSummaryTest, ProgramText) {
    EXPECT_EQ(ScheduleSummary::program({"/bin/echo", "hi"}), "/bin/echo (1 arg)");
    EXPECT_EQ(ScheduleSummary::program({"/usr/bin/rsync", "-a", "x", "y"}), "/usr/bin/rsync (3 args)");
    EXPECT_EQ(ScheduleSummary::program({""}), "");
    EXPECT_EQ(ScheduleSummary::program({}), "-");
}

}  // namespace
}  // namespace marnow
