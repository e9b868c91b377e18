#include "MarnowUI/sessions/OwnerApprovalSession.hpp"

#include <QByteArray>

#include "MarnowUI/model/DisplayText.hpp"
#include "MarnowUI/sessions/MainThread.hpp"

namespace marnow::ui {
namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// A password on its way to the check: wiped when the last copy goes, also
// when the check never ran.
struct Secret {
    std::string text;
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipeSecret(text); }
};

}  // namespace

OwnerApprovalSession::OwnerApprovalSession(ApprovalRequest request, std::string user, PasswordCheck check,
                                           std::shared_ptr<TaskRunner> tasks, QObject* parent)
    : QObject(parent),
      request_(std::move(request)),
      review_(ApprovalText::review(request_.label, request_.bytes)),
      user_(std::move(user)),
      check_(std::move(check)),
      tasks_(tasks ? std::move(tasks) : TaskRunner::pool()),
      promise_(std::make_shared<QPromise<ApprovalAnswer>>()) {
    requireMainThread("OwnerApprovalSession::OwnerApprovalSession");
    promise_->start();
    if (review_.refusal) {
        message_ = ApprovalText::refusal(request_.subject, *review_.refusal);
    }
}

OwnerApprovalSession::~OwnerApprovalSession() {
    if (!ended_) {
        promise_->addResult(
            ApprovalAnswer{ApprovalAnswer::Kind::cancelled, {}, ApprovalText::cancelled(request_.subject)});
        promise_->finish();
    }
}

QString OwnerApprovalSession::label() const {
    return qs(ApprovalText::shownLabel(request_.label));
}

QString OwnerApprovalSession::title() const {
    return qs(ApprovalText::title(request_.subject, request_.label));
}

QString OwnerApprovalSession::intro() const {
    const std::string intro =
        ApprovalText::intro(request_.subject, request_.replacesApproved, review_.staysOff);
    return qs(request_.why.empty() ? intro : request_.why + " " + intro);
}

QString OwnerApprovalSession::review() const {
    return qs(review_.text);
}

QString OwnerApprovalSession::cutNote() const {
    return qs(ApprovalText::cutNote(review_.cut));
}

QString OwnerApprovalSession::prompt() const {
    return qs(ApprovalText::prompt(user_));
}

QString OwnerApprovalSession::approveText() const {
    return qs(ApprovalText::approveButton(request_.subject));
}

QString OwnerApprovalSession::message() const {
    return qs(message_.value_or(""));
}

bool OwnerApprovalSession::canApprove() const {
    return !review_.refusal && !checking_ && !ended_;
}

void OwnerApprovalSession::approve(const QString& password) {
    requireMainThread("OwnerApprovalSession::approve");
    if (!canApprove()) {
        return;
    }
    auto secret = std::make_shared<Secret>();
    {
        QByteArray utf8 = password.toUtf8();
        secret->text.assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        utf8.fill('\0');
    }
    if (secret->text.empty()) {
        setMessage(DisplayText::plain("type the password of " + user_ + " first", 200));
        return;
    }
    checking_ = true;
    setMessage(std::nullopt);
    QFuture<PresenceAnswer> answer = detached(*tasks_, [check = check_, secret] {
        if (!check) {
            return PresenceAnswer::refused(PresenceAnswer::Refusal::unavailable,
                                           "the password cannot be checked here");
        }
        return check(secret->text);
    });
    queuedThen(answer, this, [this](QFuture<PresenceAnswer> done) {
        std::optional<PresenceAnswer> result;
        try {
            result = done.result();
        } catch (const std::exception& error) {
            result = PresenceAnswer::refused(PresenceAnswer::Refusal::unavailable, error.what());
        }
        checked(*result);
    });
}

void OwnerApprovalSession::checked(const PresenceAnswer& answer) {
    checking_ = false;
    if (answer.confirmed) {
        end(ApprovalAnswer{ApprovalAnswer::Kind::approved, review_.sha256, {}});
        return;
    }
    const std::string text = ApprovalText::refusal(request_.subject, answer.text);
    if (answer.refusal == PresenceAnswer::Refusal::notAccepted && ++refusedTries_ < maxTries) {
        setMessage(text);
        return;
    }
    end(ApprovalAnswer{ApprovalAnswer::Kind::refused, {}, text});
}

void OwnerApprovalSession::cancel() {
    requireMainThread("OwnerApprovalSession::cancel");
    if (ended_ || checking_) {
        return;
    }
    end(ApprovalAnswer{ApprovalAnswer::Kind::cancelled, {}, ApprovalText::cancelled(request_.subject)});
}

void OwnerApprovalSession::end(ApprovalAnswer answer) {
    ended_ = true;
    if (!answer.approved()) {
        message_ = answer.text;
    }
    promise_->addResult(std::move(answer));
    promise_->finish();
    Q_EMIT stateChanged();
    Q_EMIT finished();
}

void OwnerApprovalSession::setMessage(std::optional<std::string> message) {
    message_ = std::move(message);
    Q_EMIT stateChanged();
}

}  // namespace marnow::ui
