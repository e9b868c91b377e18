#include "MarnowUI/model/JobListTexts.hpp"

#include "MarnowUI/model/DisplayText.hpp"
#include "MarnowUI/model/ScheduleEditorTexts.hpp"
#include "core/Product.hpp"

namespace marnow::ui {

std::string JobListTexts::detectedPlistsMessage(const std::vector<DetectedPlistItem>& items) {
    if (items.empty()) {
        return "";
    }
    if (items.size() == 1) {
        return "External launchd plist detected: " + DisplayText::plain(items.front().label, 80) + " (" +
               DisplayText::plain(items.front().plist, 120) + ") \u2014 left untouched";
    }
    std::string labels;
    for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
        labels += (i == 0 ? "" : ", ") + DisplayText::plain(items[i].label, 60);
    }
    if (items.size() >= 4) {
        labels += " +" + std::to_string(items.size() - 3) + " more";
    }
    return std::to_string(items.size()) + " external launchd plists detected (" + labels +
           ") \u2014 left untouched";
}

const std::string& JobListTexts::fullDiskAccessMessage() {
    static const std::string text =
        std::string(Product::displayName) +
        " cannot read protected folders such as ~/Library/Mail, so jobs that read "
        "them fail: check those folders' owner and permissions";
    return text;
}

const std::string& JobListTexts::approvalBannerText() {
    static const std::string text = "Approval needed: no scheduled job runs until " +
                                    std::string(Product::displayName) +
                                    "'s background service is turned on. Switching it off stops every job.";
    return text;
}

std::string JobListTexts::summary(std::int64_t jobs, std::int64_t enabled, std::int64_t running,
                                  std::int64_t waitingFiles) {
    std::string text = std::to_string(jobs) + (jobs == 1 ? " job: " : " jobs: ") + std::to_string(enabled) +
                       " enabled, " + std::to_string(running) + " running";
    if (waitingFiles == 1) {
        text += "; 1 of them waits for approval";
    } else if (waitingFiles > 1) {
        text += "; " + std::to_string(waitingFiles) + " of them wait for approval";
    }
    return text;
}

std::string JobListTexts::editedMessage(std::string_view label, ReloadOutcome outcome, bool awaitsApproval) {
    return ScheduleEditorTexts::savedMessage(label, outcome, awaitsApproval);
}

std::string JobListTexts::failureMessage(std::string_view label, std::string_view failure) {
    return DisplayText::plain(std::string(label) + ": " + std::string(failure), 400);
}

std::string JobListTexts::errorMessage(std::string_view label, std::string_view description) {
    return DisplayText::plain(std::string(label) + ": " + std::string(description), 300);
}

std::string JobListTexts::setAsideMessage(std::string_view label, std::string_view path) {
    return DisplayText::plain("the waiting change of " + std::string(label) + " was moved to " +
                                  std::string(path) + "; the approved version is now off",
                              400);
}

std::string JobListTexts::staysOffMessage(std::string_view line, std::string_view label) {
    return DisplayText::plain(std::string(line) +
                                  "; it is off, and stays off until you turn it on: Turn On, or marnowctl "
                                  "enable " +
                                  std::string(label),
                              400);
}

std::string JobListTexts::sheetSavedMessage(std::string_view label, std::string_view what,
                                            std::string_view editorLine) {
    std::string rest(editorLine);
    const std::string prefix = std::string(label) + ": ";
    if (rest.rfind(prefix, 0) == 0) {
        rest.erase(0, prefix.size());
    }
    std::string line = std::string(label) + ": " + std::string(what) + " saved";
    if (rest.rfind("saved", 0) == 0 || rest.rfind("Saved", 0) == 0) {
        line += rest.substr(5);
    } else if (!rest.empty()) {
        line += ": " + rest;
    }
    return DisplayText::plain(line, 400);
}

std::string JobListTexts::notAnsweringOpening(double seconds) {
    return "its job file does not answer (no reply within " +
           std::to_string(static_cast<long long>(seconds)) +
           " s: the disk or network mount that holds it may be down); nothing was opened";
}

JobListTexts::Alert JobListTexts::openFailure(Sheet sheet, std::string_view label, std::string_view message) {
    std::string title;
    switch (sheet) {
        case Sheet::schedule:
            title = "Cannot edit the schedule";
            break;
        case Sheet::script:
            title = "Cannot open the script";
            break;
        case Sheet::log:
            title = "Cannot open the log";
            break;
    }
    return {title, DisplayText::plain(std::string(label) + ": " + std::string(message), 300)};
}

}  // namespace marnow::ui
