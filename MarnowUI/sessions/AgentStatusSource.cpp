#include "MarnowUI/sessions/AgentStatusSource.hpp"

namespace marnow::ui {

RegistrationStatus AgentStatusSource::statusOf(AgentStatus status) noexcept {
    switch (status) {
        case AgentStatus::notRegistered:
            return RegistrationStatus::notRegistered;
        case AgentStatus::enabled:
            return RegistrationStatus::enabled;
        case AgentStatus::requiresApproval:
            return RegistrationStatus::requiresApproval;
        case AgentStatus::notFound:
            return RegistrationStatus::notFound;
        case AgentStatus::unknown:
            break;
    }
    return RegistrationStatus::unknown;
}

RegistrationStatus AgentStatusSource::currentStatus() const {
    return registration_ ? statusOf(registration_->status()) : RegistrationStatus::unknown;
}

}  // namespace marnow::ui
