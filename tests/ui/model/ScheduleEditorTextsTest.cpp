#include "MarnowUI/model/ScheduleEditorTexts.hpp"

#include <gtest/gtest.h>

namespace marnow::ui {
namespace {

using ModeChange = ScheduleEditorModel::ModeChange;

TEST(ScheduleEditorTextsTest, SavedMessages) {
    const std::vector<std::pair<ReloadOutcome, std::string>> phrases = {
        {ReloadOutcome::reloaded, "a.b: saved, the daemon reloaded the job"},
        {ReloadOutcome::settingsKept, "a.b: saved, the daemon reloaded the job"},
        {ReloadOutcome::daemonUnreachable,
         "a.b: saved; the daemon is not running and applies it when it starts"},
        {ReloadOutcome::rateLimited,
         "a.b: saved; the daemon's file watcher picks it up within a few seconds"},
        {ReloadOutcome::failed,
         "a.b: saved; the daemon could not reload, its file watcher should pick it up"},
    };
    for (const auto& [outcome, text] : phrases) {
        EXPECT_EQ(ScheduleEditorTexts::savedMessage("a.b", outcome, false), text)
            << reloadOutcomeName(outcome);
        // A changed job waits for approval, whatever the daemon answered.
        EXPECT_EQ(
            ScheduleEditorTexts::savedMessage("a.b", outcome, true),
            "a.b: saved; waiting for your approval (marnowctl approve a.b); the daemon keeps the approved "
            "version until then");
    }
    // Cut at 300.
    const std::string label(400, 'l');
    const std::string cut = ScheduleEditorTexts::savedMessage(label, ReloadOutcome::reloaded, true);
    EXPECT_EQ(cut, std::string(299, 'l') + "\u2026");
}

TEST(ScheduleEditorTextsTest, QuestionConflictAndFailures) {
    EXPECT_EQ(ScheduleEditorTexts::modeChangeQuestion("a.b", ModeChange::calendar, {"x", "y", "z"}),
              "Switch a.b to calendar times? This drops x and y and z.");
    EXPECT_EQ(ScheduleEditorTexts::modeChangeQuestion("a.b", ModeChange::interval, {"x"}),
              "Switch a.b to an interval? This drops x.");
    const std::string label(500, 'l');
    EXPECT_EQ(ScheduleEditorTexts::modeChangeQuestion(label, ModeChange::continuous, {"x"}),
              "Switch " + std::string(392, 'l') + "\u2026");
    EXPECT_EQ(ScheduleEditorTexts::conflictText(label), std::string(399, 'l') + "\u2026");
    EXPECT_EQ(ScheduleEditorTexts::failureMessage("a.b", "no job file for a.b"), "a.b: no job file for a.b");
    EXPECT_EQ(ScheduleEditorTexts::failureMessage(label, "x"), std::string(399, 'l') + "\u2026");
    EXPECT_EQ(ScheduleEditorTexts::errorMessage("a.b", "disk\nfull"), "a.b: disk\\nfull");
    EXPECT_EQ(ScheduleEditorTexts::errorMessage(label, "x"), std::string(299, 'l') + "\u2026");
    EXPECT_EQ(ScheduleEditorTexts::modeFromKey("calendar"), ModeChange::calendar);
    EXPECT_EQ(ScheduleEditorTexts::modeFromKey("Calendar"), std::nullopt);
}

}  // namespace
}  // namespace marnow::ui
