// OwnerApprovalSession: the model behind the approval sheet, where the owner
// approves one job file with their own password before it may run: the new
// bytes of an edit made in the app (written only once approved), or the
// bytes of a file that waits on disk.
//
// Made for one request (label and exact bytes). It publishes the sheet's
// texts (ApprovalText.hpp): the title, what approving does, the review of
// the bytes (what `marnowctl approve` prints for them), what was cut for
// display, the password prompt and the approve button's text; `message`,
// the reason the bytes cannot be approved here or the last refusal; and
// `checking` while a password is being checked.
//
// approve(password) checks the password on the task runner (the app's pool:
// PAM may take seconds), never on the GUI thread, through the same road as
// marnowctl (PasswordPresence in the app). Confirmed: the answer is
// `approved` with the SHA-256 of the bytes reviewed. Not accepted: the sheet
// stays open with "the password of <user> was not accepted; nothing was
// written" for another try, up to three tries; the third ends the sheet with
// that refusal. Any other no (the check could not be made, PAM asked what
// the sheet cannot answer) ends the sheet at once with its reason. An empty
// password is not checked ("type the password of <user> first"). cancel()
// ends the sheet with "the approval was cancelled; nothing was written".
// Bytes that cannot be approved here (not valid, or a refused statement)
// leave only cancel; approve() does nothing. (For a file on disk the texts
// end "nothing was approved".)
//
// The password passes through no property and no log: approve() copies it
// into a buffer of its own that is wiped once checked, and the view empties
// its field before calling.
//
// `answer()` finishes once, with the sheet's end; `finished` is emitted then.
// A session destroyed before it ended answers `cancelled`.
//
// GUI thread only; the check's result arrives queued and is dropped when the
// session is gone.
#pragma once

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MarnowPlatform/presence/OwnerPresence.hpp"
#include "MarnowUI/model/ApprovalText.hpp"
#include "MarnowUI/sessions/Detached.hpp"

namespace marnow::ui {

// What the owner is asked to approve.
struct ApprovalRequest {
    ApprovalText::Subject subject = ApprovalText::Subject::edit;
    std::string label;
    // The exact bytes of the job file approved.
    std::string bytes;
    // onDisk: the file changes a job approved before, whose approved version
    // keeps running until then.
    bool replacesApproved = false;
    // Why the app asks at all, when it does so in place of another road
    // (the scheduler does not answer, so the app writes the file itself):
    // the sheet says it before anything else.
    std::string why = std::string();

    friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

// How the sheet ended.
struct ApprovalAnswer {
    enum class Kind { approved, cancelled, refused };

    Kind kind = Kind::cancelled;
    // approved: the SHA-256 of the bytes approved.
    std::string sha256;
    // cancelled and refused: why, ready to show after "<label>: ".
    std::string text;

    bool approved() const noexcept { return kind == Kind::approved; }
    friend bool operator==(const ApprovalAnswer&, const ApprovalAnswer&) = default;
};

// The check of a typed password (wipes it); blocks.
using PasswordCheck = std::function<PresenceAnswer(std::string& password)>;

class OwnerApprovalSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString intro READ intro CONSTANT)
    Q_PROPERTY(QString review READ review CONSTANT)
    Q_PROPERTY(QString cutNote READ cutNote CONSTANT)
    Q_PROPERTY(QString prompt READ prompt CONSTANT)
    Q_PROPERTY(QString approveText READ approveText CONSTANT)
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    Q_PROPERTY(bool checking READ checking NOTIFY stateChanged)
    Q_PROPERTY(bool canApprove READ canApprove NOTIFY stateChanged)
    Q_PROPERTY(bool ended READ ended NOTIFY stateChanged)

  public:
    static constexpr int maxTries = 3;

    // `user`: the name whose password is asked.
    OwnerApprovalSession(ApprovalRequest request, std::string user, PasswordCheck check,
                         std::shared_ptr<TaskRunner> tasks, QObject* parent = nullptr);
    ~OwnerApprovalSession() override;

    const ApprovalRequest& request() const { return request_; }
    const ApprovalText::Review& reviewed() const { return review_; }
    QFuture<ApprovalAnswer> answer() const { return promise_->future(); }
    // Passwords refused so far.
    int refusedTries() const { return refusedTries_; }

    QString label() const;
    QString title() const;
    QString intro() const;
    QString review() const;
    QString cutNote() const;
    QString prompt() const;
    QString approveText() const;
    QString message() const;
    bool checking() const { return checking_; }
    bool canApprove() const;
    bool ended() const { return ended_; }

    Q_INVOKABLE void approve(const QString& password);
    Q_INVOKABLE void cancel();

  Q_SIGNALS:
    void stateChanged();
    void finished();

  private:
    void checked(const PresenceAnswer& answer);
    void end(ApprovalAnswer answer);
    void setMessage(std::optional<std::string> message);

    ApprovalRequest request_;
    ApprovalText::Review review_;
    std::string user_;
    PasswordCheck check_;
    std::shared_ptr<TaskRunner> tasks_;
    std::shared_ptr<QPromise<ApprovalAnswer>> promise_;
    std::optional<std::string> message_;
    bool checking_ = false;
    bool ended_ = false;
    int refusedTries_ = 0;
};

}  // namespace marnow::ui
