// AgentStatusSource: the approval banner's status source in the app, read
// through the agent registration the app shares with onboarding. Each read
// asks the service manager afresh (AgentRegistration::status, which never
// throws); the registration's statuses map case for case.
//
// Any thread (ApprovalState reads it on its task runner): the registration
// holds no mutable state. The read blocks while the service manager
// answers, as the registration's status read does.
#pragma once

#include <memory>

#include "MarnowUI/model/AgentRegistration.hpp"
#include "MarnowUI/sessions/ApprovalState.hpp"

namespace marnow::ui {

class AgentStatusSource final : public RegistrationStatusSource {
  public:
    explicit AgentStatusSource(std::shared_ptr<const AgentRegistration> registration)
        : registration_(std::move(registration)) {}

    RegistrationStatus currentStatus() const override;

    static RegistrationStatus statusOf(AgentStatus status) noexcept;

  private:
    std::shared_ptr<const AgentRegistration> registration_;
};

}  // namespace marnow::ui
