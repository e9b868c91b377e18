#include "MarnowUI/model/AgentRegistration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "MarnowPlatform/helper/ServiceUnitFiles.hpp"
#include "core/Product.hpp"

namespace marnow::ui {
namespace {

// Runs a service call; its error's text, or nothing when it returned.
template <typename Call>
std::optional<std::string> attempt(Call call) {
    try {
        call();
        return std::nullopt;
    } catch (const HelperRegistrarError& error) {
        return AgentRegistration::errorText(error);
    } catch (const std::exception& error) {
        return std::string(error.what());
    } catch (...) {
        return std::string("unknown error");
    }
}

}  // namespace

AgentStatus agentStatusFromValue(std::int64_t value) noexcept {
    switch (value) {
        case SMAppServiceAgent::notRegistered:
            return AgentStatus::notRegistered;
        case SMAppServiceAgent::enabled:
            return AgentStatus::enabled;
        case SMAppServiceAgent::requiresApproval:
            return AgentStatus::requiresApproval;
        case SMAppServiceAgent::notFound:
            return AgentStatus::notFound;
        default:
            return AgentStatus::unknown;
    }
}

std::string_view word(AgentStatus status) noexcept {
    switch (status) {
        case AgentStatus::notRegistered:
            return "notRegistered";
        case AgentStatus::enabled:
            return "enabled";
        case AgentStatus::requiresApproval:
            return "requiresApproval";
        case AgentStatus::notFound:
            return "notFound";
        case AgentStatus::unknown:
            break;
    }
    return "unknown";
}

const std::string* RegistrationOutcome::failure() const noexcept {
    const auto* failed = std::get_if<Failed>(&value);
    return failed != nullptr ? &failed->message : nullptr;
}

std::string_view RegistrationOutcome::word() const noexcept {
    const auto* success = std::get_if<Success>(&value);
    if (success == nullptr) {
        return "failed";
    }
    switch (*success) {
        case Success::registered:
            return "registered";
        case Success::alreadyEnabled:
            return "alreadyEnabled";
        case Success::requiresApproval:
            return "requiresApproval";
        case Success::unregistered:
            return "unregistered";
        case Success::wasNotRegistered:
            break;
    }
    return "wasNotRegistered";
}

AgentStatus AgentRegistration::status() const {
    return agentStatusFromValue(service_->status());
}

RegistrationOutcome AgentRegistration::registerAgent() const {
    const std::int64_t before = service_->status();
    switch (before) {
        case SMAppServiceAgent::enabled:
            return RegistrationOutcome::alreadyEnabled();
        case SMAppServiceAgent::requiresApproval:
            return RegistrationOutcome::requiresApproval();
        case SMAppServiceAgent::notFound:
            if (const auto problem = bundleCheck_ ? bundleCheck_() : std::nullopt) {
                return RegistrationOutcome::failed("The background service reports notFound for " +
                                                   SMAppServiceAgent::plistName() +
                                                   " and the bundle check failed: " + *problem);
            }
            break;
        case SMAppServiceAgent::notRegistered:
            break;
        default:
            return RegistrationOutcome::failed(
                "agent status is unknown to this build; not registering blind");
    }
    const std::optional<std::string> error = attempt([this] { service_->registerService(); });
    const std::int64_t after = service_->status();
    if (after == SMAppServiceAgent::enabled) {
        return error ? RegistrationOutcome::alreadyEnabled() : RegistrationOutcome::registered();
    }
    if (after == SMAppServiceAgent::requiresApproval) {
        return RegistrationOutcome::requiresApproval();
    }
    if (error) {
        return RegistrationOutcome::failed(*error);
    }
    return RegistrationOutcome::failed("register() returned but the status is " +
                                       std::string(word(agentStatusFromValue(after))));
}

RegistrationOutcome AgentRegistration::unregisterAgent() const {
    const std::int64_t before = service_->status();
    if (before == SMAppServiceAgent::notRegistered || before == SMAppServiceAgent::notFound) {
        return RegistrationOutcome::wasNotRegistered();
    }
    if (const auto error = attempt([this] { service_->unregisterService(); })) {
        return RegistrationOutcome::failed(*error);
    }
    return RegistrationOutcome::unregistered();
}

std::optional<std::string> AgentRegistration::checkBundle(const std::string& bundle) {
    const std::string label(Product::agentLabel);
    const std::string name = SMAppServiceAgent::plistName();
    const auto plist = readServicePlist(bundle + "/" + SMAppServiceAgent::plistPathInBundle());
    if (!plist) {
        return "missing or unreadable " + SMAppServiceAgent::plistPathInBundle();
    }
    if (plist->label != label) {
        return name + " does not name " + label;
    }
    const auto& program = plist->bundleProgram;
    if (!program || (!program->empty() && program->front() == '/') ||
        program->find("..") != std::string::npos) {
        return name + " has no bundle-relative BundleProgram";
    }
    const std::string executable = bundle + "/" + *program;
    struct stat st {};
    if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(executable.c_str(), X_OK) != 0) {
        return "BundleProgram " + *program + " is not an executable";
    }
    return std::nullopt;
}

std::string AgentRegistration::errorText(const HelperRegistrarError& error) {
    return error.description() + " [" + error.domain() + " " + std::to_string(error.code()) + "]";
}

std::shared_ptr<AgentRegistration> AgentRegistration::production(std::function<void()> openSettings) {
    const std::optional<std::string> bundle = RootHelperRegistration::runningBundle();
    std::shared_ptr<AgentService> service = SMAppServiceAgent::make(AgentServiceSettings::production(bundle));
    const bool managed = std::dynamic_pointer_cast<SystemdAgentService>(service) != nullptr;
    return std::make_shared<AgentRegistration>(
        std::move(service), std::move(openSettings),
        [bundle]() -> std::optional<std::string> {
            if (!bundle) {
                return std::string("this program does not run from inside an app bundle");
            }
            return checkBundle(*bundle);
        },
        managed);
}

}  // namespace marnow::ui
