// Onboarding sessions for the view tests and the screenshot tool, over a
// support folder of their own and fake outside operations:
//   "fresh"     nothing set up, Full Disk Access unknown; registering
//               answers registered
//   "ready"     a ledger signed with the scene's key, the agent enabled,
//               Full Disk Access missing
//   "approval"  no ledger, the agent waiting for approval (registering
//               answers requiresApproval)
//   "granted"   Full Disk Access granted, nothing else
//   "held"      as fresh, but the ledger set-up waits for the held tasks
//   "failing"   as fresh; the ledger set-up throws a 400-character error
//   "registry"  as fresh, but no service manager starts the scheduler
//               (Marnow's own service registry)
// A scene whose registering answers registered reads as enabled afterwards.
// The calls made to the fakes are counted in `calls`.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/OnboardingSession.hpp"

namespace marnow::ui::test {

struct OnboardingCalls {
    std::map<std::string, int> counts;  // "register", "loginItems", "fullDiskAccess" (GUI thread)
};

// `root` must exist; the support folder is root + "/support". Nothing when
// the scene is unknown.
std::unique_ptr<OnboardingSession> makeOnboardingScene(const std::string& scene, const std::string& root,
                                                       std::shared_ptr<TaskRunner> held,
                                                       std::shared_ptr<OnboardingCalls> calls);

}  // namespace marnow::ui::test
