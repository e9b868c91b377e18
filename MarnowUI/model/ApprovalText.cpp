#include "MarnowUI/model/ApprovalText.hpp"

#include "MarnowUI/model/DisplayText.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/store/ApprovalReview.hpp"
#include "core/store/JobReview.hpp"
#include "core/text/SafeText.hpp"

namespace marnow::ui {

std::string awaitingApprovalText(std::string_view label) {
    const std::string name(label);
    return name + ": saved; waiting for your approval (marnowctl approve " + name +
           "); the daemon keeps the approved version until then";
}

ApprovalText::Review ApprovalText::review(std::string_view label, std::string_view bytes) {
    // Nothing is approved in the summary: the sheet asks about these bytes
    // whatever the ledger holds.
    const OnDisk file = summarizeJobFile(label, bytes, nullptr);
    ApprovalReview::Text text = ApprovalReview::reviewText(file);
    Review review;
    review.text = SafeText::escape(text.text, true);
    review.cut = std::move(text.cut);
    review.sha256 = file.sha256;
    try {
        review.staysOff = !JobDefinition::decode(bytes).enabled;
    } catch (const std::exception&) {
        review.staysOff = false;
    }
    if (!file.valid) {
        std::string problems;
        for (std::size_t i = 0; i < file.problems.size(); ++i) {
            problems += (i == 0 ? "" : "; ") + file.problems[i];
        }
        review.refusal =
            DisplayText::plain("this job file is not valid, so it cannot be approved: " + problems, 400);
    } else if (const ApprovalReview::Statement statement = ApprovalReview::statement(file);
               statement.refused) {
        review.refusal = DisplayText::plain(statement.text, 400);
    }
    return review;
}

std::string ApprovalText::shownLabel(std::string_view label) {
    return DisplayText::plain(label, 80);
}

std::string ApprovalText::title(Subject subject, std::string_view label) {
    switch (subject) {
        case Subject::edit:
            return "Approve your change to " + shownLabel(label);
        case Subject::onDisk:
            break;
    }
    return "Review and approve " + shownLabel(label);
}

std::string ApprovalText::intro(Subject subject, bool replacesApproved, bool staysOff) {
    std::string before;
    switch (subject) {
        case Subject::edit:
            if (staysOff) {
                return "A job runs only as you approved it. This is exactly what it will run after your "
                       "change: "
                       "approve it and it is saved; the job is off and stays off until you turn it on. "
                       "Cancel "
                       "keeps your edit unsaved.";
            }
            return "A job runs only as you approved it. This is exactly what it will run after your change: "
                   "approve it and it is saved and runs from now on. Cancel keeps your edit unsaved.";
        case Subject::onDisk:
            before = replacesApproved
                         ? "This job file changed and waits for your approval: the approved version "
                           "keeps running until you approve this change. "
                         : "This new job file does not run until you approve it. ";
            break;
    }
    if (staysOff) {
        return before +
               "This is exactly what it will run once it is on: the file has the job off, so it stays off "
               "after "
               "approval until you turn it on.";
    }
    return before + "This is exactly what it will run: approve it and it runs from now on.";
}

std::string ApprovalText::prompt(std::string_view user) {
    return DisplayText::plain("To confirm, enter the password of " + std::string(user) + ".", 200);
}

std::string ApprovalText::cutNote(const std::vector<std::string>& cut) {
    if (cut.empty()) {
        return {};
    }
    std::string parts;
    for (std::size_t i = 0; i < cut.size(); ++i) {
        parts += (i == 0 ? "" : ", ") + cut[i];
    }
    return DisplayText::plain(
        "Part of what you are approving was cut for display: " + parts + ". Approving approves all of it.",
        600);
}

std::string ApprovalText::approveButton(Subject subject) {
    return subject == Subject::edit ? "Save and Approve" : "Approve";
}

std::string ApprovalText::refusal(Subject subject, std::string_view why) {
    return DisplayText::plain(
        std::string(why) + (subject == Subject::edit ? "; nothing was written" : "; nothing was approved"),
        400);
}

std::string ApprovalText::cancelled(Subject subject) {
    return refusal(subject, "the approval was cancelled");
}

std::string ApprovalText::approvedMessage(std::string_view label, ReloadOutcome outcome) {
    std::string result;
    switch (outcome) {
        case ReloadOutcome::reloaded:
        case ReloadOutcome::settingsKept:
            result = "approved, the daemon reloaded the job";
            break;
        case ReloadOutcome::daemonUnreachable:
            result = "approved; the daemon is not running and runs it as approved when it starts";
            break;
        case ReloadOutcome::rateLimited:
            result = "approved; the daemon was busy and runs it after its next reload (marnowctl reload)";
            break;
        case ReloadOutcome::failed:
            result =
                "approved; the daemon could not reload and runs it after its next reload (marnowctl reload)";
            break;
    }
    return DisplayText::plain(std::string(label) + ": " + result, 300);
}

}  // namespace marnow::ui
