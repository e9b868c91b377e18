#include "MarnowUI/model/JobEditTexts.hpp"

#include "MarnowUI/model/DisplayText.hpp"

namespace marnow::ui {

std::string_view reloadOutcomeText(ReloadOutcome outcome) noexcept {
    switch (outcome) {
        case ReloadOutcome::reloaded:
        case ReloadOutcome::settingsKept:
            return "saved, the daemon reloaded the job";
        case ReloadOutcome::daemonUnreachable:
            return "saved; the daemon is not running and applies it when it starts";
        case ReloadOutcome::rateLimited:
            return "saved; the daemon's file watcher picks it up within a few seconds";
        case ReloadOutcome::failed:
            return "saved; the daemon could not reload, its file watcher should pick it up";
    }
    return "saved";
}

std::string_view reloadOutcomeName(ReloadOutcome outcome) noexcept {
    switch (outcome) {
        case ReloadOutcome::reloaded:
            return "reloaded";
        case ReloadOutcome::daemonUnreachable:
            return "daemonUnreachable";
        case ReloadOutcome::rateLimited:
            return "rateLimited";
        case ReloadOutcome::failed:
            return "failed";
        case ReloadOutcome::settingsKept:
            return "settingsKept";
    }
    return "failed";
}

std::string jobStoreErrorDisplayText(const JobStoreError& error) {
    std::string text;
    switch (error.kind()) {
        case JobStoreError::Kind::notFound:
            text = "no job file for " + error.text();
            break;
        case JobStoreError::Kind::exists:
            text = error.text() + " already exists";
            break;
        case JobStoreError::Kind::invalid: {
            text = "invalid job: ";
            bool first = true;
            for (const std::string& line : error.lines()) {
                if (!first) {
                    text += "; ";
                }
                text += line;
                first = false;
            }
            break;
        }
        case JobStoreError::Kind::io:
        case JobStoreError::Kind::unapproved:
            text = error.text();
            break;
        case JobStoreError::Kind::conflict:
            text = error.text() + "; try again";
            break;
    }
    return DisplayText::plain(text, 400);
}

JobEditFailure jobEditFailure(const JobStoreError& error) {
    return JobEditFailure{jobStoreErrorDisplayText(error), error.kind() == JobStoreError::Kind::conflict};
}

}  // namespace marnow::ui
