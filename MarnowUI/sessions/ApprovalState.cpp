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
                             std::function<void()> openSettings, QObject* parent)
    : QObject(parent),
      source_(std::move(source)),
      openSettings_(std::move(openSettings)),
      status_(source_->currentStatus()) {
    requireMainThread("ApprovalState::ApprovalState");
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

void ApprovalState::refresh() {
    requireMainThread("ApprovalState::refresh");
    status_ = source_->currentStatus();
    Q_EMIT statusChanged();
}

void ApprovalState::openSettings() {
    requireMainThread("ApprovalState::openSettings");
    if (openSettings_) {
        openSettings_();
    }
}

}  // namespace marnow::ui
