// The root jobs section's texts: the helper's status line and register
// button, the one-line outcome of each action, and the reasons shown in the
// administrator's password dialog.
//
// Display rule: a message that carries text from the helper, the
// provisioner or the service manager passes displayed() whole (escaped to
// one line, at most 300 characters: 299 and "…"); the session's own fixed
// texts stand as they are.
//
// Reasons: the approval names the root job's label as it stands; the
// revocation names it escaped and cut at 200 characters. Neither names the
// helper's nonce: no log and no peer shows it, so it would tell the
// administrator nothing (what the authorization is bound to is the nonce
// the request carries, not the dialog's words).
//
// The words are this system's: the helper runs as a background service of
// the service manager, registering it needs an administrator at a terminal,
// and the administrator's name and password are asked in Marnow's own
// dialog.
//
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "MarnowPlatform/helper/AdminAuthorization.hpp"
#include "MarnowPlatform/helper/RootHelperRegistration.hpp"
#include "core/helper/RootHelperProvisioningPlan.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow::ui {

struct RootHelperTexts {
    RootHelperTexts() = delete;

    static constexpr std::size_t maxLength = 300;
    static constexpr std::size_t maxLabelLength = 200;

    static std::string displayed(std::string_view text);

    // `refused`: the helper answered, but does not accept this process
    // (a copy of the app it does not know, as after a reinstall).
    // `silence`: why a registered helper did not answer, with the command
    // line's remedy ("Registered, but it does not answer: " + silence).
    static std::string statusText(HelperStatus status, bool reachable, bool refused = false,
                                  const std::optional<std::string>& silence = std::nullopt);
    static std::string registerTitle(HelperStatus status);

    // The outcome of registering the helper.
    static std::string registrationMessage(const HelperRegistrationOutcome& outcome);
    static std::string provisioningMessage(const RootProvisionError& error);

    // What the section's message says when...
    static constexpr std::string_view noProvisioner =
        "Root bundle provisioning is unavailable in this configuration.";
    static constexpr std::string_view noBundle =
        "Move the application to /Applications before enabling root jobs.";
    static constexpr std::string_view changedWhileOpen =
        "The job file changed while the sheet was open; nothing was approved. Open it again.";
    static constexpr std::string_view beginUnanswered =
        "The helper does not answer. Register it first, then try again.";
    static constexpr std::string_view approveUnanswered =
        "The helper does not answer. Register it first, then approve.";
    static constexpr std::string_view revokeUnanswered = "The helper does not answer; nothing was revoked.";
    static constexpr std::string_view approved = "Approved. The job now runs as root only as shown.";
    static constexpr std::string_view revoked = "Revoked: it will not run as root.";
    static constexpr std::string_view approvalPrefix = "Not approved";
    static constexpr std::string_view revocationPrefix = "Not revoked";

    // prefix + ": " + the helper's message (display rule). A message that
    // begins with the prefix itself ("not approved: …") is not prefixed
    // twice.
    static std::string helperRefusal(std::string_view prefix, std::string_view message);
    // prefix + ": the helper does not accept this copy of Marnow; quit and
    // start it again": the helper turned this process away (forbidden), as
    // it does a copy of the app it does not know after a reinstall.
    static std::string notAccepted(std::string_view prefix);
    // prefix + ": the helper did not answer with a nonce."
    static std::string noNonce(std::string_view prefix);
    // prefix + ": " + why no administrator authorization came: cancelled,
    // the name and password not accepted, the helper's authority busy with
    // this user's other requests until the time-out
    // (AdminAuthorizationAnswer::busyText), or no answer from it.
    static std::string authorizationRefused(std::string_view prefix, const AdminAuthorizationAnswer& answer);
    // "Not approved: log path refused: " + the problem (display rule).
    static std::string logPathRefused(std::string_view problem);
    // The message of an approve answer that carried no error: launchable
    // false with a launch problem, or approved.
    static std::string approvalResult(const std::optional<JSONValue>& result);

    static std::string approvalReason(std::string_view label);
    static std::string revocationReason(std::string_view label);
};

}  // namespace marnow::ui
