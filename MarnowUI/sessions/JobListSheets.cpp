#include "MarnowUI/sessions/JobListSheets.hpp"

#include <QPointer>

#include "MarnowPlatform/time/SystemClock.hpp"
#include "MarnowUI/model/DisplayText.hpp"
#include "MarnowUI/sessions/LogViewerSession.hpp"
#include "MarnowUI/sessions/MainThread.hpp"
#include "MarnowUI/sessions/ScheduleEditorSession.hpp"
#include "MarnowUI/sessions/ScriptEditorSession.hpp"

namespace marnow::ui {

JobListSheets::JobListSheets(JobListModel* model, QObject* parent)
    : QObject(parent), model_(model), sleep_(std::make_shared<BoottimeSleep>()) {
    requireMainThread("JobListSheets::JobListSheets");
}

void JobListSheets::setSleep(std::shared_ptr<Sleep> sleep) {
    requireMainThread("JobListSheets::setSleep");
    sleep_ = std::move(sleep);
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

namespace {

// A session's maker as the sheets' Build.
template <typename Session>
QFuture<JobListSheets::Build> asBuild(QFuture<std::function<std::unique_ptr<Session>()>> made,
                                      std::function<void(Session&)> finish = {}) {
    return made.then(
        QtFuture::Launch::Sync, [finish = std::move(finish)](std::function<std::unique_ptr<Session>()> make) {
            return JobListSheets::Build([make = std::move(make), finish]() -> std::unique_ptr<QObject> {
                std::unique_ptr<Session> session = make();
                if (finish) {
                    finish(*session);
                }
                return session;
            });
        });
}

}  // namespace

JobListSheets::Factory JobListSheets::scheduleEditor(std::string supportDir,
                                                     std::shared_ptr<const JobControlClient> client,
                                                     std::shared_ptr<const ScheduleClock> clock,
                                                     OwnerApprovals* approvals,
                                                     std::shared_ptr<TaskRunner> tasks) {
    return [supportDir = std::move(supportDir), client = std::move(client), clock = std::move(clock),
            approvals = QPointer<OwnerApprovals>(approvals),
            tasks = std::move(tasks)](const std::string& label, std::optional<Date> anchor) {
        return asBuild(ScheduleEditorSession::open(label, supportDir, client, clock, anchor, nullptr,
                                                   approvals.data(), tasks));
    };
}

JobListSheets::Factory JobListSheets::scriptEditor(std::string supportDir,
                                                   std::shared_ptr<const JobControlClient> client,
                                                   std::string home, OwnerApprovals* approvals,
                                                   std::shared_ptr<TaskRunner> tasks) {
    return [supportDir = std::move(supportDir), client = std::move(client), home = std::move(home),
            approvals = QPointer<OwnerApprovals>(approvals),
            tasks = std::move(tasks)](const std::string& label, std::optional<Date>) {
        return asBuild(ScriptEditorSession::open(label, supportDir, client, home,
                                                 ScriptEditorSession::defaultSleep(), tasks),
                       std::function<void(ScriptEditorSession&)>([approvals](ScriptEditorSession& session) {
                           session.editor().setApprovals(approvals.data());
                       }));
    };
}

JobListSheets::Factory JobListSheets::logViewer(std::string supportDir, std::shared_ptr<TaskRunner> tasks) {
    return [supportDir = std::move(supportDir), tasks = std::move(tasks)](const std::string& label,
                                                                          std::optional<Date>) {
        LogViewerSession::Seams seams;
        seams.tasks = tasks;
        return asBuild(LogViewerSession::open(label, supportDir, SystemClock().timeZone(),
                                              LogViewerSession::maxTailLines, LogViewerSession::maxTailBytes,
                                              seams));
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

QString JobListSheets::openingLabel() const {
    return opening_ ? QString::fromStdString(DisplayText::plain(*opening_, 200)) : QString();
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
    const std::int64_t token = ++openings_;
    // The reads of this sheet and label that are out, if any: opened again,
    // the sheet waits for them rather than starting more.
    std::erase_if(readsOut_, [](const auto& entry) { return entry.second->isFinished(); });
    const std::string key = std::to_string(static_cast<int>(sheet)) + '\n' + label;
    std::shared_ptr<SharedResult<Build>>& out = readsOut_[key];
    if (!out) {
        QFuture<Build> reading;
        try {
            reading = make(label, anchor);
        } catch (...) {
            readsOut_.erase(key);
            const bool wasOpening = opening_.has_value();
            opening_.reset();
            if (wasOpening) {
                Q_EMIT openingChanged();
            }
            fail(sheet, label, std::current_exception());
            return;
        }
        out = std::make_shared<SharedResult<Build>>(std::move(reading));
    }
    opening_ = label;
    Q_EMIT openingChanged();
    // Queued: what was read arrives through the event loop, after open()
    // returned, and not at all once the sheets are gone.
    queuedThen(waitWithin(out->future(), openTimeoutSeconds, *sleep_, this), this,
               [this, sheet, label, token](QFuture<std::optional<Build>> done) {
                   opened(sheet, label, token, done);
               });
}

void JobListSheets::opened(Sheet sheet, const std::string& label, std::int64_t token,
                           QFuture<std::optional<Build>> done) {
    if (token != openings_) {
        // A newer opening or a cancel: what was read is dropped.
        return;
    }
    opening_.reset();
    Q_EMIT openingChanged();
    std::unique_ptr<QObject> session;
    try {
        done.waitForFinished();  // throws what the reads threw
        if (done.resultCount() > 0) {
            const std::optional<Build> build = done.result();
            if (!build) {
                alert_ = JobListTexts::openFailure(sheet, label,
                                                   JobListTexts::notAnsweringOpening(openTimeoutSeconds));
                Q_EMIT alertChanged();
                return;
            }
            session = *build ? (*build)() : nullptr;
        }
    } catch (...) {
        fail(sheet, label, std::current_exception());
        return;
    }
    if (!session) {
        alert_ = JobListTexts::openFailure(sheet, label, "nothing to show");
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

void JobListSheets::fail(Sheet sheet, const std::string& label, const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const JobEditFailure& failure) {
        alert_ = JobListTexts::openFailure(sheet, label, failure.message);
    } catch (const std::exception& other) {
        alert_ = JobListTexts::openFailure(sheet, label, other.what());
    } catch (...) {
        alert_ = JobListTexts::openFailure(sheet, label, "an unknown error");
    }
    Q_EMIT alertChanged();
}

void JobListSheets::cancelOpening() {
    requireMainThread("JobListSheets::cancelOpening");
    if (!opening_) {
        return;
    }
    ++openings_;
    opening_.reset();
    Q_EMIT openingChanged();
}

void JobListSheets::close(QObject* session, bool saved) {
    requireMainThread("JobListSheets::close");
    if (session == nullptr || session != active_.get()) {
        return;
    }
    const bool editor = activeKind_ != Sheet::log;
    const bool schedule = activeKind_ == Sheet::schedule;
    if (saved && editor && model_ != nullptr) {
        // The list's line says what was saved, not what an earlier action
        // did.
        model_->showSheetSaved(session->property("label").toString().toStdString(),
                               schedule ? "schedule" : "script",
                               session->property("message").toString().toStdString());
    }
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
