#include "MarnowUI/sessions/JobListSheets.hpp"

#include <QPointer>

#include "MarnowPlatform/time/SystemClock.hpp"
#include "MarnowUI/sessions/LogViewerSession.hpp"
#include "MarnowUI/sessions/MainThread.hpp"
#include "MarnowUI/sessions/ScheduleEditorSession.hpp"
#include "MarnowUI/sessions/ScriptEditorSession.hpp"

namespace marnow::ui {

JobListSheets::JobListSheets(JobListModel* model, QObject* parent) : QObject(parent), model_(model) {
    requireMainThread("JobListSheets::JobListSheets");
}

JobListSheets::~JobListSheets() = default;

void JobListSheets::setFactory(Sheet sheet, Factory factory) {
    requireMainThread("JobListSheets::setFactory");
    switch (sheet) {
        case Sheet::schedule:
            schedule_ = std::move(factory);
            break;
        case Sheet::script:
            script_ = std::move(factory);
            break;
        case Sheet::log:
            log_ = std::move(factory);
            break;
    }
    Q_EMIT factoriesChanged();
}

const JobListSheets::Factory& JobListSheets::factory(Sheet sheet) const {
    switch (sheet) {
        case Sheet::schedule:
            return schedule_;
        case Sheet::script:
            return script_;
        case Sheet::log:
            break;
    }
    return log_;
}

JobListSheets::Factory JobListSheets::scheduleEditor(std::string supportDir,
                                                     std::shared_ptr<const JobControlClient> client,
                                                     std::shared_ptr<const ScheduleClock> clock,
                                                     OwnerApprovals* approvals) {
    return [supportDir = std::move(supportDir), client = std::move(client), clock = std::move(clock),
            approvals = QPointer<OwnerApprovals>(approvals)](
               const std::string& label, std::optional<Date> anchor) -> std::unique_ptr<QObject> {
        return ScheduleEditorSession::open(label, supportDir, client, clock, anchor, nullptr,
                                           approvals.data());
    };
}

JobListSheets::Factory JobListSheets::scriptEditor(std::string supportDir,
                                                   std::shared_ptr<const JobControlClient> client,
                                                   std::string home, OwnerApprovals* approvals) {
    return [supportDir = std::move(supportDir), client = std::move(client), home = std::move(home),
            approvals = QPointer<OwnerApprovals>(approvals)](
               const std::string& label, std::optional<Date>) -> std::unique_ptr<QObject> {
        std::unique_ptr<ScriptEditorSession> session =
            ScriptEditorSession::open(label, supportDir, client, home, ScriptEditorSession::defaultSleep());
        session->editor().setApprovals(approvals.data());
        return session;
    };
}

JobListSheets::Factory JobListSheets::logViewer(std::string supportDir) {
    return [supportDir = std::move(supportDir)](const std::string& label,
                                                std::optional<Date>) -> std::unique_ptr<QObject> {
        return LogViewerSession::open(label, supportDir, SystemClock().timeZone());
    };
}

QString JobListSheets::activeKind() const {
    if (!active_ || !activeKind_) {
        return {};
    }
    switch (*activeKind_) {
        case Sheet::schedule:
            return QStringLiteral("schedule");
        case Sheet::script:
            return QStringLiteral("script");
        case Sheet::log:
            break;
    }
    return QStringLiteral("log");
}

QString JobListSheets::alertTitle() const {
    return alert_ ? QString::fromStdString(alert_->title) : QString();
}

QString JobListSheets::alertMessage() const {
    return alert_ ? QString::fromStdString(alert_->message) : QString();
}

void JobListSheets::open(Sheet sheet, const std::string& label) {
    requireMainThread("JobListSheets::open");
    const Factory& make = factory(sheet);
    if (!make || (model_ != nullptr && model_->isBusy(label))) {
        return;
    }
    std::optional<Date> anchor;
    if (sheet == Sheet::schedule && model_ != nullptr) {
        if (const std::optional<JobRow> row = model_->row(label)) {
            anchor = row->scheduleAnchor;
        }
    }
    std::unique_ptr<QObject> session;
    try {
        session = make(label, anchor);
    } catch (const JobEditFailure& failure) {
        alert_ = JobListTexts::openFailure(sheet, label, failure.message);
    } catch (const std::exception& error) {
        alert_ = JobListTexts::openFailure(sheet, label, error.what());
    }
    if (!session) {
        if (!alert_) {
            alert_ = JobListTexts::openFailure(sheet, label, "nothing to show");
        }
        Q_EMIT alertChanged();
        return;
    }
    if (active_) {
        active_.release()->deleteLater();
    }
    active_ = std::move(session);
    activeKind_ = sheet;
    Q_EMIT activeChanged();
}

void JobListSheets::close(QObject* session, bool saved) {
    requireMainThread("JobListSheets::close");
    if (session == nullptr || session != active_.get()) {
        return;
    }
    const bool editor = activeKind_ != Sheet::log;
    active_.release()->deleteLater();
    activeKind_.reset();
    Q_EMIT activeChanged();
    if (saved && editor && model_ != nullptr) {
        model_->refresh();
    }
}

void JobListSheets::dismissAlert() {
    requireMainThread("JobListSheets::dismissAlert");
    if (!alert_) {
        return;
    }
    alert_.reset();
    Q_EMIT alertChanged();
}

}  // namespace marnow::ui
