#include "MarnowUI/sessions/JobListModel.hpp"

#include <date/tz.h>

#include <QPointer>
#include <QPromise>
#include <algorithm>
#include <chrono>

#include "MarnowUI/model/ApprovalText.hpp"
#include "MarnowUI/model/FrequencySteps.hpp"
#include "MarnowUI/model/JobListTexts.hpp"
#include "MarnowUI/sessions/MainThread.hpp"
#include "MarnowUI/sessions/ReadyFuture.hpp"
#include "core/scheduling/ScheduleEditorModel.hpp"

namespace marnow::ui {
namespace {

QFuture<void> doneFuture() {
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

const date::time_zone* systemZone() {
    try {
        return date::current_zone();
    } catch (...) {
        return nullptr;
    }
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

std::vector<ValueListModel<JobRow>::Role> rowRoles() {
    using Role = ValueListModel<JobRow>::Role;
    return {
        textRole("label", &JobRow::label),
        textRole("name", &JobRow::name),
        textRole("title", &JobRow::title),
        textRole("note", &JobRow::note),
        textRole("noteDetail", &JobRow::noteDetail),
        Role{"mode", [](const JobRow& r) { return QVariant(qs(std::string(kindName(r.mode.kind)))); }},
        Role{"enabled", [](const JobRow& r) { return QVariant(r.enabled); }},
        Role{"stepIndex", [](const JobRow& r) { return QVariant(r.stepIndex); }},
        textRole("frequencyText", &JobRow::frequencyText),
        textRole("status", &JobRow::status),
        Role{"statusKind", [](const JobRow& r) { return QVariant(qs(std::string(kindName(r.statusKind)))); }},
        textRole("nextRun", &JobRow::nextRun),
        Role{"isRunning", [](const JobRow& r) { return QVariant(r.isRunning); }},
        Role{"editable", [](const JobRow& r) { return QVariant(r.editable); }},
        Role{"problem", [](const JobRow& r) { return QVariant(qs(r.problem.value_or(""))); }},
        Role{"offStep", [](const JobRow& r) { return QVariant(r.offStep); }},
        Role{"revision", [](const JobRow& r) { return QVariant(static_cast<qlonglong>(r.revision)); }},
        Role{"sliderEnabled", [](const JobRow& r) { return QVariant(r.sliderEnabled()); }},
        Role{"continuouslyEnabled", [](const JobRow& r) { return QVariant(r.continuouslyEnabled()); }},
        Role{"isContinuous", [](const JobRow& r) { return QVariant(r.isContinuous()); }},
        Role{"offEnabled", [](const JobRow& r) { return QVariant(r.offEnabled()); }},
        Role{"isOff", [](const JobRow& r) { return QVariant(r.isOff()); }},
        Role{"frequencyIdentity", [](const JobRow& r) { return QVariant(qs(r.frequencyIdentity())); }},
        Role{"awaitsApproval", [](const JobRow& r) { return QVariant(r.awaitsApproval); }},
        Role{"replacesApproved", [](const JobRow& r) { return QVariant(r.replacesApproved); }},
        textRole("statusDetail", &JobRow::statusDetail),
        Role{"reason", [](const JobRow& r) { return QVariant(qs(r.reason())); }},
    };
}

// An edit the editor dropped because it is going (with the model): nothing
// is left to report. Qt 6.4's onFailed reads the result of a future that was
// cancelled without an exception, which it does not have; so the cancel ends
// the action first, on any thread and whatever the model's state.
const auto droppedEdit = [] { return doneFuture(); };

// The mode change an edit asks for, when it can drop part of a schedule.
std::optional<ScheduleEditorModel::ModeChange> modeChangeOf(const ScheduleEdit& edit) {
    if (std::holds_alternative<ScheduleEvery>(edit)) {
        return ScheduleEditorModel::ModeChange::interval;
    }
    if (std::holds_alternative<ScheduleCalendar>(edit)) {
        return ScheduleEditorModel::ModeChange::calendar;
    }
    if (std::holds_alternative<ScheduleContinuous>(edit)) {
        return ScheduleEditorModel::ModeChange::continuous;
    }
    return std::nullopt;
}

}  // namespace

JobListModel::JobListModel(const std::string& supportDir, JobListSeams seams, QObject* parent)
    : QObject(parent),
      seams_(std::move(seams)),
      sleep_(seams_.sleep ? seams_.sleep : std::make_shared<BoottimeSleep>()),
      tasks_(seams_.tasks ? seams_.tasks : TaskRunner::files()),
      timeZone_(seams_.timeZone != nullptr ? seams_.timeZone : systemZone()) {
    requireMainThread("JobListModel::JobListModel");
    if (!seams_.now) {
        seams_.now = [] {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            return Date(std::chrono::duration<double>(since).count());
        };
    }
    editor_ = std::make_unique<JobEditor>(JobEditor::storeFor(supportDir, seams_.store), seams_.client,
                                          sleep_, nullptr, seams_.files);
    editor_->setApprovals(seams_.approvals);
    rowsModel_ = new ValueListModel<JobRow>(rowRoles(), this);
    watch_ = new PathWatch(seams_.watchTasks, nullptr, this);
    connect(watch_, &PathWatch::changed, this, [this] {
        watchFolders();
        Q_EMIT filesChanged();
    });
    // A file written after the last read and before a new watch was in
    // place would wait for the next timed refresh: look again at once.
    connect(watch_, &PathWatch::watchesAdded, this, [this] {
        if (latestRefresh_ > 0) {
            Q_EMIT filesChanged();
        }
    });
    watchFolders();
}

void JobListModel::watchFolders() {
    const JobStore& store = editor_->store();
    watch_->watch({store.supportDir(), store.jobsDir()});
}

JobListModel::~JobListModel() = default;

// ---- State ----

std::vector<JobRow> JobListModel::visibleRows() const {
    std::string query = search_.toStdString();
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!query.empty() && blank(query.front())) {
        query.erase(query.begin());
    }
    while (!query.empty() && blank(query.back())) {
        query.pop_back();
    }
    if (query.empty()) {
        return rows_;
    }
    query = QString::fromStdString(query).toLower().toStdString();
    std::vector<JobRow> visible;
    for (const JobRow& r : rows_) {
        for (const std::string* field : {&r.title, &r.name, &r.note, &r.status, &r.frequencyText}) {
            if (QString::fromStdString(*field).toLower().toStdString().find(query) != std::string::npos) {
                visible.push_back(r);
                break;
            }
        }
    }
    return visible;
}

const std::optional<JobRow> JobListModel::row(const std::string& label) const {
    for (const JobRow& r : rows_) {
        if (r.label == label) {
            return r;
        }
    }
    return std::nullopt;
}

std::int64_t JobListModel::revision(const std::string& label) const {
    const auto found = revisions_.find(label);
    return found != revisions_.end() ? found->second : 0;
}

void JobListModel::setSearch(const QString& search) {
    requireMainThread("JobListModel::setSearch");
    if (search == search_) {
        return;
    }
    search_ = search;
    publishRows();
    Q_EMIT searchChanged();
}

QString JobListModel::summary() const {
    // The rows the window shows, and among them those that wait for
    // approval; a new file that waits runs nothing, so it is not counted as
    // enabled.
    std::int64_t jobs = 0;
    std::int64_t enabled = 0;
    std::int64_t running = 0;
    std::int64_t waiting = 0;
    for (const JobRow& r : visibleRows()) {
        ++jobs;
        waiting += r.awaitsApproval ? 1 : 0;
        enabled += r.enabled && !(r.awaitsApproval && !r.replacesApproved) ? 1 : 0;
        running += r.isRunning ? 1 : 0;
    }
    return qs(JobListTexts::summary(jobs, enabled, running, waiting));
}

void JobListModel::showSheetSaved(const std::string& label, const std::string& what,
                                  const std::string& editorLine) {
    requireMainThread("JobListModel::showSheetSaved");
    setMessage(JobListTexts::sheetSavedMessage(label, what, editorLine));
}

QString JobListModel::unreachableText() const {
    return qs(
        std::string(daemonSilent_ ? JobListTexts::daemonNotAnswering : JobListTexts::daemonNotReachable));
}

QString JobListModel::unreachableDetail() const {
    return qs(std::string(daemonSilent_ ? JobListTexts::daemonNotAnsweringDetail
                                        : JobListTexts::daemonNotReachableDetail));
}

QString JobListModel::turnOnOffer() const {
    return qs(turnOnOffer_.value_or(""));
}

QString JobListModel::messageText() const {
    return qs(message_.value_or(""));
}

QString JobListModel::pendingMessage() const {
    return pending_ ? qs(pending_->message) : QString();
}

QString JobListModel::fullDiskAccessText() const {
    return qs(std::string(rawValue(fullDiskAccess_)));
}

QString JobListModel::fullDiskAccessMessage() const {
    return qs(JobListTexts::fullDiskAccessMessage());
}

QString JobListModel::detectedPlistsMessage() const {
    return qs(JobListTexts::detectedPlistsMessage(detectedPlists_));
}

QStringList JobListModel::busyLabels() const {
    QStringList labels;
    for (const std::string& label : busy_) {
        labels.append(qs(label));
    }
    return labels;
}

void JobListModel::setRefreshInterval(double seconds) {
    requireMainThread("JobListModel::setRefreshInterval");
    if (seconds == refreshInterval_) {
        return;
    }
    refreshInterval_ = seconds;
    Q_EMIT refreshIntervalChanged();
}

std::int64_t JobListModel::fallbackInterval(const std::string& label) const {
    const JobNote* note = seams_.notes.find(label);
    if (note != nullptr && note->recommendedInterval && *note->recommendedInterval > 0) {
        return FrequencySteps::seconds[static_cast<std::size_t>(
            FrequencySteps::nearestIndex(*note->recommendedInterval))];
    }
    return 3600;
}

// ---- Refresh ----

QFuture<void> JobListModel::refresh() {
    requireMainThread("JobListModel::refresh");
    const std::int64_t number = ++latestRefresh_;
    ++counter_;
    IPCRequest request;
    request.id = appRequestIdPrefix() + "-l" + std::to_string(counter_);
    request.verb = IPCVerb::list;
    request.kill = false;
    request.force = false;
    request.stream = IPCLogStream::stdOut;
    request.lines = 50;
    const std::optional<PendingChange> pendingCopy = pending_;

    // The three requests start at once.
    QFuture<std::optional<FullDiskAccessStatus>> status =
        seams_.fullDiskAccess ? seams_.fullDiskAccess->currentStatus().then([](FullDiskAccessStatus s) {
            return std::optional<FullDiskAccessStatus>(s);
        })
                              : readyFuture(std::optional<FullDiskAccessStatus>());
    QFuture<std::optional<std::vector<DetectedPlistItem>>> detected =
        seams_.detectedPlists
            ? seams_.detectedPlists->activeDetectedPlists().then([](std::vector<DetectedPlistItem> items) {
                  return std::optional<std::vector<DetectedPlistItem>>(std::move(items));
              })
            : readyFuture(std::optional<std::vector<DetectedPlistItem>>());
    QFuture<CtlSendResult> list = seams_.client->send(request);

    struct Gathered {
        std::optional<FullDiskAccessStatus> status;
        std::optional<std::vector<DetectedPlistItem>> detected;
        Date now;
    };
    auto gathered = std::make_shared<Gathered>();
    return queuedThen(
        queuedThen(
            queuedThen(
                queuedThen(queuedThen(status, this,
                                      [gathered, detected](std::optional<FullDiskAccessStatus> s) mutable {
                                          gathered->status = s;
                                          return detected;
                                      })
                               .unwrap(),
                           this,
                           [gathered, list](std::optional<std::vector<DetectedPlistItem>> d) mutable {
                               gathered->detected = std::move(d);
                               return list;
                           })
                    .unwrap(),
                this,
                [this, id = request.id](const CtlSendResult& answer) { return withApproved(answer, id); })
                .unwrap(),
            this,
            [this, gathered, pendingCopy](const CtlSendResult& answer) {
                // 6. The snapshot, off the GUI thread.
                gathered->now = seams_.now();
                return detached(*tasks_, [answer, store = editor_->store(), notes = seams_.notes,
                                          now = gathered->now, pendingCopy, zone = timeZone_] {
                    return JobSnapshotLoader::load(answer, store, notes, now, pendingCopy, zone);
                });
            })
            .unwrap(),
        this, [this, gathered, pendingCopy, number](JobSnapshot loaded) {
            // 7. Only the newest refresh applies.
            if (number != latestRefresh_) {
                return;
            }
            if (gathered->status) {
                updateFullDiskAccess(*gathered->status, gathered->now);
            }
            if (gathered->detected) {
                detectedPlists_ = std::move(*gathered->detected);
                Q_EMIT detectedPlistsChanged();
            }
            if (daemonReachable_ != loaded.reachable || daemonSilent_ != loaded.silent) {
                daemonReachable_ = loaded.reachable;
                daemonSilent_ = loaded.silent;
                Q_EMIT daemonReachableChanged();
            }
            // A folder made since the last look is watched from now on.
            watchFolders();
            for (JobRow& r : loaded.rows) {
                r.revision = revision(r.label);
            }
            rows_ = std::move(loaded.rows);
            publishRows();
            offerTurnOn();
            dropStaleWaiting();
            if (loaded.pendingStale && pendingCopy && pending_ && *pendingCopy == *pending_) {
                const std::string label = pending_->label;
                setPending(std::nullopt);
                bumpRevision(label);
                setMessage(std::string(JobListTexts::pendingFileChanged));
            }
        });
}

QFuture<CtlSendResult> JobListModel::withApproved(const CtlSendResult& list, const std::string& listId) {
    // While a changed file waits the daemon runs the approved version, whose
    // schedule only `status` gives: asked for each waiting job at once.
    const std::vector<std::string> waiting = JobSnapshotLoader::waitingLabels(list);
    if (waiting.empty()) {
        return readyFuture(list);
    }
    QList<QFuture<CtlSendResult>> answers;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        IPCRequest request;
        request.id = listId + "-s" + std::to_string(i + 1);
        request.verb = IPCVerb::status;
        request.label = waiting[i];
        request.kill = false;
        request.force = false;
        request.stream = IPCLogStream::stdOut;
        request.lines = 50;
        answers.append(seams_.client->send(request));
    }
    return QtFuture::whenAll(answers.begin(), answers.end())
        .then([list](const QList<QFuture<CtlSendResult>>& done) {
            std::vector<CtlSendResult> statuses;
            for (const QFuture<CtlSendResult>& answer : done) {
                if (!answer.isCanceled() && answer.resultCount() > 0) {
                    statuses.push_back(answer.result());
                }
            }
            return JobSnapshotLoader::withStatuses(list, statuses);
        });
}

void JobListModel::updateFullDiskAccess(FullDiskAccessStatus status, Date now) {
    if (status != FullDiskAccessStatus::unknown || fullDiskAccess_ == FullDiskAccessStatus::unknown) {
        fullDiskAccessUnknownSince_.reset();
        if (fullDiskAccess_ != status) {
            fullDiskAccess_ = status;
            Q_EMIT fullDiskAccessChanged();
        }
        return;
    }
    if (!fullDiskAccessUnknownSince_) {
        fullDiskAccessUnknownSince_ = now;
    }
    if (now.secondsSince1970() - fullDiskAccessUnknownSince_->secondsSince1970() >
        seams_.fullDiskAccessUnknownGrace) {
        fullDiskAccess_ = FullDiskAccessStatus::unknown;
        fullDiskAccessUnknownSince_.reset();
        Q_EMIT fullDiskAccessChanged();
    }
}

// ---- Row actions ----

QFuture<void> JobListModel::setStep(const QString& labelText, int index) {
    requireMainThread("JobListModel::setStep");
    const std::string label = labelText.toStdString();
    const std::optional<JobRow> r = row(label);
    const int step = std::clamp(index, 0, FrequencySteps::lastIndex);
    const std::int64_t seconds = FrequencySteps::seconds[static_cast<std::size_t>(step)];
    if (!r || !r->editable || !r->enabled || r->mode.kind == ScheduleMode::Kind::continuous ||
        isBusy(label) || (r->mode.kind == ScheduleMode::Kind::interval && r->mode.seconds == seconds)) {
        return doneFuture();
    }
    return applyEdit(ScheduleEvery{seconds}, label, FrequencySteps::labelForSeconds(seconds), std::nullopt);
}

QFuture<void> JobListModel::setContinuous(const QString& labelText, bool on) {
    requireMainThread("JobListModel::setContinuous");
    const std::string label = labelText.toStdString();
    const std::optional<JobRow> r = row(label);
    if (!r || !r->editable || !r->enabled || isBusy(label) ||
        (r->mode.kind == ScheduleMode::Kind::continuous) == on) {
        return doneFuture();
    }
    if (on) {
        return applyEdit(ScheduleContinuous{}, label, std::string("continuously"), std::nullopt);
    }
    const std::int64_t seconds = fallbackInterval(label);
    return applyEdit(ScheduleEvery{seconds}, label, FrequencySteps::labelForSeconds(seconds), std::nullopt);
}

QFuture<void> JobListModel::setOff(const QString& labelText, bool off) {
    requireMainThread("JobListModel::setOff");
    const std::string label = labelText.toStdString();
    const std::optional<JobRow> r = row(label);
    if (r && !r->editable && (r->awaitsApproval || r->problem)) {
        // Only the daemon reaches the version it runs of a file the app may
        // not write.
        if (!r->offSwitchable || !off || isBusy(label)) {
            return doneFuture();
        }
        setBusy(label, true);
        setMessage(std::nullopt);
        return queuedThen(editor_->switchOffThroughDaemon(label), this,
                          [this, label](const EditResult& result) {
                              reportEdit(label, result);
                              return finishEdit(label);
                          })
            .onCanceled(droppedEdit)
            .unwrap();
    }
    if (!r || !r->editable || isBusy(label) || r->enabled != off) {
        return doneFuture();
    }
    if (off) {
        return applyEdit(ScheduleOff{}, label, std::string("off"), std::nullopt);
    }
    return applyEdit(ScheduleOn{}, label, std::string("on"), std::nullopt);
}

QFuture<void> JobListModel::turnOn() {
    requireMainThread("JobListModel::turnOn");
    if (!turnOnOffer_) {
        return doneFuture();
    }
    const std::string label = *turnOnOffer_;
    return setOff(qs(label), false);
}

QFuture<void> JobListModel::confirmPending() {
    requireMainThread("JobListModel::confirmPending");
    if (!pending_ || isBusy(pending_->label)) {
        return doneFuture();
    }
    const PendingChange change = *pending_;
    setPending(std::nullopt);
    return applyEdit(change.edit, change.label, std::nullopt, change.baseline);
}

void JobListModel::cancelPending() {
    requireMainThread("JobListModel::cancelPending");
    if (!pending_) {
        return;
    }
    const std::string label = pending_->label;
    setPending(std::nullopt);
    setMessage(std::string(JobListTexts::nothingChanged));
    bumpRevision(label);
}

QFuture<void> JobListModel::applyEdit(const ScheduleEdit& edit, const std::string& label,
                                      const std::optional<std::string>& description,
                                      const std::optional<FileIdentity>& baseline) {
    // 1.
    if (isBusy(label)) {
        return doneFuture();
    }
    setBusy(label, true);
    setMessage(std::nullopt);

    // 2. to 5. Without a baseline: read (on the editor's runner), and hold
    // what would drop something.
    if (!baseline) {
        return queuedThen(editor_->readDetached(label), this,
                          [this, edit, label, description](QFuture<JobEditor::ReadOutcome> done) {
                              std::optional<JobStore::ReadResult> read;
                              try {
                                  JobEditor::ReadOutcome outcome = done.result();
                                  if (auto* failure = std::get_if<JobEditFailure>(&outcome)) {
                                      setMessage(JobListTexts::failureMessage(label, failure->message));
                                  } else {
                                      read = std::get<JobStore::ReadResult>(std::move(outcome));
                                  }
                              } catch (const std::exception& error) {
                                  setMessage(JobListTexts::errorMessage(label, error.what()));
                              }
                              if (!read) {
                                  return finishEdit(label);
                              }
                              if (holdsDropped(edit, label, description, *read)) {
                                  return doneFuture();
                              }
                              return writeEdit(edit, label, std::nullopt);
                          })
            .onCanceled(droppedEdit)
            .unwrap();
    }
    return writeEdit(edit, label, baseline);
}

bool JobListModel::holdsDropped(const ScheduleEdit& edit, const std::string& label,
                                const std::optional<std::string>& description,
                                const JobStore::ReadResult& read) {
    const auto change = modeChangeOf(edit);
    if (!change) {
        return false;
    }
    const std::vector<std::string> dropped = ScheduleEditorModel::discarded(*change, read.job.triggers);
    if (dropped.empty()) {
        return false;
    }
    if (pending_ && pending_->label != label) {
        bumpRevision(pending_->label);
    }
    const std::optional<JobRow> current = row(label);
    const std::string currentText =
        current ? current->frequencyText : JobRowTexts::describeTriggers(read.job.triggers);
    setPending(PendingChange{
        label, edit, JobRowTexts::pendingMessage(label, currentText, description, dropped), read.identity});
    setBusy(label, false);
    return true;
}

QFuture<void> JobListModel::writeEdit(const ScheduleEdit& edit, const std::string& label,
                                      const std::optional<FileIdentity>& baseline) {
    // 6. to 8. Write, report, then refresh.
    return queuedThen(editor_->apply(edit, label, baseline), this,
                      [this, label](const EditResult& result) {
                          reportEdit(label, result);
                          return finishEdit(label);
                      })
        .onCanceled(droppedEdit)
        .onFailed([this, label](const std::exception& error) {
            setMessage(JobListTexts::errorMessage(label, error.what()));
            return finishEdit(label);
        })
        .unwrap();
}

QFuture<void> JobListModel::reviewAndApprove(const QString& labelText) {
    requireMainThread("JobListModel::reviewAndApprove");
    const std::string label = labelText.toStdString();
    const std::optional<JobRow> r = row(label);
    if (!r || !r->awaitsApproval || isBusy(label)) {
        return doneFuture();
    }
    setBusy(label, true);
    setMessage(std::nullopt);
    return queuedThen(editor_->approveAsRead(label, r->replacesApproved), this,
                      [this, label](const EditResult& result) {
                          const auto* applied = std::get_if<AppliedEdit>(&result);
                          if (applied == nullptr) {
                              setMessage(JobListTexts::failureMessage(
                                  label, std::get<JobEditFailure>(result).message));
                              return finishEdit(label);
                          }
                          const std::string approved = ApprovalText::approvedMessage(label, applied->reload);
                          setMessage(approved);
                          // The job may stay off (a file written with "enabled": false):
                          // the first refresh that shows it approved shows whether it is off (the
                          // refresh after the reload, or a newer one that replaced it), and the
                          // line says so.
                          approvedJustNow_ = std::make_pair(label, approved);
                          return queuedThen(finishEdit(label), this, [this] { offerTurnOn(); });
                      })
        .onCanceled(droppedEdit)
        .onFailed([this, label](const std::exception& error) {
            setMessage(JobListTexts::errorMessage(label, error.what()));
            return finishEdit(label);
        })
        .unwrap();
}

void JobListModel::reportEdit(const std::string& label, const EditResult& result) {
    if (const auto* applied = std::get_if<AppliedEdit>(&result)) {
        if (applied->note) {
            setMessage(*applied->note);
            return;
        }
        if (applied->setAside) {
            setMessage(JobListTexts::setAsideMessage(label, *applied->setAside));
            return;
        }
        setMessage(JobListTexts::editedMessage(label, applied->reload, applied->awaitsApproval));
        if (applied->awaitsApproval) {
            waiting_ = label;
        }
    } else {
        setMessage(JobListTexts::failureMessage(label, std::get<JobEditFailure>(result).message));
    }
}

void JobListModel::dropStaleWaiting() {
    if (!waiting_) {
        return;
    }
    const std::optional<JobRow> r = row(*waiting_);
    if (!r || (!r->awaitsApproval && !r->problem)) {
        setMessage(std::nullopt);
    }
}

QFuture<void> JobListModel::finishEdit(const std::string& label) {
    bumpRevision(label);
    // A refresh that never finishes normally still ends the edit; one that
    // is over before this is attached ends it after the action returned.
    return queuedThen(refresh().onCanceled([] {}), this, [this, label] { setBusy(label, false); });
}

void JobListModel::bumpRevision(const std::string& label) {
    const std::int64_t next = ++revisions_[label];
    for (JobRow& r : rows_) {
        if (r.label == label) {
            r.revision = next;
            publishRows();
            break;
        }
    }
}

// ---- Banners ----

QFuture<void> JobListModel::dismissDetectedPlists() {
    requireMainThread("JobListModel::dismissDetectedPlists");
    if (!seams_.detectedPlists || detectedPlists_.empty()) {
        return doneFuture();
    }
    std::vector<DetectedPlistItem> taken = std::move(detectedPlists_);
    detectedPlists_.clear();
    Q_EMIT detectedPlistsChanged();
    return seams_.detectedPlists->dismissAll(std::move(taken));
}

void JobListModel::openFullDiskAccessSettings() {
    requireMainThread("JobListModel::openFullDiskAccessSettings");
    if (seams_.openFullDiskAccess) {
        seams_.openFullDiskAccess();
    }
}

// ---- Publishing ----

void JobListModel::setMessage(std::optional<std::string> message) {
    waiting_.reset();
    turnOnOffer_.reset();
    message_ = std::move(message);
    Q_EMIT messageChanged();
    Q_EMIT turnOnBusyChanged();
}

void JobListModel::setPending(std::optional<PendingChange> pending) {
    pending_ = std::move(pending);
    Q_EMIT pendingChanged();
}

void JobListModel::setBusy(const std::string& label, bool busy) {
    if (busy) {
        busy_.insert(label);
    } else {
        busy_.erase(label);
    }
    Q_EMIT busyChanged();
    Q_EMIT turnOnBusyChanged();
}

void JobListModel::offerTurnOn() {
    if (!approvedJustNow_) {
        return;
    }
    const auto [label, approved] = *approvedJustNow_;
    const std::optional<JobRow> now = row(label);
    if (message_ != approved || !now) {
        approvedJustNow_.reset();  // another line replaced it, or the job went
        return;
    }
    if (now->awaitsApproval) {
        return;  // no refresh since the approval yet
    }
    if (isBusy(label)) {
        // The approval's own refresh has not ended: Turn On would do
        // nothing yet. Offered once it has.
        return;
    }
    approvedJustNow_.reset();
    if (!now->enabled) {
        setMessage(JobListTexts::staysOffMessage(approved, label));
        turnOnOffer_ = label;
        Q_EMIT messageChanged();
        Q_EMIT turnOnBusyChanged();
    }
}

void JobListModel::publishRows() {
    rowsModel_->assignByIdentity(visibleRows(), [](const JobRow& r) { return r.label; });
    Q_EMIT rowsChanged();
}

// ---- RefreshLoop ----

RefreshLoop::RefreshLoop(QObject* parent) : QObject(parent) {}

RefreshLoop::~RefreshLoop() {
    cancel_.cancel();
}

void RefreshLoop::setModel(JobListModel* model) {
    requireMainThread("RefreshLoop::setModel");
    if (model == model_) {
        return;
    }
    disconnect(changes_);
    model_ = model;
    if (model_ != nullptr) {
        changes_ = connect(model_, &JobListModel::filesChanged, this, &RefreshLoop::filesChanged);
    }
    Q_EMIT modelChanged();
    restart();
}

void RefreshLoop::filesChanged() {
    if (!active_ || model_ == nullptr) {
        return;
    }
    if (refreshing_) {
        again_ = true;
        return;
    }
    restart();
}

void RefreshLoop::setActive(bool active) {
    requireMainThread("RefreshLoop::setActive");
    if (active == active_) {
        return;
    }
    active_ = active;
    Q_EMIT activeChanged();
    restart();
}

void RefreshLoop::restart() {
    stop();
    if (active_ && model_ != nullptr) {
        round(run_);
    }
}

void RefreshLoop::stop() {
    cancel_.cancel();
    cancel_ = Cancellation();
    ++run_;
    refreshing_ = false;
    again_ = false;
}

void RefreshLoop::round(std::uint64_t run) {
    if (run != run_ || model_ == nullptr) {
        return;
    }
    ++rounds_;
    refreshing_ = true;
    QPointer<JobListModel> model = model_;
    const Cancellation cancel = cancel_;
    queuedThen(model_->refresh().onCanceled([] {}), this, [this, run, model, cancel] {
        if (run != run_ || model.isNull() || cancel.isCancelled()) {
            return;
        }
        refreshing_ = false;
        if (again_) {
            // Files changed while it ran: once more, from the event loop.
            again_ = false;
            QMetaObject::invokeMethod(
                this, [this, run] { round(run); }, Qt::QueuedConnection);
            return;
        }
        // Queued: a wait that ends at once (0 s) must not start the next
        // round inside this one; with a refresh that also finished at once
        // the loop would never return to the event loop.
        queuedThen(model->sleeper().after(model->refreshInterval(), cancel), this, [this, run, cancel] {
            if (!cancel.isCancelled()) {
                round(run);
            }
        });
    });
}

}  // namespace marnow::ui
