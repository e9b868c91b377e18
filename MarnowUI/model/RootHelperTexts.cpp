#include "MarnowUI/model/RootHelperTexts.hpp"

#include <cctype>

#include "MarnowUI/model/DisplayText.hpp"
#include "core/Product.hpp"

namespace marnow::ui {
namespace {}  // namespace

std::string RootHelperTexts::displayed(std::string_view text) {
    return DisplayText::plain(text, maxLength);
}

std::string RootHelperTexts::statusText(HelperStatus status, bool reachable, bool refused,
                                        const std::optional<std::string>& silence) {
    if (refused) {
        return std::string(status == HelperStatus::enabled ? "Registered, but the helper" : "The helper") +
               " does not accept this copy of " + std::string(Product::displayName) +
               "; quit and start it again";
    }
    switch (status) {
        case HelperStatus::notRegistered:
            return "Not registered: root jobs cannot run";
        case HelperStatus::enabled:
            if (reachable) {
                return "Registered and answering";
            }
            return silence ? "Registered, but it does not answer: " + *silence
                           : std::string("Registered, but it does not answer yet");
        case HelperStatus::requiresApproval:
            return "Turned off: an administrator disabled the helper's background service";
        case HelperStatus::notFound:
            return "The helper of this build cannot be set up as a background service";
        case HelperStatus::unknown:
            break;
    }
    return "Unknown status";
}

std::string RootHelperTexts::registerTitle(HelperStatus status) {
    if (status == HelperStatus::enabled) {
        return "Registered";
    }
    if (status == HelperStatus::requiresApproval) {
        return "Show how to turn it on";
    }
    return "Register the helper";
}

std::string RootHelperTexts::registrationMessage(const HelperRegistrationOutcome& outcome) {
    if (const std::string* why = outcome.failure()) {
        // The system's service folder is root's: the app, run by its user,
        // cannot write the unit (EACCES or EPERM from the registration).
        const auto endsWith = [why](std::string_view tail) {
            return why->size() >= tail.size() &&
                   why->compare(why->size() - tail.size(), tail.size(), tail) == 0;
        };
        if (endsWith("[posix 13]") || endsWith("[posix 1]")) {
            return displayed(
                "Not registered: registering the helper needs root; run 'sudo marnowctl helper "
                "register' in a terminal (" +
                *why + ")");
        }
        return displayed("Not registered: " + *why);
    }
    if (outcome == HelperRegistrationOutcome::registered()) {
        return "The helper is registered.";
    }
    if (outcome == HelperRegistrationOutcome::alreadyEnabled()) {
        return "The helper is already registered.";
    }
    return "The helper's background service is turned off; an administrator turns it on with: sudo systemctl "
           "enable --now " +
           std::string(Product::helperLabel) + ".service";
}

std::string RootHelperTexts::provisioningMessage(const RootProvisionError& error) {
    if (error.kind == RootProvisionError::Kind::cancelled) {
        return "Administrator authorization was cancelled.";
    }
    return displayed(error.text);
}

std::string RootHelperTexts::helperRefusal(std::string_view prefix, std::string_view message) {
    // The helper's own refusals of a decision begin "not approved: " or
    // "not revoked: ".
    const std::string lead = std::string(prefix) + ": ";
    if (message.size() >= lead.size()) {
        bool same = true;
        for (std::size_t i = 0; i < lead.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(message[i])) ==
                   std::tolower(static_cast<unsigned char>(lead[i]));
        }
        if (same) {
            message.remove_prefix(lead.size());
        }
    }
    return displayed(lead + std::string(message));
}

std::string RootHelperTexts::notAccepted(std::string_view prefix) {
    return std::string(prefix) + ": the helper does not accept this copy of " +
           std::string(Product::displayName) + "; quit and start it again";
}

std::string RootHelperTexts::noNonce(std::string_view prefix) {
    return std::string(prefix) + ": the helper did not answer with a nonce.";
}

std::string RootHelperTexts::authorizationRefused(std::string_view prefix,
                                                  const AdminAuthorizationAnswer& answer) {
    switch (answer.kind) {
        case AdminAuthorizationAnswer::Kind::denied:
            return std::string(prefix) + ": the administrator name and password were not accepted.";
        case AdminAuthorizationAnswer::Kind::unavailable:
            if (answer.authorityBusy) {
                return std::string(prefix) + ": " + std::string(AdminAuthorizationAnswer::busyText) + ".";
            }
            return std::string(prefix) +
                   ": the administrator authorization could not be checked (the helper's authority did not "
                   "answer).";
        case AdminAuthorizationAnswer::Kind::granted:
        case AdminAuthorizationAnswer::Kind::cancelled:
            break;
    }
    return std::string(prefix) + ": the administrator authorization was cancelled.";
}

std::string RootHelperTexts::logPathRefused(std::string_view problem) {
    return displayed(std::string(approvalPrefix) + ": log path refused: " + std::string(problem));
}

std::string RootHelperTexts::approvalResult(const std::optional<JSONValue>& result) {
    if (result && result->ifObject() != nullptr) {
        const JSONValue* launchable = result->find("launchable");
        const JSONValue* problem = result->find("launchProblem");
        if (launchable != nullptr && launchable->ifBool() != nullptr && !*launchable->ifBool() &&
            problem != nullptr && problem->isString()) {
            return displayed("Approved, but it cannot start yet: " + problem->asString() +
                             " must belong to root and not be writable by anyone else.");
        }
    }
    return std::string(approved);
}

std::string RootHelperTexts::approvalReason(std::string_view label) {
    return std::string(Product::displayName) + " wants to allow " + std::string(label) + " to run as root.";
}

std::string RootHelperTexts::revocationReason(std::string_view label) {
    return std::string(Product::displayName) + " wants to stop allowing " +
           DisplayText::plain(label, maxLabelLength) + " to run as root.";
}

}  // namespace marnow::ui
