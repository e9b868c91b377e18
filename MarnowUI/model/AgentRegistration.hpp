// AgentRegistration: the one object through which the app asks Service
// Management (here, SMAppServiceAgent.hpp) to register, unregister or report
// the per-user daemon's agent service, shared by the headless agent
// commands, the approval banner and onboarding.
//
// Every answer becomes a small closed set of outcomes with owner-readable
// messages; a state it does not understand is never acted on blind.
//
//   status()      the service's number mapped: 0 notRegistered, 1 enabled,
//                 2 requiresApproval, 3 notFound, anything else unknown
//   registerAgent()
//                 1: alreadyEnabled (no register call); 2: requiresApproval;
//                 3: the bundle check first ("The background service reports
//                 notFound for com.tandry.quillon.agent.plist and the bundle
//                 check failed: <problem>"), then as 0; 0: register once and
//                 read the status again: 1 registered (alreadyEnabled when
//                 register threw), 2 requiresApproval, otherwise failed with
//                 the error's text, or "register() returned but the status is
//                 <case name>"; any other value: failed "agent status is
//                 unknown to this build; not registering blind".
//   unregisterAgent()
//                 0 or 3: wasNotRegistered without a call; otherwise
//                 unregister once: unregistered, or failed with the error's
//                 text (the status is not read again)
//   checkBundle(bundle)
//                 why the bundle's Contents/Library/LaunchAgents/
//                 com.tandry.quillon.agent.plist is not usable (unreadable or
//                 not a dictionary; Label not the agent label; BundleProgram
//                 missing, absolute or holding ".."; the program not an
//                 executable regular file), nothing when it is.
// A service error's text is errorText(): "<description> [<domain> <code>]";
// any other exception its what(). Nothing here throws.
//
// Holds no mutable state. registerAgent() and unregisterAgent() block while
// the service manager works (systemctl runs): the app calls them on a
// detached task, never on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "MarnowPlatform/helper/RootHelperRegistration.hpp"
#include "MarnowPlatform/helper/SMAppServiceAgent.hpp"

namespace marnow::ui {

enum class AgentStatus { notRegistered, enabled, requiresApproval, notFound, unknown };

AgentStatus agentStatusFromValue(std::int64_t value) noexcept;
// The case name: "notRegistered", "enabled", ...
std::string_view word(AgentStatus status) noexcept;

struct RegistrationOutcome {
    struct Failed {
        std::string message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    enum class Success { registered, alreadyEnabled, requiresApproval, unregistered, wasNotRegistered };
    std::variant<Failed, Success> value;

    static RegistrationOutcome failed(std::string message) { return {Failed{std::move(message)}}; }
    static RegistrationOutcome registered() { return {Success::registered}; }
    static RegistrationOutcome alreadyEnabled() { return {Success::alreadyEnabled}; }
    static RegistrationOutcome requiresApproval() { return {Success::requiresApproval}; }
    static RegistrationOutcome unregistered() { return {Success::unregistered}; }
    static RegistrationOutcome wasNotRegistered() { return {Success::wasNotRegistered}; }

    // The failure's message, or nothing.
    const std::string* failure() const noexcept;
    // "registered", "alreadyEnabled", "requiresApproval", "unregistered",
    // "wasNotRegistered" or "failed".
    std::string_view word() const noexcept;

    friend bool operator==(const RegistrationOutcome&, const RegistrationOutcome&) = default;
};

class AgentRegistration {
  public:
    using BundleCheck = std::function<std::optional<std::string>()>;

    AgentRegistration(std::shared_ptr<AgentService> service, std::function<void()> openSettings,
                      BundleCheck bundleCheck, bool serviceManagerStarts = true)
        : service_(std::move(service)),
          openSettings_(std::move(openSettings)),
          bundleCheck_(std::move(bundleCheck)),
          serviceManagerStarts_(serviceManagerStarts) {}

    AgentStatus status() const;
    RegistrationOutcome registerAgent() const;
    RegistrationOutcome unregisterAgent() const;
    void openSettings() const {
        if (openSettings_) {
            openSettings_();
        }
    }
    // Whether a service manager starts the service once it is registered
    // (the systemd user service); false for Marnow's own service registry,
    // which starts nothing.
    bool serviceManagerStarts() const noexcept { return serviceManagerStarts_; }

    static std::optional<std::string> checkBundle(const std::string& bundle);
    static std::string errorText(const HelperRegistrarError& error);

    // The registration of the app running now: the service of its enclosing
    // bundle (SMAppServiceAgent::make with the production settings), started
    // by the service manager when that service is the systemd one, and the
    // bundle check of that bundle ("this program does not run from inside
    // an app bundle" outside one), with the given open-settings action.
    static std::shared_ptr<AgentRegistration> production(std::function<void()> openSettings);

  private:
    std::shared_ptr<AgentService> service_;
    std::function<void()> openSettings_;
    BundleCheck bundleCheck_;
    bool serviceManagerStarts_ = true;
};

}  // namespace marnow::ui
