/*
 * Builds the schedule editor's sentences by joining a job label to fixed or supplied wording and
 * passing the whole to DisplayText::plain, so one escape and one length limit cover label and
 * message together. The mode names and keys are fixed strings returned as views. modeFromKey
 * inverts modeKey by searching through it, and savedMessage chooses between the approval text and
 * the phrase for the reload outcome.
 */
#include "MarnowUI/model/ScheduleEditorTexts.hpp"

#include "MarnowUI/model/ApprovalText.hpp"
#include "MarnowUI/model/DisplayText.hpp"

namespace marnow::ui {

using ModeChange = ScheduleEditorModel::ModeChange;

std::string_view ScheduleEditorTexts::modeName(ModeChange change) noexcept {
    switch (change) {
        case ModeChange::interval:
            return "an interval";
        case ModeChange::continuous:
            return "continuous running";
        case ModeChange::calendar:
            return "calendar times";
    }
    // Reached only by a value outside the three enumerators, which then reads as an interval. The
    // switch has no default, so a compiler that warns about switches can point out a new
    // enumerator without a case.
    return "an interval";
}

std::string_view ScheduleEditorTexts::modeKey(ModeChange change) noexcept {
    switch (change) {
        case ModeChange::interval:
            return "interval";
        case ModeChange::continuous:
            return "continuous";
        case ModeChange::calendar:
            return "calendar";
    }
    return "interval";
}

std::optional<ModeChange> ScheduleEditorTexts::modeFromKey(std::string_view key) noexcept {
    // Compares against modeKey's own strings, so the two directions cannot drift apart. A new mode
    // must join this list as well, or its key gives none. The match is exact: "Calendar" gives
    // none.
    for (const ModeChange change : {ModeChange::interval, ModeChange::continuous, ModeChange::calendar}) {
        if (modeKey(change) == key) {
            return change;
        }
    }
    return std::nullopt;
}

std::string ScheduleEditorTexts::modeChangeQuestion(std::string_view label, ModeChange change,
                                                    const std::vector<std::string>& lost) {
    std::string text =
        "Switch " + std::string(label) + " to " + std::string(modeName(change)) + "? This drops ";
    // Each item after the first is preceded by " and ", so x, y, z reads "x and y and z". The
    // sentence needs at least one item to read whole.
    for (std::size_t i = 0; i < lost.size(); ++i) {
        text += (i == 0 ? "" : " and ") + lost[i];
    }
    return DisplayText::plain(text + ".", 400);
}

std::string_view ScheduleEditorTexts::reloadPhrase(ReloadOutcome outcome) noexcept {
    return reloadOutcomeText(outcome);
}

std::string ScheduleEditorTexts::savedMessage(std::string_view label, ReloadOutcome outcome,
                                              bool awaitsApproval) {
    const std::string who(label);
    // Tested first: outcome is looked at only when no approval is awaited.
    if (awaitsApproval) {
        return DisplayText::plain(awaitingApprovalText(who), 300);
    }
    return DisplayText::plain(who + ": " + std::string(reloadPhrase(outcome)), 300);
}

std::string ScheduleEditorTexts::conflictText(std::string_view label) {
    return DisplayText::plain(std::string(label) +
                                  ": the job file changed since you opened the editor; nothing was written. "
                                  "Reload to see the current file (your edits are discarded), or Cancel.",
                              400);
}

std::string ScheduleEditorTexts::failureMessage(std::string_view label, std::string_view failure) {
    return DisplayText::plain(std::string(label) + ": " + std::string(failure), 400);
}

std::string ScheduleEditorTexts::errorMessage(std::string_view label, std::string_view description) {
    return DisplayText::plain(std::string(label) + ": " + std::string(description), 300);
}

}  // namespace marnow::ui
