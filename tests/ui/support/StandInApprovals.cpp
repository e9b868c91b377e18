#include "tests/ui/support/StandInApprovals.hpp"

#include <atomic>

#include "MarnowPlatform/presence/PasswordPresence.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui::test {
namespace {

std::atomic<int>& checks() {
    static std::atomic<int> count{0};
    return count;
}

}  // namespace

int standInChecks() {
    return checks().load();
}

std::unique_ptr<OwnerApprovals> standInApprovals(QObject* parent) {
    PasswordPresence::Seams seams;
    seams.user = kOwnerName;
    seams.authenticate = [](const std::string&, PresenceConversation& conversation) {
        ++checks();
        std::string typed;
        return conversation.ask("Password: ", true, typed) && typed == kOwnerPassword;
    };
    const auto presence = std::make_shared<const PasswordPresence>(seams);
    return std::make_unique<OwnerApprovals>(
        OwnerApprovals::Seams{[presence](std::string& password) { return presence->check(password); },
                              kOwnerName, TaskRunner::pool()},
        parent);
}

bool typeIntoSheet(OwnerApprovals& approvals, const QString& password) {
    if (!spinUntil([&] { return approvals.current() != nullptr && approvals.current()->canApprove(); })) {
        return false;
    }
    approvals.current()->approve(password);
    return true;
}

bool cancelSheet(OwnerApprovals& approvals) {
    if (!spinUntil([&] { return approvals.current() != nullptr; })) {
        return false;
    }
    approvals.current()->cancel();
    return true;
}

}  // namespace marnow::ui::test
