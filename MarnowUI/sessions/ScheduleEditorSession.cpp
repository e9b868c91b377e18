#include "MarnowUI/sessions/ScheduleEditorSession.hpp"

#include <QLocale>
#include <QPointer>
#include <QPromise>
#include <algorithm>
#include <cmath>
#include <exception>

#include "MarnowUI/model/DateText.hpp"
#include "MarnowUI/model/DisplayText.hpp"
#include "MarnowUI/model/FrequencySteps.hpp"
#include "MarnowUI/model/ScheduleEditorTexts.hpp"
#include "MarnowUI/model/ScheduleFindings.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/MainThread.hpp"
#include "cli/CtlSchedule.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/job/RawValue.hpp"
#include "core/scheduling/ScheduleEngine.hpp"

namespace marnow::ui {
namespace {

using CalendarRow = ScheduleEditorModel::CalendarRow;
using Condition = ScheduleEditorModel::Condition;
using ModeChange = ScheduleEditorModel::ModeChange;
using IntervalUnit = ScheduleEditorModel::IntervalUnit;

constexpr std::int64_t unitSeconds(IntervalUnit unit) noexcept {
    return static_cast<std::int64_t>(unit);
}

// number × the unit's length, or none when it does not fit.
std::optional<std::int64_t> product(std::int64_t number, IntervalUnit unit) noexcept {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(number, unitSeconds(unit), &out)) {
        return std::nullopt;
    }
    return out;
}

std::string_view unitName(IntervalUnit unit) noexcept {
    switch (unit) {
        case IntervalUnit::seconds:
            return "seconds";
        case IntervalUnit::minutes:
            return "minutes";
        case IntervalUnit::hours:
            return "hours";
        case IntervalUnit::days:
            return "days";
    }
    return "hours";
}

std::optional<IntervalUnit> unitFromName(std::string_view name) noexcept {
    for (const IntervalUnit unit : ScheduleEditorModel::allIntervalUnits) {
        if (unitName(unit) == name) {
            return unit;
        }
    }
    return std::nullopt;
}

QString qText(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}

QString idText(ScheduleEditorModel::ID id) {
    return QString::number(id.value);
}

std::optional<ScheduleEditorModel::ID> idFrom(const QString& text) {
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return ScheduleEditorModel::ID{value};
}

QVariant optionalInt(const std::optional<std::int64_t>& value) {
    return value ? QVariant::fromValue<qint64>(*value) : QVariant();
}

// The menu position of a value: 0 for absent, value - low + 1 inside the
// range, -1 (no choice) outside.
int menuIndex(const std::optional<std::int64_t>& value, std::int64_t low, std::int64_t high) {
    if (!value) {
        return 0;
    }
    if (*value < low || *value > high) {
        return -1;
    }
    return static_cast<int>(*value - low + 1);
}

// The chosen day chip: weekday modulo 7 (the remainder keeps the sign, so a
// negative weekday chooses none); -1 for none or absent.
int dayChip(const std::optional<std::int64_t>& weekday) {
    if (!weekday) {
        return -1;
    }
    const std::int64_t chip = *weekday % 7;
    return chip < 0 ? -1 : static_cast<int>(chip);
}

bool jointTime(const CalendarRow& row) {
    return row.hour && row.minute && *row.hour >= 0 && *row.hour <= 23 && *row.minute >= 0 &&
           *row.minute <= 59;
}

std::vector<ValueListModel<CalendarRow>::Role> calendarRoles() {
    using Role = ValueListModel<CalendarRow>::Role;
    return {
        Role{"rowId", [](const CalendarRow& r) { return QVariant(idText(r.id)); }},
        Role{"minute", [](const CalendarRow& r) { return optionalInt(r.minute); }},
        Role{"hour", [](const CalendarRow& r) { return optionalInt(r.hour); }},
        Role{"day", [](const CalendarRow& r) { return optionalInt(r.day); }},
        Role{"weekday", [](const CalendarRow& r) { return optionalInt(r.weekday); }},
        Role{"month", [](const CalendarRow& r) { return optionalInt(r.month); }},
        Role{"anyDay", [](const CalendarRow& r) { return QVariant(!r.weekday.has_value()); }},
        Role{"dayChip", [](const CalendarRow& r) { return QVariant(dayChip(r.weekday)); }},
        Role{"timeJoint", [](const CalendarRow& r) { return QVariant(jointTime(r)); }},
        Role{"hourIndex", [](const CalendarRow& r) { return QVariant(menuIndex(r.hour, 0, 23)); }},
        Role{"minuteIndex", [](const CalendarRow& r) { return QVariant(menuIndex(r.minute, 0, 59)); }},
        Role{"dayIndex", [](const CalendarRow& r) { return QVariant(menuIndex(r.day, 1, 31)); }},
        Role{"monthText",
             [](const CalendarRow& r) {
                 return QVariant(r.month ? QStringLiteral("month ") + QString::number(*r.month) : QString());
             }},
    };
}

std::vector<ValueListModel<Condition>::Role> conditionRoles() {
    using Role = ValueListModel<Condition>::Role;
    return {
        Role{"conditionId", [](const Condition& c) { return QVariant(idText(c.id)); }},
        Role{"subject", [](const Condition& c) { return QVariant(QString::fromStdString(c.subject)); }},
        Role{"expected", [](const Condition& c) { return QVariant(c.expected); }},
    };
}

CalendarRow* findRow(ScheduleEditorModel& form, const QString& rowId) {
    const auto id = idFrom(rowId);
    if (!id) {
        return nullptr;
    }
    for (CalendarRow& row : form.calendar) {
        if (row.id == *id) {
            return &row;
        }
    }
    return nullptr;
}

Condition* findCondition(std::vector<Condition>& list, const QString& conditionId) {
    const auto id = idFrom(conditionId);
    if (!id) {
        return nullptr;
    }
    for (Condition& condition : list) {
        if (condition.id == *id) {
            return &condition;
        }
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<ScheduleEditorSession> ScheduleEditorSession::make(const std::string& label,
                                                                   std::unique_ptr<JobEditor> editor,
                                                                   std::shared_ptr<const ScheduleClock> clock,
                                                                   std::optional<Date> scheduleAnchor,
                                                                   JobStore::ReadResult read) {
    requireMainThread("ScheduleEditorSession::make");
    return std::unique_ptr<ScheduleEditorSession>(new ScheduleEditorSession(
        label, std::move(editor), std::move(clock), scheduleAnchor, std::move(read)));
}

QFuture<ScheduleEditorSession::Made> ScheduleEditorSession::open(
    const std::string& label, const std::string& supportDir, std::shared_ptr<const JobControlClient> client,
    std::shared_ptr<const ScheduleClock> clock, std::optional<Date> scheduleAnchor,
    std::shared_ptr<Sleep> sleep, OwnerApprovals* approvals, std::shared_ptr<TaskRunner> tasks) {
    if (!sleep) {
        sleep = std::make_shared<BoottimeSleep>();
    }
    if (!tasks) {
        tasks = TaskRunner::files();
    }
    JobStore store = JobEditor::storeFor(supportDir);
    // The job file may sit on a mount that does not answer.
    auto read = detached(*tasks, [store, label] {
        try {
            return store.readWithIdentity(label);
        } catch (const JobStoreError& error) {
            throw JobEditFailure{jobStoreErrorDisplayText(error), false};
        }
    });
    return read.then(QtFuture::Launch::Sync,
                     [label, store, client = std::move(client), clock = std::move(clock), scheduleAnchor,
                      sleep = std::move(sleep),
                      approvals = QPointer<OwnerApprovals>(approvals)](JobStore::ReadResult job) {
                         return Made([label, store, client, clock, scheduleAnchor, sleep, approvals, job] {
                             auto editor = std::make_unique<JobEditor>(store, client, sleep);
                             editor->setApprovals(approvals.data());
                             return make(label, std::move(editor), clock, scheduleAnchor, job);
                         });
                     });
}

ScheduleEditorSession::ScheduleEditorSession(std::string label, std::unique_ptr<JobEditor> editor,
                                             std::shared_ptr<const ScheduleClock> clock,
                                             std::optional<Date> scheduleAnchor, JobStore::ReadResult read)
    : label_(std::move(label)),
      displayLabel_(DisplayText::plain(label_, 200)),
      editor_(std::move(editor)),
      clock_(std::move(clock)),
      scheduleAnchor_(scheduleAnchor),
      original_(read.job.triggers),
      baseline_(std::move(read.identity)),
      model_(original_),
      calendarRows_(std::make_unique<ValueListModel<CalendarRow>>(calendarRoles())),
      pathConditions_(std::make_unique<ValueListModel<Condition>>(conditionRoles())),
      jobConditions_(std::make_unique<ValueListModel<Condition>>(conditionRoles())),
      watchPaths_(
          std::make_unique<ValueListModel<std::string>>(std::vector<ValueListModel<std::string>::Role>{
              {"path", [](const std::string& path) { return QVariant(QString::fromStdString(path)); }}})),
      issues_(std::make_unique<ValueListModel<DisplayIssue>>(std::vector<ValueListModel<DisplayIssue>::Role>{
          {"issueId", [](const DisplayIssue& i) { return QVariant::fromValue<qint64>(i.id); }},
          {"isError", [](const DisplayIssue& i) { return QVariant(i.isError); }},
          {"text", [](const DisplayIssue& i) { return QVariant(QString::fromStdString(i.text)); }},
      })) {
    // The initial form: no interval check, then the fields follow it.
    syncIntervalFields();
    publishDerived();
}

ScheduleEditorSession::~ScheduleEditorSession() = default;

// ---- the form ----

void ScheduleEditorSession::setModel(ScheduleEditorModel next) {
    requireMainThread("ScheduleEditorSession::setModel");
    assign(std::move(next));
}

void ScheduleEditorSession::assign(ScheduleEditorModel next) {
    model_ = std::move(next);
    intervalCheck();
    Q_EMIT modelChanged();
    publishDerived();
}

void ScheduleEditorSession::publishDerived() {
    calendarRows_->assignByIdentity(model_.calendar, [](const CalendarRow& row) { return row.id.value; });
    pathConditions_->assignByIdentity(model_.pathConditions, [](const Condition& c) { return c.id.value; });
    jobConditions_->assignByIdentity(model_.jobConditions, [](const Condition& c) { return c.id.value; });
    watchPaths_->assignByPosition(model_.watchPaths);
    issues_->assignByPosition(issueList());
    Q_EMIT changed();
}

void ScheduleEditorSession::syncIntervalFields() {
    if (!model_.intervalSeconds) {
        return;
    }
    const auto [number, unit] = ScheduleEditorModel::intervalParts(*model_.intervalSeconds);
    if (number != intervalNumber_) {
        intervalNumber_ = number;
        Q_EMIT intervalNumberChanged();
    }
    if (unit != intervalUnit_) {
        intervalUnit_ = unit;
        Q_EMIT intervalUnitChanged();
    }
}

void ScheduleEditorSession::intervalCheck() {
    if (!model_.intervalSeconds) {
        return;
    }
    const auto shown = product(intervalNumber_, intervalUnit_);
    if (shown && *shown == *model_.intervalSeconds) {
        return;
    }
    syncIntervalFields();
}

void ScheduleEditorSession::setIntervalEnabled(bool on) {
    requireMainThread("ScheduleEditorSession::setIntervalEnabled");
    if (on && model_.intervalSeconds) {
        return;
    }
    ScheduleEditorModel next = model_;
    if (on) {
        next.intervalSeconds = 3600;
    } else {
        next.intervalSeconds.reset();
    }
    assign(std::move(next));
}

void ScheduleEditorSession::setIntervalNumber(qint64 number) {
    requireMainThread("ScheduleEditorSession::setIntervalNumber");
    const std::int64_t clamped = std::clamp<std::int64_t>(number, 0, maxIntervalNumber);
    if (clamped != intervalNumber_) {
        intervalNumber_ = clamped;
        Q_EMIT intervalNumberChanged();
    }
    ScheduleEditorModel next = model_;
    // At most 100,000,000 days: far inside 64 bits.
    next.intervalSeconds = clamped * unitSeconds(intervalUnit_);
    assign(std::move(next));
}

void ScheduleEditorSession::enterIntervalNumber(const QString& text) {
    requireMainThread("ScheduleEditorSession::enterIntervalNumber");
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    bool ok = false;
    const qlonglong number = locale.toLongLong(text.trimmed(), &ok);
    if (ok) {
        setIntervalNumber(number);
    }
}

void ScheduleEditorSession::setIntervalUnit(IntervalUnit unit) {
    requireMainThread("ScheduleEditorSession::setIntervalUnit");
    if (!model_.intervalSeconds) {
        if (unit != intervalUnit_) {
            intervalUnit_ = unit;
            Q_EMIT intervalUnitChanged();
        }
        return;
    }
    const auto seconds = product(intervalNumber_, unit);
    if (!seconds) {
        // Too long to hold: the fields and the interval stay as they are.
        return;
    }
    if (unit != intervalUnit_) {
        intervalUnit_ = unit;
        Q_EMIT intervalUnitChanged();
    }
    ScheduleEditorModel next = model_;
    next.intervalSeconds = *seconds;
    assign(std::move(next));
}

void ScheduleEditorSession::setIntervalUnit(const QString& unit) {
    if (const auto chosen = unitFromName(unit.toStdString())) {
        setIntervalUnit(*chosen);
    }
}

void ScheduleEditorSession::setAtStart(bool on) {
    requireMainThread("ScheduleEditorSession::setAtStart");
    ScheduleEditorModel next = model_;
    next.atStart = on;
    assign(std::move(next));
}

void ScheduleEditorSession::setManual(bool on) {
    requireMainThread("ScheduleEditorSession::setManual");
    ScheduleEditorModel next = model_;
    next.manual = on;
    assign(std::move(next));
}

// ---- calendar rows ----

void ScheduleEditorSession::addCalendarRow() {
    requireMainThread("ScheduleEditorSession::addCalendarRow");
    ScheduleEditorModel next = model_;
    next.addCalendarRow(CalendarRow(ScheduleEditorModel::ID::fresh(), 0, 0));
    assign(std::move(next));
}

void ScheduleEditorSession::removeCalendarRow(const QString& rowId) {
    requireMainThread("ScheduleEditorSession::removeCalendarRow");
    const auto id = idFrom(rowId);
    if (!id) {
        return;
    }
    ScheduleEditorModel next = model_;
    next.removeCalendarRow(*id);
    assign(std::move(next));
}

void ScheduleEditorSession::setCalendarField(const QString& rowId, const QString& field,
                                             const QVariant& value) {
    requireMainThread("ScheduleEditorSession::setCalendarField");
    ScheduleEditorModel next = model_;
    CalendarRow* row = findRow(next, rowId);
    if (row == nullptr) {
        return;
    }
    std::optional<std::int64_t> CalendarRow::*member = nullptr;
    if (field == QLatin1String("minute")) {
        member = &CalendarRow::minute;
    } else if (field == QLatin1String("hour")) {
        member = &CalendarRow::hour;
    } else if (field == QLatin1String("day")) {
        member = &CalendarRow::day;
    } else if (field == QLatin1String("weekday")) {
        member = &CalendarRow::weekday;
    } else {
        return;
    }
    if (!value.isValid() || value.isNull()) {
        (row->*member).reset();
    } else {
        bool ok = false;
        const qlonglong number = value.toLongLong(&ok);
        if (!ok) {
            return;
        }
        row->*member = number;
    }
    assign(std::move(next));
}

void ScheduleEditorSession::setCalendarTime(const QString& rowId, int hour, int minute) {
    requireMainThread("ScheduleEditorSession::setCalendarTime");
    ScheduleEditorModel next = model_;
    CalendarRow* row = findRow(next, rowId);
    if (row == nullptr) {
        return;
    }
    row->hour = hour;
    row->minute = minute;
    assign(std::move(next));
}

void ScheduleEditorSession::pressWeekdayChip(const QString& rowId, int chip) {
    requireMainThread("ScheduleEditorSession::pressWeekdayChip");
    if (chip < -1 || chip > 6) {
        return;
    }
    ScheduleEditorModel next = model_;
    CalendarRow* row = findRow(next, rowId);
    if (row == nullptr) {
        return;
    }
    if (chip == -1) {
        row->weekday.reset();
    } else if (!row->weekday) {
        row->weekday = chip;
    } else if (*row->weekday % 7 == chip) {
        row->weekday.reset();
    } else {
        row->weekday = chip;
    }
    assign(std::move(next));
}

// ---- keep-alive and watch paths ----

std::vector<Condition>* ScheduleEditorSession::conditionsOf(ScheduleEditorModel& form, const QString& kind) {
    if (kind == QLatin1String("path")) {
        return &form.pathConditions;
    }
    if (kind == QLatin1String("job")) {
        return &form.jobConditions;
    }
    return nullptr;
}

void ScheduleEditorSession::setKeepAliveMode(const QString& mode) {
    requireMainThread("ScheduleEditorSession::setKeepAliveMode");
    const auto chosen = fromRawValue<KeepAliveMode>(mode.toStdString());
    if (!chosen) {
        return;
    }
    ScheduleEditorModel next = model_;
    next.keepAliveMode = *chosen;
    assign(std::move(next));
}

void ScheduleEditorSession::addCondition(const QString& kind) {
    requireMainThread("ScheduleEditorSession::addCondition");
    ScheduleEditorModel next = model_;
    std::vector<Condition>* list = conditionsOf(next, kind);
    if (list == nullptr) {
        return;
    }
    list->push_back(Condition{ScheduleEditorModel::ID::fresh(), std::string(), true});
    assign(std::move(next));
}

void ScheduleEditorSession::removeCondition(const QString& kind, const QString& conditionId) {
    requireMainThread("ScheduleEditorSession::removeCondition");
    ScheduleEditorModel next = model_;
    std::vector<Condition>* list = conditionsOf(next, kind);
    const auto id = idFrom(conditionId);
    if (list == nullptr || !id) {
        return;
    }
    std::erase_if(*list, [&](const Condition& c) { return c.id == *id; });
    assign(std::move(next));
}

void ScheduleEditorSession::setConditionSubject(const QString& kind, const QString& conditionId,
                                                const QString& subject) {
    requireMainThread("ScheduleEditorSession::setConditionSubject");
    ScheduleEditorModel next = model_;
    std::vector<Condition>* list = conditionsOf(next, kind);
    Condition* condition = list != nullptr ? findCondition(*list, conditionId) : nullptr;
    if (condition == nullptr) {
        return;
    }
    condition->subject = subject.toStdString();
    assign(std::move(next));
}

void ScheduleEditorSession::setConditionExpected(const QString& kind, const QString& conditionId,
                                                 bool expected) {
    requireMainThread("ScheduleEditorSession::setConditionExpected");
    ScheduleEditorModel next = model_;
    std::vector<Condition>* list = conditionsOf(next, kind);
    Condition* condition = list != nullptr ? findCondition(*list, conditionId) : nullptr;
    if (condition == nullptr) {
        return;
    }
    condition->expected = expected;
    assign(std::move(next));
}

void ScheduleEditorSession::addWatchPath() {
    requireMainThread("ScheduleEditorSession::addWatchPath");
    ScheduleEditorModel next = model_;
    next.watchPaths.emplace_back();
    assign(std::move(next));
}

void ScheduleEditorSession::setWatchPath(int index, const QString& path) {
    requireMainThread("ScheduleEditorSession::setWatchPath");
    if (index < 0 || index >= static_cast<int>(model_.watchPaths.size())) {
        return;
    }
    ScheduleEditorModel next = model_;
    next.watchPaths[static_cast<std::size_t>(index)] = path.toStdString();
    assign(std::move(next));
}

void ScheduleEditorSession::removeWatchPath(int index) {
    requireMainThread("ScheduleEditorSession::removeWatchPath");
    if (index < 0 || index >= static_cast<int>(model_.watchPaths.size())) {
        return;
    }
    ScheduleEditorModel next = model_;
    next.watchPaths.erase(next.watchPaths.begin() + index);
    assign(std::move(next));
}

// ---- switching the schedule type ----

void ScheduleEditorSession::requestModeChange(ModeChange change) {
    requireMainThread("ScheduleEditorSession::requestModeChange");
    std::vector<std::string> lost = ScheduleEditorModel::discarded(change, model_.triggers());
    if (lost.empty()) {
        applyModeChange(change);
        return;
    }
    std::string question = ScheduleEditorTexts::modeChangeQuestion(label_, change, lost);
    setPending(PendingModeChange{change, std::move(lost), std::move(question)});
}

void ScheduleEditorSession::requestModeChange(const QString& mode) {
    if (const auto change = ScheduleEditorTexts::modeFromKey(mode.toStdString())) {
        requestModeChange(*change);
    }
}

void ScheduleEditorSession::confirmModeChange() {
    requireMainThread("ScheduleEditorSession::confirmModeChange");
    if (!pending_) {
        return;
    }
    const ModeChange change = pending_->change;
    setPending(std::nullopt);
    applyModeChange(change);
}

void ScheduleEditorSession::cancelModeChange() {
    requireMainThread("ScheduleEditorSession::cancelModeChange");
    setPending(std::nullopt);
}

void ScheduleEditorSession::applyModeChange(ModeChange change) {
    const Triggers current = model_.triggers();
    ScheduleEdit edit = ScheduleContinuous{};
    switch (change) {
        case ModeChange::continuous:
            edit = ScheduleContinuous{};
            break;
        case ModeChange::calendar: {
            std::vector<CalendarEntry> entries = current.calendar;
            if (entries.empty()) {
                entries.push_back(
                    CalendarEntry(0, 0, std::nullopt, std::nullopt, std::nullopt));  // every day at 00:00
            }
            edit = ScheduleCalendar{std::move(entries)};
            break;
        }
        case ModeChange::interval: {
            std::int64_t seconds = 3600;
            if (current.interval) {
                seconds = *current.interval;
            } else if (!current.calendar.empty()) {
                const int step =
                    FrequencySteps::nearestIndex(FrequencySteps::approximatePeriod(current.calendar));
                seconds = FrequencySteps::seconds[static_cast<std::size_t>(step)];
            }
            edit = ScheduleEvery{seconds};
            break;
        }
    }
    JobDefinition scratch("com.example.editor", {"/usr/bin/true"}, true, "", std::nullopt, JobEnvironment(),
                          std::nullopt, std::nullopt, current, Limits(), Policy(), std::nullopt);
    CtlSchedule::apply(edit, scratch);
    assign(ScheduleEditorModel(scratch.triggers));
}

// ---- reading again and saving ----

QFuture<bool> ScheduleEditorSession::reload() {
    requireMainThread("ScheduleEditorSession::reload");
    reloading_ = true;
    Q_EMIT reloadingChanged();
    Q_EMIT changed();
    return queuedThen(editor_->readDetached(label_), this, [this](QFuture<JobEditor::ReadOutcome> done) {
        reloading_ = false;
        Q_EMIT reloadingChanged();
        Q_EMIT changed();
        std::optional<JobEditor::ReadOutcome> outcome;
        try {
            outcome = done.result();
        } catch (const std::exception& error) {
            setMessage(ScheduleEditorTexts::errorMessage(label_, error.what()));
            return false;
        } catch (...) {
            setMessage(ScheduleEditorTexts::errorMessage(label_, "an unknown error"));
            return false;
        }
        if (const auto* failure = std::get_if<JobEditFailure>(&*outcome)) {
            setMessage(ScheduleEditorTexts::failureMessage(label_, failure->message));
            return false;
        }
        JobStore::ReadResult& read = std::get<JobStore::ReadResult>(*outcome);
        if (!(TimeSignature(read.job.triggers) == TimeSignature(original_))) {
            scheduleAnchor_.reset();
        }
        original_ = read.job.triggers;
        baseline_ = std::move(read.identity);
        assign(ScheduleEditorModel(original_));
        setPending(std::nullopt);
        setConflict(std::nullopt);
        setMessage(std::nullopt);
        syncIntervalFields();
        return true;
    });
}

void ScheduleEditorSession::reloadOrReport() {
    requireMainThread("ScheduleEditorSession::reloadOrReport");
    (void)reload();
}

QFuture<bool> ScheduleEditorSession::finishSave(bool saved) {
    Q_EMIT saveFinished(saved);
    QPromise<bool> promise;
    promise.start();
    promise.addResult(saved);
    promise.finish();
    return promise.future();
}

QFuture<bool> ScheduleEditorSession::save() {
    requireMainThread("ScheduleEditorSession::save");
    if (saving_ || pending_ || reloading_) {
        return finishSave(false);
    }
    Triggers written = model_.triggers();
    if (written == original_) {
        return finishSave(true);
    }
    if (model_.hasErrors()) {
        setMessage(std::string(ScheduleEditorTexts::fixErrorsBeforeSaving));
        return finishSave(false);
    }
    setSaving(true);
    setMessage(std::nullopt);
    QFuture<EditResult> applying;
    try {
        applying = editor_->applyTriggers(written, label_, baseline_);
    } catch (const std::exception& error) {
        // Not one of the editor's own failures: its own description.
        setMessage(ScheduleEditorTexts::errorMessage(label_, error.what()));
        setSaving(false);
        return finishSave(false);
    }
    // Queued: an answer the editor had at once (a conflict, a reload
    // answered before this is attached) still ends the save after save()
    // has returned.
    return queuedThen(applying, this,
                      [this, written = std::move(written)](const EditResult& result) {
                          return saveEnded(written, result);
                      })
        .unwrap();
}

QFuture<bool> ScheduleEditorSession::saveEnded(const Triggers& written, const EditResult& result) {
    if (const auto* failure = std::get_if<JobEditFailure>(&result)) {
        if (failure->isConflict) {
            setConflict(ScheduleEditorTexts::conflictText(label_));
        } else {
            setMessage(ScheduleEditorTexts::failureMessage(label_, failure->message));
        }
        setSaving(false);
        return finishSave(false);
    }
    const AppliedEdit& applied = std::get<AppliedEdit>(result);
    setMessage(ScheduleEditorTexts::savedMessage(label_, applied.reload, applied.awaitsApproval));
    setConflict(std::nullopt);
    // The file's new identity, only while it still holds what was written:
    // a change made meanwhile by another writer must meet the conflict check.
    // Read on the editor's task runner; the save ends once it is in.
    return queuedThen(editor_->readDetached(label_), this,
                      [this, written](QFuture<JobEditor::ReadOutcome> done) {
                          try {
                              const JobEditor::ReadOutcome reread = done.result();
                              if (const auto* read = std::get_if<JobStore::ReadResult>(&reread);
                                  read != nullptr && read->job.triggers == written) {
                                  baseline_ = read->identity;
                              }
                          } catch (...) {
                              // The old baseline stays; the next save meets the conflict path.
                          }
                          if (!(TimeSignature(written) == TimeSignature(original_))) {
                              scheduleAnchor_ = clock_->now();
                          }
                          original_ = written;
                          setSaving(false);
                          Q_EMIT saveFinished(true);
                          return true;
                      });
}

// ---- published state ----

void ScheduleEditorSession::setMessage(std::optional<std::string> text) {
    message_ = std::move(text);
    Q_EMIT messageChanged();
}

void ScheduleEditorSession::setConflict(std::optional<std::string> text) {
    conflict_ = std::move(text);
    Q_EMIT conflictChanged();
    Q_EMIT changed();
}

void ScheduleEditorSession::setSaving(bool on) {
    saving_ = on;
    Q_EMIT savingChanged();
    Q_EMIT changed();
}

void ScheduleEditorSession::setPending(std::optional<PendingModeChange> pending) {
    pending_ = std::move(pending);
    Q_EMIT pendingModeChangeChanged();
    Q_EMIT changed();
}

std::vector<DisplayIssue> ScheduleEditorSession::issueList() const {
    requireMainThread("ScheduleEditorSession::issueList");
    const std::vector<ScheduleEditorModel::Issue> findings = model_.validate();
    std::vector<ScheduleEditorModel::Issue> sorted;
    sorted.reserve(findings.size());
    for (const bool errors : {true, false}) {
        for (const auto& finding : findings) {
            if ((finding.severity == ValidationIssue::Severity::error) == errors) {
                sorted.push_back(finding);
            }
        }
    }
    const std::vector<std::optional<std::string>> texts = scheduleFindingTexts(sorted, model_);
    std::vector<DisplayIssue> out;
    out.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        out.push_back(DisplayIssue{static_cast<std::int64_t>(i),
                                   sorted[i].severity == ValidationIssue::Severity::error,
                                   DisplayText::plain(texts[i] ? *texts[i] : sorted[i].message, 300)});
    }
    return out;
}

bool ScheduleEditorSession::hasErrors() const {
    requireMainThread("ScheduleEditorSession::hasErrors");
    return model_.hasErrors();
}

bool ScheduleEditorSession::isModified() const {
    requireMainThread("ScheduleEditorSession::isModified");
    return model_.isModified(original_);
}

bool ScheduleEditorSession::canSave() const {
    requireMainThread("ScheduleEditorSession::canSave");
    return isModified() && !hasErrors() && !saving_ && !reloading_ && !pending_ && !conflict_;
}

std::optional<ModeChange> ScheduleEditorSession::currentModeValue() const {
    requireMainThread("ScheduleEditorSession::currentModeValue");
    const bool interval = model_.intervalSeconds.has_value();
    const bool rows = !model_.calendar.empty();
    const KeepAliveMode mode = model_.keepAliveMode;
    if (!interval && !rows && mode == KeepAliveMode::always) {
        return ModeChange::continuous;
    }
    if (!interval && rows && mode == KeepAliveMode::never) {
        return ModeChange::calendar;
    }
    if (interval && !rows && mode == KeepAliveMode::never) {
        return ModeChange::interval;
    }
    return std::nullopt;
}

std::vector<Date> ScheduleEditorSession::previewDates() const {
    requireMainThread("ScheduleEditorSession::previewDates");
    const std::optional<Date> anchor = model_.previewAnchor(original_, scheduleAnchor_, clock_->now());
    return model_.preview(previewCount, anchor, *clock_);
}

std::vector<std::string> ScheduleEditorSession::previewLineTexts() const {
    requireMainThread("ScheduleEditorSession::previewLineTexts");
    const TimeZone zone = clock_->timeZone();
    const std::vector<Date> dates = previewDates();
    // Runs less than a minute apart would read as one minute five times:
    // then the seconds are shown too.
    bool close = false;
    for (std::size_t i = 1; i < dates.size(); ++i) {
        close = close || std::abs(dates[i].secondsSince1970() - dates[i - 1].secondsSince1970()) < 60;
    }
    std::vector<std::string> lines;
    for (const Date& date : dates) {
        lines.push_back(close ? DateText::dayAndSecond(date, zone) : DateText::dayAndMinute(date, zone));
    }
    return lines;
}

std::optional<std::string> ScheduleEditorSession::previewNoteText() const {
    requireMainThread("ScheduleEditorSession::previewNoteText");
    if (model_.hasErrors()) {
        return std::string(ScheduleEditorTexts::previewNeedsFixes);
    }
    if (previewDates().empty()) {
        return std::string(ScheduleEditorTexts::previewNoTimes);
    }
    return std::nullopt;
}

// ---- accessors ----

const std::string& ScheduleEditorSession::labelText() const {
    requireMainThread("ScheduleEditorSession::labelText");
    return label_;
}

const ScheduleEditorModel& ScheduleEditorSession::model() const {
    requireMainThread("ScheduleEditorSession::model");
    return model_;
}

const std::optional<PendingModeChange>& ScheduleEditorSession::pendingModeChange() const {
    requireMainThread("ScheduleEditorSession::pendingModeChange");
    return pending_;
}

const std::optional<std::string>& ScheduleEditorSession::messageText() const {
    requireMainThread("ScheduleEditorSession::messageText");
    return message_;
}

const std::optional<std::string>& ScheduleEditorSession::conflictText() const {
    requireMainThread("ScheduleEditorSession::conflictText");
    return conflict_;
}

ScheduleEditorModel::IntervalUnit ScheduleEditorSession::intervalUnit() const {
    requireMainThread("ScheduleEditorSession::intervalUnit");
    return intervalUnit_;
}

const std::optional<Date>& ScheduleEditorSession::scheduleAnchor() const {
    requireMainThread("ScheduleEditorSession::scheduleAnchor");
    return scheduleAnchor_;
}

const Triggers& ScheduleEditorSession::original() const {
    requireMainThread("ScheduleEditorSession::original");
    return original_;
}

const FileIdentity& ScheduleEditorSession::baseline() const {
    requireMainThread("ScheduleEditorSession::baseline");
    return baseline_;
}

const JobEditor& ScheduleEditorSession::editor() const {
    requireMainThread("ScheduleEditorSession::editor");
    return *editor_;
}

void ScheduleEditorSession::requestSave() {
    requireMainThread("ScheduleEditorSession::requestSave");
    save();
}

QString ScheduleEditorSession::label() const {
    requireMainThread("ScheduleEditorSession::label");
    return QString::fromStdString(label_);
}

QString ScheduleEditorSession::displayLabel() const {
    requireMainThread("ScheduleEditorSession::displayLabel");
    return QString::fromStdString(displayLabel_);
}

bool ScheduleEditorSession::atStart() const {
    requireMainThread("ScheduleEditorSession::atStart");
    return model_.atStart;
}

bool ScheduleEditorSession::manual() const {
    requireMainThread("ScheduleEditorSession::manual");
    return model_.manual;
}

bool ScheduleEditorSession::intervalEnabled() const {
    requireMainThread("ScheduleEditorSession::intervalEnabled");
    return model_.intervalSeconds.has_value();
}

QString ScheduleEditorSession::keepAliveMode() const {
    requireMainThread("ScheduleEditorSession::keepAliveMode");
    return QString::fromUtf8(rawValue(model_.keepAliveMode));
}

QStringList ScheduleEditorSession::keepAliveModes() const {
    requireMainThread("ScheduleEditorSession::keepAliveModes");
    QStringList modes;
    for (const KeepAliveMode mode : {KeepAliveMode::never, KeepAliveMode::always,
                                     KeepAliveMode::crashedOrFailed, KeepAliveMode::crashed}) {
        modes.append(QString::fromUtf8(rawValue(mode)));
    }
    // The legacy name only while the job uses it.
    if (model_.keepAliveMode == KeepAliveMode::onFailure) {
        modes.append(QString::fromUtf8(rawValue(KeepAliveMode::onFailure)));
    }
    return modes;
}

bool ScheduleEditorSession::modeChangePending() const {
    requireMainThread("ScheduleEditorSession::modeChangePending");
    return pending_.has_value();
}

QString ScheduleEditorSession::modeChangeQuestion() const {
    requireMainThread("ScheduleEditorSession::modeChangeQuestion");
    return pending_ ? QString::fromStdString(pending_->message) : QString();
}

QString ScheduleEditorSession::message() const {
    requireMainThread("ScheduleEditorSession::message");
    return qText(message_);
}

QString ScheduleEditorSession::conflict() const {
    requireMainThread("ScheduleEditorSession::conflict");
    return qText(conflict_);
}

bool ScheduleEditorSession::saving() const {
    requireMainThread("ScheduleEditorSession::saving");
    return saving_;
}

bool ScheduleEditorSession::reloading() const {
    requireMainThread("ScheduleEditorSession::reloading");
    return reloading_;
}

qint64 ScheduleEditorSession::intervalNumber() const {
    requireMainThread("ScheduleEditorSession::intervalNumber");
    return intervalNumber_;
}

QString ScheduleEditorSession::intervalNumberText() const {
    requireMainThread("ScheduleEditorSession::intervalNumberText");
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(static_cast<qlonglong>(intervalNumber_));
}

QString ScheduleEditorSession::intervalUnitName() const {
    requireMainThread("ScheduleEditorSession::intervalUnitName");
    return QString::fromUtf8(unitName(intervalUnit_));
}

QString ScheduleEditorSession::currentMode() const {
    const auto mode = currentModeValue();
    return mode ? QString::fromUtf8(ScheduleEditorTexts::modeKey(*mode)) : QString();
}

QStringList ScheduleEditorSession::previewLines() const {
    QStringList lines;
    for (const std::string& line : previewLineTexts()) {
        lines.append(QString::fromStdString(line));
    }
    return lines;
}

QString ScheduleEditorSession::previewNote() const {
    return qText(previewNoteText());
}

ValueListModelBase* ScheduleEditorSession::calendarRowsModel() const {
    requireMainThread("ScheduleEditorSession::calendarRowsModel");
    return calendarRows_.get();
}

ValueListModelBase* ScheduleEditorSession::pathConditionsModel() const {
    requireMainThread("ScheduleEditorSession::pathConditionsModel");
    return pathConditions_.get();
}

ValueListModelBase* ScheduleEditorSession::jobConditionsModel() const {
    requireMainThread("ScheduleEditorSession::jobConditionsModel");
    return jobConditions_.get();
}

ValueListModelBase* ScheduleEditorSession::watchPathsModel() const {
    requireMainThread("ScheduleEditorSession::watchPathsModel");
    return watchPaths_.get();
}

ValueListModelBase* ScheduleEditorSession::issuesModel() const {
    requireMainThread("ScheduleEditorSession::issuesModel");
    return issues_.get();
}

}  // namespace marnow::ui
