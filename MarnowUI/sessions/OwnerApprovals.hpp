// OwnerApprovals: where a window asks its owner to approve a job file. The
// job editors of the window (the job list's, the schedule editor's, the
// script editor's) hand it their request; it makes the approval sheet's
// session (OwnerApprovalSession), publishes it as `current` for the view to
// show, and gives the editor the sheet's answer once it ended. The session
// is then no longer current and is deleted later.
//
// One sheet at a time: a request made while one is open is answered at once,
// cancelled ("another approval is open; nothing was written"). A host
// destroyed with a sheet open answers it `cancelled`.
//
// production(): the password checked by PasswordPresence (PAM service
// "marnowctl", the invoking user) on the app's pool.
//
// GUI thread only.
#pragma once

#include <QFuture>
#include <QObject>
#include <memory>
#include <string>

#include "MarnowUI/sessions/OwnerApprovalSession.hpp"

namespace marnow::ui {

class OwnerApprovals : public QObject {
    Q_OBJECT
    Q_PROPERTY(marnow::ui::OwnerApprovalSession* current READ current NOTIFY currentChanged)

  public:
    struct Seams {
        PasswordCheck check;
        // Whose password the sheet asks for.
        std::string user;
        // Where the check runs; the app's pool when absent.
        std::shared_ptr<TaskRunner> tasks;
    };

    explicit OwnerApprovals(Seams seams, QObject* parent = nullptr);
    ~OwnerApprovals() override;

    static Seams production();

    QFuture<ApprovalAnswer> ask(ApprovalRequest request);
    OwnerApprovalSession* current() const { return current_; }
    // Sheets opened so far.
    int asked() const { return asked_; }

  Q_SIGNALS:
    void currentChanged();

  private:
    Seams seams_;
    OwnerApprovalSession* current_ = nullptr;
    int asked_ = 0;
};

}  // namespace marnow::ui
