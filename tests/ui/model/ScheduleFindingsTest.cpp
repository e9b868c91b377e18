#include "MarnowUI/model/ScheduleFindings.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/job/JobDefinition.hpp"

namespace marnow::ui {
namespace {

using Issue = ScheduleEditorModel::Issue;
using Texts = std::vector<std::optional<std::string>>;
using Severity = ValidationIssue::Severity;

ScheduleEditorModel formOf(const std::string& triggers) {
    return ScheduleEditorModel(
        JobDefinition::decode(R"({"label":"com.example.f","argv":["/bin/true"],"triggers":)" + triggers + "}")
            .triggers);
}

ScheduleEditorModel::Condition condition(const std::string& subject) {
    return {ScheduleEditorModel::ID::fresh(), subject, true};
}

Issue finding(const std::string& code, const std::string& path) {
    return {Severity::error, code, path, "own message"};
}

// Each case's findings come from the form's own check unless given.
struct Case {
    std::string name;
    std::function<ScheduleEditorModel()> form;
    Texts texts;
    std::optional<std::vector<Issue>> findings = std::nullopt;
};

TEST(ScheduleFindingsTest, TextsOfTheFindings) {
    const std::string hundred(100, 'r');
    const std::vector<Case> cases = {
        {"no findings", [] { return formOf(R"({"interval":60})"); }, {}},
        {"an unknown code has no text",
         [] { return formOf(R"({"interval":60})"); },
         {std::nullopt},
         std::vector<Issue>{finding("logPathNotAbsolute", "stdout")}},
        {"interval not positive",
         [] { return formOf(R"({"interval":0})"); },
         {"Run every needs a length greater than 0."}},
        {"nothing starts the job",
         [] { return formOf("{}"); },
         {"Nothing starts this job. Turn on When the scheduler starts or By hand, or add an interval, a "
          "calendar "
          "time, a keep-alive mode or a watch path."}},
        {"interval with at-start, 3600 s",
         [] { return formOf(R"({"interval":3600,"atStart":true})"); },
         {"Runs both when the scheduler starts and every hour; the start-up run is usually redundant."}},
        {"interval with at-start, 7200 s",
         [] { return formOf(R"({"interval":7200,"atStart":true})"); },
         {"Runs both when the scheduler starts and every 2 hours; the start-up run is usually redundant."}},
        {"interval with at-start, 90 s",
         [] { return formOf(R"({"interval":90,"atStart":true})"); },
         {"Runs both when the scheduler starts and every 90 seconds; the start-up run is usually "
          "redundant."}},
        {"interval with at-start, no interval",
         [] { return formOf(R"({"atStart":true})"); },
         {"Runs both when the scheduler starts and on an interval; the start-up run is usually redundant."},
         std::vector<Issue>{finding("intervalWithAtStart", "triggers")}},
        {"an empty third watch path",
         [] { return formOf(R"({"watchPaths":["/a","/b",""]})"); },
         {"Watch path 3 is empty; it must start with /."}},
        {"a relative third watch path",
         [] { return formOf(R"({"watchPaths":["/a","/b","tmp/x"]})"); },
         {"Watch path 3 is not a full path; it must start with /."}},
        {"a watch path beyond the list",
         [] { return formOf(R"({"watchPaths":["/a","/b"]})"); },
         {"Watch path 3 is not a full path; it must start with /."},
         std::vector<Issue>{finding("watchPathInvalid", "triggers.watchPaths[2]")}},
        {"a watch path finding without a row",
         [] { return formOf(R"({"watchPaths":[""]})"); },
         {"A watch path must be a full path starting with /.",
          "A watch path must be a full path starting with /."},
         std::vector<Issue>{finding("watchPathInvalid", "triggers.watchPaths"),
                            finding("watchPathInvalid", "triggers.watchPaths[x]")}},
        {"a weekday out of range",
         [] { return formOf(R"({"calendar":[{"weekday":9,"minute":0}]})"); },
         {"Calendar row 1: the day of the week 9 is outside the allowed range (0 to 7, where 0 and 7 are "
          "Sunday)."}},
        {"an empty minute out of range",
         [] { return formOf(R"({"calendar":[{"hour":3}]})"); },
         {"Calendar row 1: the minute is outside the allowed range (0 to 59)."},
         std::vector<Issue>{finding("calendarOutOfRange", "triggers.calendar[0].minute")}},
        {"every calendar field",
         [] { return formOf(R"({"calendar":[{"minute":0},{"minute":60,"hour":24,"day":0,"month":13}]})"); },
         {"Calendar row 2: the minute 60 is outside the allowed range (0 to 59).",
          "Calendar row 2: the hour 24 is outside the allowed range (0 to 23).",
          "Calendar row 2: the day of the month 0 is outside the allowed range (1 to 31).",
          "Calendar row 2: the month 13 is outside the allowed range (1 to 12)."}},
        {"range findings the model cannot place",
         [] { return formOf(R"({"calendar":[{"minute":0}]})"); },
         {std::nullopt, std::nullopt, std::nullopt},
         std::vector<Issue>{finding("calendarOutOfRange", "triggers.calendar[0]"),
                            finding("calendarOutOfRange", "triggers.calendar[1].minute"),
                            finding("calendarOutOfRange", "triggers.calendar[99999999999999999999].minute")}},
        {"an empty calendar row",
         [] { return formOf(R"({"calendar":[{"minute":1},{}]})"); },
         {"Calendar row 2 has no time, day or month set, so it runs every minute."}},
        {"an empty row without a row number",
         [] { return formOf(R"({"manual":true})"); },
         {std::nullopt},
         std::vector<Issue>{finding("calendarEntryEmpty", "triggers.calendar")}},
        {"a date that never comes",
         [] { return formOf(R"({"calendar":[{"day":31,"month":2,"minute":0,"hour":9}]})"); },
         {"Calendar row 1 asks for day 31 of February, which never exists, so it will not run."}},
        {"an unreachable date on a row without a day",
         [] { return formOf(R"({"calendar":[{"month":2,"minute":0}]})"); },
         {std::nullopt, std::nullopt},
         std::vector<Issue>{finding("calendarDateUnreachable", "triggers.calendar[0]"),
                            finding("calendarDateUnreachable", "triggers.calendar[3]")}},
        {"relative path conditions in ascending order",
         [] { return formOf(R"({"keepAlive":{"pathState":{"b":true,"a":false,"/ok":true}}})"); },
         {"A keep-alive path condition must be a full path starting with / (\u2018a\u2019).",
          "A keep-alive path condition must be a full path starting with / (\u2018b\u2019)."}},
        {"a repeated relative subject is quoted once",
         [] {
             ScheduleEditorModel form = formOf(R"({"manual":true})");
             form.pathConditions = {condition("b"), condition("a"), condition("a")};
             return form;
         },
         {"A keep-alive path condition must be a full path starting with / (\u2018a\u2019).",
          "A keep-alive path condition must be a full path starting with / (\u2018b\u2019).",
          "The keep-alive path condition for \u2018a\u2019 is listed twice; keep one."}},
        {"more relative findings than subjects",
         [] { return formOf(R"({"keepAlive":{"pathState":{"a":true}}})"); },
         {"A keep-alive path condition must be a full path starting with / (\u2018a\u2019).",
          "A keep-alive path condition must be a full path starting with /."},
         std::vector<Issue>{finding("keepAlivePathNotAbsolute", "triggers.keepAlive.pathState"),
                            finding("keepAlivePathNotAbsolute", "triggers.keepAlive.pathState")}},
        {"duplicates of each list are numbered apart",
         [] {
             ScheduleEditorModel form = formOf(R"({"manual":true})");
             form.pathConditions = {condition("/x"), condition("/x")};
             form.jobConditions = {condition("j"), condition("j")};
             return form;
         },
         {"The keep-alive path condition for \u2018/x\u2019 is listed twice; keep one.",
          "The keep-alive job condition for \u2018j\u2019 is listed twice; keep one."}},
        {"a duplicate finding beyond the repeats",
         [] { return formOf(R"({"manual":true})"); },
         {"The keep-alive job condition is listed twice; keep one."},
         std::vector<Issue>{finding("duplicateCondition", "triggers.keepAlive.otherJobEnabled")}},
        {"a job condition without a label",
         [] {
             ScheduleEditorModel form = formOf(R"({"manual":true})");
             form.jobConditions = {condition("")};
             return form;
         },
         {"A keep-alive job condition has no job label."}},
        {"a long subject is cut at 80",
         [hundred] {
             ScheduleEditorModel form = formOf(R"({"manual":true})");
             form.jobConditions = {condition(hundred), condition(hundred)};
             return form;
         },
         {"The keep-alive job condition for \u2018" + std::string(79, 'r') +
          "\u2026\u2019 is listed twice; keep one."}},
        {"a subject with a control character is escaped",
         [] {
             ScheduleEditorModel form = formOf(R"({"manual":true})");
             form.pathConditions = {condition("a\tb")};
             return form;
         },
         {"A keep-alive path condition must be a full path starting with / (\u2018a\\tb\u2019)."}},
    };
    for (const Case& c : cases) {
        const ScheduleEditorModel form = c.form();
        const std::vector<Issue> findings = c.findings.value_or(form.validate());
        EXPECT_EQ(scheduleFindingTexts(findings, form), c.texts) << c.name;
    }
}

TEST(ScheduleFindingsTest, Helpers) {
    EXPECT_EQ(intervalPhrase(std::nullopt), "on an interval");
    EXPECT_EQ(intervalPhrase(0), "on an interval");
    EXPECT_EQ(intervalPhrase(1), "every second");
    EXPECT_EQ(intervalPhrase(300), "every 5 minutes");
    EXPECT_EQ(intervalPhrase(86400), "every day");
    EXPECT_EQ(intervalPhrase(3 * 86400), "every 3 days");
    EXPECT_EQ(monthName(1), "January");
    EXPECT_EQ(monthName(12), "December");
    EXPECT_EQ(monthName(13), "month 13");
    EXPECT_EQ(monthName(0), "month 0");
    using Strings = std::vector<std::string>;
    EXPECT_EQ(repeatedSubjects({"a", "a", "b", "a"}), (Strings{"a", "a"}));
    EXPECT_EQ(repeatedSubjects({"a", "b"}), Strings{});
    EXPECT_EQ(repeatedSubjects({}), Strings{});
}

}  // namespace
}  // namespace marnow::ui
