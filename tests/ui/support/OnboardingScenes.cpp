#include "tests/ui/support/OnboardingScenes.hpp"

#include <sys/stat.h>

#include <QPromise>
#include <stdexcept>

#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/ledger/LedgerFile.hpp"
#include "MarnowUI/sessions/ReadyFuture.hpp"

namespace marnow::ui::test {

namespace {}  // namespace

std::unique_ptr<OnboardingSession> makeOnboardingScene(const std::string& scene, const std::string& root,
                                                       std::shared_ptr<TaskRunner> held,
                                                       std::shared_ptr<OnboardingCalls> calls) {
    const std::string supportDir = root + "/support";
    auto signer = std::make_shared<HMACLedgerSigner>(std::string(32, 'o'));
    OnboardingAgentStatus status = OnboardingAgentStatus::notRegistered;
    RegistrationOutcome outcome = RegistrationOutcome::registered();
    FullDiskAccessStatus fda = FullDiskAccessStatus::unknown;
    bool ledger = false;
    bool failing = false;
    bool managed = true;
    if (scene == "registry") {
        managed = false;
    } else if (scene == "ready") {
        ledger = true;
        status = OnboardingAgentStatus::enabled;
        outcome = RegistrationOutcome::alreadyEnabled();
        fda = FullDiskAccessStatus::missing;
    } else if (scene == "approval") {
        status = OnboardingAgentStatus::requiresApproval;
        outcome = RegistrationOutcome::requiresApproval();
    } else if (scene == "granted") {
        fda = FullDiskAccessStatus::granted;
    } else if (scene == "failing") {
        failing = true;
    } else if (scene != "fresh" && scene != "held" && scene != "registry") {
        return nullptr;
    }
    if (ledger) {
        ::mkdir(supportDir.c_str(), 0700);
        (void)LedgerFile(supportDir, signer).update([](HashLedger&) {});
    }

    OnboardingSession::Operations operations;
    // Registered once registering answered so.
    auto registered = std::make_shared<bool>(false);
    operations.readAgentStatus = [status, registered] {
        return readyFuture(*registered ? OnboardingAgentStatus::enabled : status);
    };
    operations.registerAgent = [calls, outcome, registered] {
        ++calls->counts["register"];
        *registered = outcome == RegistrationOutcome::registered();
        return readyFuture(outcome);
    };
    operations.serviceManagerStarts = managed;
    operations.openLoginItems = [calls] { ++calls->counts["loginItems"]; };
    operations.openFullDiskAccess = [calls] { ++calls->counts["fullDiskAccess"]; };
    operations.fdaStatus = [fda] { return readyFuture(fda); };
    operations.initializeLedger = [calls, supportDir, signer, failing] {
        if (failing) {
            throw std::runtime_error("the keychain refused: " + std::string(378, 'x'));
        }
        ::mkdir(supportDir.c_str(), 0700);
        (void)LedgerFile(supportDir, signer).update([](HashLedger&) {});
    };
    operations.tasks = scene == "held" ? std::move(held) : nullptr;
    operations.signer = signer;
    auto session = std::make_unique<OnboardingSession>(supportDir, std::move(operations));
    return session;
}

}  // namespace marnow::ui::test
