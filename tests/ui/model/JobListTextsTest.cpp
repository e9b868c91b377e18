#include "MarnowUI/model/JobListTexts.hpp"

#include <gtest/gtest.h>

#include "MarnowUI/model/JobListLayout.hpp"
#include "MarnowUI/model/JobRowState.hpp"

namespace marnow::ui {
namespace {

std::vector<DetectedPlistItem> items(int n) {
    std::vector<DetectedPlistItem> list;
    for (int i = 0; i < n; ++i) {
        list.push_back({"label" + std::to_string(i), "/p/" + std::to_string(i) + ".plist", 100 - i, false});
    }
    return list;
}

TEST(JobListTexts, DetectedPlistMessages) {
    EXPECT_EQ(JobListTexts::detectedPlistsMessage(items(1)),
              "External launchd plist detected: label0 (/p/0.plist) \u2014 left untouched");
    EXPECT_EQ(JobListTexts::detectedPlistsMessage(items(3)),
              "3 external launchd plists detected (label0, label1, label2) \u2014 left untouched");
    EXPECT_EQ(JobListTexts::detectedPlistsMessage(items(5)),
              "5 external launchd plists detected (label0, label1, label2 +2 more) \u2014 left untouched");

    std::vector<DetectedPlistItem> longOnes = items(2);
    longOnes[0].label = std::string(61, 'l');
    EXPECT_EQ(JobListTexts::detectedPlistsMessage(longOnes), "2 external launchd plists detected (" +
                                                                 std::string(59, 'l') +
                                                                 "\u2026, label1) \u2014 left untouched");
    std::vector<DetectedPlistItem> one = items(1);
    one[0].plist = "/" + std::string(130, 'p');
    one[0].label = "a\nb";
    EXPECT_EQ(JobListTexts::detectedPlistsMessage(one), "External launchd plist detected: a\\nb (/" +
                                                            std::string(118, 'p') +
                                                            "\u2026) \u2014 left untouched");
}

TEST(JobListTexts, FixedTextsAndTheSummary) {
    // No setting of this system is named: what the probe found, and what to
    // look at.
    EXPECT_EQ(
        JobListTexts::fullDiskAccessMessage(),
        "Marnow cannot read protected folders such as ~/Library/Mail, so jobs that read them fail: check "
        "those folders' owner and permissions");
    EXPECT_EQ(
        JobListTexts::approvalBannerText(),
        "Approval needed: no scheduled job runs until Marnow's background service is turned on. Switching it "
        "off stops every job.");
    EXPECT_EQ(JobListTexts::summary(1, 1, 0), "1 job: 1 enabled, 0 running");
    EXPECT_EQ(JobListTexts::summary(12, 9, 2), "12 jobs: 9 enabled, 2 running");
    EXPECT_EQ(JobListTexts::summary(0, 0, 0), "0 jobs: 0 enabled, 0 running");
    // The rows that wait are among the rows counted.
    EXPECT_EQ(JobListTexts::summary(3, 2, 0, 1),
              "3 jobs: 2 enabled, 0 running; 1 of them waits for approval");
    EXPECT_EQ(JobListTexts::summary(2, 0, 0, 2), "2 jobs: 0 enabled, 0 running; 2 of them wait for approval");
    // Where the command line names marnowd, so does the window.
    EXPECT_EQ(JobListTexts::daemonNotReachable, "Scheduler not reachable: start it with marnowd");
    EXPECT_NE(
        std::string(JobListTexts::daemonNotReachableDetail).find("nohup marnowd >>~/marnowd.log 2>&1 &"),
        std::string::npos);
}

TEST(JobListTexts, TheApprovedVersionOffAndAJobThatStaysOff) {
    EXPECT_EQ(
        JobListTexts::setAsideMessage("a.b", "/s/jobs/.trash/a.b.1700000000.json"),
        "the waiting change of a.b was moved to /s/jobs/.trash/a.b.1700000000.json; the approved version "
        "is now off");
    EXPECT_EQ(JobListTexts::setAsideMessage("a\nb", "/t/<b>x"),
              "the waiting change of a\\nb was moved to /t/<b>x; the approved version is now off");
    EXPECT_EQ(
        JobListTexts::staysOffMessage("a.b: approved, the daemon reloaded the job", "a.b"),
        "a.b: approved, the daemon reloaded the job; it is off, and stays off until you turn it on: Turn On, "
        "or marnowctl enable a.b");
}

TEST(JobListTexts, OutcomeLines) {
    struct Case {
        ReloadOutcome outcome;
        std::string text;
    };
    const std::vector<Case> cases = {
        {ReloadOutcome::reloaded, "j: saved, the daemon reloaded the job"},
        {ReloadOutcome::daemonUnreachable,
         "j: saved; the daemon is not running and applies it when it starts"},
        {ReloadOutcome::rateLimited, "j: saved; the daemon's file watcher picks it up within a few seconds"},
        {ReloadOutcome::failed, "j: saved; the daemon could not reload, its file watcher should pick it up"},
        {ReloadOutcome::settingsKept, "j: saved, the daemon reloaded the job"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JobListTexts::editedMessage("j", c.outcome, false), c.text);
        EXPECT_EQ(JobListTexts::editedMessage("j", c.outcome, true),
                  "j: saved; waiting for your approval (marnowctl approve j); the daemon keeps the approved "
                  "version until then");
    }
    EXPECT_EQ(JobListTexts::failureMessage("j", std::string(500, 'm')).size(), 399u + 3u);
    EXPECT_EQ(JobListTexts::errorMessage("j", std::string(500, 'm')).size(), 299u + 3u);
}

TEST(JobListTexts, OpenFailureAlerts) {
    EXPECT_EQ(JobListTexts::openFailure(JobListTexts::Sheet::schedule, "L", "m"),
              (JobListTexts::Alert{"Cannot edit the schedule", "L: m"}));
    EXPECT_EQ(JobListTexts::openFailure(JobListTexts::Sheet::script, "L", "m").title,
              "Cannot open the script");
    EXPECT_EQ(JobListTexts::openFailure(JobListTexts::Sheet::log, "L", "m").title, "Cannot open the log");
    const std::string cut =
        JobListTexts::openFailure(JobListTexts::Sheet::log, "L", std::string(400, 'm')).message;
    EXPECT_EQ(cut, "L: " + std::string(296, 'm') + "\u2026");
}

TEST(JobListLayout, ColumnsAndWidths) {
    std::vector<std::string> names;
    for (JobColumn column : JobListLayout::columns) {
        names.emplace_back(rawValue(column));
        EXPECT_EQ(jobColumn(rawValue(column)), column);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"name", "note", "frequency", "continuously", "off", "nextRun",
                                               "status"}));
    EXPECT_EQ(JobListLayout::width(JobColumn::note), std::nullopt);
    EXPECT_EQ(JobListLayout::width(JobColumn::name), 172);
    EXPECT_EQ(JobListLayout::width(JobColumn::frequency), 218);
    EXPECT_EQ(JobListLayout::width(JobColumn::continuously), 104);
    EXPECT_EQ(JobListLayout::width(JobColumn::off), 46);
    EXPECT_EQ(JobListLayout::width(JobColumn::nextRun), 76);
    EXPECT_EQ(JobListLayout::width(JobColumn::status), 96);
    // "What it does" is readable at the window's default and smallest width
    // (it was 14 pixels there, every note cut to "…").
    EXPECT_EQ(JobListLayout::noteAtDefaultWidth(), 230);
    EXPECT_GE(JobListLayout::noteAtDefaultWidth(), 220);
    EXPECT_EQ(jobColumn("next run"), std::nullopt);
    EXPECT_EQ(jobColumn("Name"), std::nullopt);
    EXPECT_NE((ColumnFrame{"a", JobColumn::name, 0, 0, 10, 20}),
              (ColumnFrame{"a", JobColumn::name, 0, 0, 10, 21}));
}

TEST(JobRowTexts, NotesRecommendationsAndThePendingQuestion) {
    const auto note = [](std::string mode, std::optional<std::int64_t> interval,
                         std::optional<std::string> calendar) {
        return JobNote{std::nullopt, "Does it", std::move(mode), interval, std::move(calendar), "Because"};
    };
    struct Case {
        JobNote note;
        std::string line;
    };
    const std::vector<Case> cases = {
        {note("continuous", std::nullopt, std::nullopt), "Does it Runs constantly."},
        {note("interval", 5400, std::nullopt), "Does it Best every 1h30m."},
        {note("interval", std::nullopt, std::nullopt), "Does it Best at an interval."},
        {note("calendar", std::nullopt, "at 02:00"), "Does it Best at 02:00."},
        {note("calendar", std::nullopt, std::nullopt), "Does it Best at set times."},
        {note("manual", std::nullopt, std::nullopt), "Does it Run by hand."},
        {note("weekly", std::nullopt, std::nullopt), "Does it ."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JobRowTexts::line(c.note), c.line);
        EXPECT_EQ(JobRowTexts::detail(c.note), c.line + " Because");
    }
    EXPECT_EQ(
        JobRowTexts::pendingMessage("a", "at 02:00", std::string("every 1h"), {"the calendar times", "x"}),
        "Change a from at 02:00 to every 1h? This drops the calendar times and x.");
    EXPECT_EQ(JobRowTexts::pendingMessage("a", "b", std::nullopt, {"c"}),
              "Change a from b to the new schedule? This drops c.");
    JobRow row;
    row.label = "a";
    row.stepIndex = 3;
    row.frequencyText = "every 10m";
    row.revision = 2;
    EXPECT_EQ(row.frequencyIdentity(), "a#3#every 10m#2");
}

// After an editor sheet saved and closed, the list's line says what was
// saved, with what the editor said of it.
TEST(JobListTexts, TheLineAfterASheetSaved) {
    struct Case {
        const char* what;
        std::string editorLine;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"schedule", "a.b: saved, the daemon reloaded the job",
         "a.b: schedule saved, the daemon reloaded the job"},
        {"schedule",
         "a.b: saved; waiting for your approval (marnowctl approve a.b); the daemon keeps the approved "
         "version "
         "until then",
         "a.b: schedule saved; waiting for your approval (marnowctl approve a.b); the daemon keeps the "
         "approved "
         "version until then"},
        {"script", "Saved; syntax OK (bash -n)", "a.b: script saved; syntax OK (bash -n)"},
        {"script", "", "a.b: script saved"},
        {"script", "Opened in Mousepad.", "a.b: script saved: Opened in Mousepad."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JobListTexts::sheetSavedMessage("a.b", c.what, c.editorLine), c.line) << c.editorLine;
    }
}

}  // namespace
}  // namespace marnow::ui
