#include "MarnowUI/sessions/OwnerApprovals.hpp"

#include "MarnowPlatform/presence/PasswordPresence.hpp"
#include "MarnowUI/sessions/MainThread.hpp"
#include "MarnowUI/sessions/ReadyFuture.hpp"

namespace marnow::ui {

OwnerApprovals::OwnerApprovals(Seams seams, QObject* parent) : QObject(parent), seams_(std::move(seams)) {
    requireMainThread("OwnerApprovals::OwnerApprovals");
    if (!seams_.tasks) {
        seams_.tasks = TaskRunner::pool();
    }
}

OwnerApprovals::~OwnerApprovals() {
    // The open sheet answers `cancelled` as it goes.
    delete current_;
}

OwnerApprovals::Seams OwnerApprovals::production() {
    const auto presence = std::make_shared<const PasswordPresence>();
    return Seams{[presence](std::string& password) { return presence->check(password); },
                 presence->userName(), TaskRunner::pool()};
}

QFuture<ApprovalAnswer> OwnerApprovals::ask(ApprovalRequest request) {
    requireMainThread("OwnerApprovals::ask");
    if (current_ != nullptr) {
        return readyFuture(
            ApprovalAnswer{ApprovalAnswer::Kind::cancelled,
                           {},
                           ApprovalText::refusal(request.subject, "another approval is open")});
    }
    ++asked_;
    auto* session =
        new OwnerApprovalSession(std::move(request), seams_.user, seams_.check, seams_.tasks, this);
    current_ = session;
    connect(session, &OwnerApprovalSession::finished, this, [this, session] {
        if (current_ == session) {
            current_ = nullptr;
            Q_EMIT currentChanged();
        }
        session->deleteLater();
    });
    Q_EMIT currentChanged();
    return session->answer();
}

}  // namespace marnow::ui
