#include "MarnowUI/sessions/ApprovalState.hpp"

#include "MarnowUI/model/JobListTexts.hpp"
#include "MarnowUI/sessions/MainThread.hpp"

namespace marnow::ui {

std::string_view statusName(RegistrationStatus status) noexcept {
    switch (status) {
        case RegistrationStatus::enabled:
            return "enabled";
        case RegistrationStatus::notRegistered:
            return "notRegistered";
        case RegistrationStatus::requiresApproval:
            return "requiresApproval";
        case RegistrationStatus::notFound:
            return "notFound";
        case RegistrationStatus::unknown:
            return "unknown";
    }
    return "unknown";
}

ApprovalState::ApprovalState(std::unique_ptr<RegistrationStatusSource> source,
                             std::function<void()> openSettings, QObject* parent,
                             std::shared_ptr<TaskRunner> tasks)
    : QObject(parent),
      source_(std::move(source)),
      openSettings_(std::move(openSettings)),
      tasks_(tasks ? std::move(tasks) : TaskRunner::pool()) {
    requireMainThread("ApprovalState::ApprovalState");
    refresh();
}

ApprovalState::~ApprovalState() = default;

RegistrationStatus ApprovalState::status() const {
    requireMainThread("ApprovalState::status");
    return status_;
}

bool ApprovalState::needsApproval() const {
    requireMainThread("ApprovalState::needsApproval");
    return status_ == RegistrationStatus::requiresApproval;
}

QString ApprovalState::statusText() const {
    requireMainThread("ApprovalState::statusText");
    return QString::fromUtf8(statusName(status_));
}

QString ApprovalState::bannerText() const {
    return QString::fromStdString(JobListTexts::approvalBannerText());
}

QFuture<void> ApprovalState::refresh() {
    requireMainThread("ApprovalState::refresh");
    const std::int64_t token = ++generation_;
    // One read out at a time: a refresh asked while the service manager has
    // not answered waits for that answer.
    if (!reading_ || reading_->isFinished()) {
        reading_ = detached(*tasks_, [source = source_] { return source->currentStatus(); });
    }
    return queuedThen(*reading_, this, [this, token](RegistrationStatus status) {
        if (token != generation_) {
            return;
        }
        status_ = status;
        Q_EMIT statusChanged();
    });
}

void ApprovalState::requestRefresh() {
    refresh();
}

void ApprovalState::openSettings() {
    requireMainThread("ApprovalState::openSettings");
    if (openSettings_) {
        openSettings_();
    }
}

}  // namespace marnow::ui
