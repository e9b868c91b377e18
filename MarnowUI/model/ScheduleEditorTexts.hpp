// ScheduleEditorTexts: the schedule editor's status, question and preview
// texts. Each text built from the job label (or a failure's message) is
// escaped to one line and cut: 300 characters for save results and foreign
// errors, 400 for the mode-switch question, the conflict and the editor's
// own failures.
//
//   modeChangeQuestion("a", calendar, {"x", "y"})
//       "Switch a to calendar times? This drops x and y."
//   savedMessage("a", {reloaded, false})   "a: saved, the daemon reloaded the job"
//   savedMessage("a", {…, true})           "a: saved; waiting for your approval
//                                           (marnowctl approve a); the daemon keeps
//                                           the approved version until then"
//
// A changed job's bytes wait for the owner's approval (the job store carries
// an approval over only to an unchanged job), so a save that changed the job
// never says the daemon applied it, whatever the reload answered.
//
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MarnowUI/model/JobEditTexts.hpp"
#include "core/scheduling/ScheduleEditorModel.hpp"

namespace marnow::ui {

struct ScheduleEditorTexts {
    ScheduleEditorTexts() = delete;

    static constexpr std::string_view fixErrorsBeforeSaving =
        "Fix the errors before saving; nothing was written.";
    static constexpr std::string_view previewNeedsFixes = "Fix the errors to see the next run times.";
    static constexpr std::string_view previewNoTimes =
        "No run times: this schedule starts on events or by hand, not at set times.";

    // "an interval", "continuous running", "calendar times".
    static std::string_view modeName(ScheduleEditorModel::ModeChange change) noexcept;
    // "interval", "continuous", "calendar": how the views name the types.
    static std::string_view modeKey(ScheduleEditorModel::ModeChange change) noexcept;
    static std::optional<ScheduleEditorModel::ModeChange> modeFromKey(std::string_view key) noexcept;

    static std::string modeChangeQuestion(std::string_view label, ScheduleEditorModel::ModeChange change,
                                          const std::vector<std::string>& lost);

    // The phrase after "<label>: " for a reload outcome.
    static std::string_view reloadPhrase(ReloadOutcome outcome) noexcept;
    // The status line after a successful write.
    static std::string savedMessage(std::string_view label, ReloadOutcome outcome, bool awaitsApproval);
    static std::string conflictText(std::string_view label);
    // "<label>: " and a JobEditFailure's message (400).
    static std::string failureMessage(std::string_view label, std::string_view failure);
    // "<label>: " and an error's own description (300).
    static std::string errorMessage(std::string_view label, std::string_view description);
};

}  // namespace marnow::ui
