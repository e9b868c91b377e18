// ScheduleEditorSession: the model behind the schedule editor sheet of one
// job. Opening it reads the job file once, off the GUI thread (a failure is
// the future's: a JobEditFailure for a store failure, any other error as it
// came, and no session is made); the session is then made on the GUI
// thread from what was read: its triggers become the editable form
// (`model`), and the triggers and the file's identity are remembered as
// `original` and `baseline`.
//
// The form. Every change assigns a new ScheduleEditorModel; after each
// assignment the interval check runs: while the form has an interval that
// differs from intervalNumber × intervalUnit, the two fields show it in
// its largest exact unit (5400 s: 90 minutes), so 120 minutes typed stay
// 120 minutes. The fields clamp the number to 0 … 100,000,000; a unit
// change whose product would not fit in 64 bits is refused and changes
// nothing. QML cannot write into the nested value, so each edit is one
// invokable that copies the form, changes one field and assigns it back.
//
// Derived on every read, never cached: `issues` (validation, errors first,
// each in the editor's words, ScheduleFindings.hpp), `canSave`,
// `currentMode` (interval, continuous, calendar, or none for mixed or empty
// triggers), the preview of the next five runs (from the daemon's anchor
// while interval and calendar are as saved, else from now; lines in the
// clock's zone, "Tue 2025-03-04 09:30", with the seconds when two runs are
// less than a minute apart: "Tue 2025-03-04 09:30:10") and its note.
//
// Switching the schedule type runs the control tool's own schedule rule on
// a scratch job; when the switch would drop part of the schedule it first
// waits in `pendingModeChange` for confirmModeChange() or
// cancelModeChange(). The at-start and by-hand settings, watch paths and
// trigger keys the editor does not know survive every switch.
//
// save(): nothing to write answers true at once; errors, a save under way or
// an open question answer false. Otherwise the triggers are written through
// the JobEditor against `baseline` and the daemon is asked to reload; the
// status line says what became of it. With an approval host the editor
// first opens the approval sheet over the new bytes: a cancelled or refused
// sheet writes nothing, answers false and says which ("the password of alice
// was not accepted; nothing was written"), the edits kept; without one a
// changed job waits for the owner's approval, and says so. A file changed by
// another writer sets only `conflict`, which blocks saving until
// reloadOrReport() discards the edits.
// After a write the file is read once more, on the editor's task runner
// (the save goes on until it is in), and its identity becomes the new
// baseline only when it still holds the triggers written: a change made by
// someone else meanwhile makes the next save a conflict. The preview counts
// from the moment of the save once interval or calendar changed.
//
// reload() (reloadOrReport() for the view) reads the file on the editor's task runner; `reloading`
// is true and saving is blocked until it is in. Then the edits are
// discarded (those made meanwhile too), the question, the conflict and the
// message cleared; a read that fails changes nothing but the message.
//
// The QML face: the form's parts as properties and list models (calendar
// rows and conditions keyed by their id, so a row keeps its delegate and
// its focus while the owner types; watch paths and issues by position),
// invokable mutators, requestSave() with saveFinished(bool). Rows and
// conditions are named by their id as a decimal text.
//
// GUI thread only. The suspensions are save()'s write, reload and re-read,
// and reloadOrReport()'s read; the form stays editable meanwhile, and edits
// made during a save show as modifications against the new original.
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowUI/sessions/JobControlClient.hpp"
#include "MarnowUI/sessions/JobEditor.hpp"
#include "MarnowUI/sessions/Sleep.hpp"
#include "MarnowUI/sessions/ValueListModel.hpp"
#include "core/scheduling/ScheduleClock.hpp"
#include "core/scheduling/ScheduleEditorModel.hpp"
#include "core/store/FileIdentity.hpp"

namespace marnow::ui {

// One finding as the sheet shows it.
struct DisplayIssue {
    // Position in `issues`, from 0.
    std::int64_t id = 0;
    bool isError = false;
    // Escaped, at most 300 characters.
    std::string text;

    friend bool operator==(const DisplayIssue&, const DisplayIssue&) = default;
};

// A switch of schedule type waiting for the owner's answer.
struct PendingModeChange {
    ScheduleEditorModel::ModeChange change = ScheduleEditorModel::ModeChange::interval;
    // What the switch drops, one text each.
    std::vector<std::string> lost;
    // The question shown.
    std::string message;

    friend bool operator==(const PendingModeChange&, const PendingModeChange&) = default;
};

class ScheduleEditorSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QString displayLabel READ displayLabel CONSTANT)
    // The form.
    Q_PROPERTY(bool atStart READ atStart NOTIFY modelChanged)
    Q_PROPERTY(bool manual READ manual NOTIFY modelChanged)
    Q_PROPERTY(bool intervalEnabled READ intervalEnabled NOTIFY modelChanged)
    Q_PROPERTY(QString keepAliveMode READ keepAliveMode NOTIFY modelChanged)
    Q_PROPERTY(QStringList keepAliveModes READ keepAliveModes NOTIFY modelChanged)
    Q_PROPERTY(marnow::ui::ValueListModelBase* calendarRows READ calendarRowsModel CONSTANT)
    Q_PROPERTY(marnow::ui::ValueListModelBase* pathConditions READ pathConditionsModel CONSTANT)
    Q_PROPERTY(marnow::ui::ValueListModelBase* jobConditions READ jobConditionsModel CONSTANT)
    Q_PROPERTY(marnow::ui::ValueListModelBase* watchPaths READ watchPathsModel CONSTANT)
    // The rest of the published state.
    Q_PROPERTY(bool modeChangePending READ modeChangePending NOTIFY pendingModeChangeChanged)
    Q_PROPERTY(QString modeChangeQuestion READ modeChangeQuestion NOTIFY pendingModeChangeChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(QString conflict READ conflict NOTIFY conflictChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(bool reloading READ reloading NOTIFY reloadingChanged)
    Q_PROPERTY(qint64 intervalNumber READ intervalNumber NOTIFY intervalNumberChanged)
    Q_PROPERTY(QString intervalNumberText READ intervalNumberText NOTIFY intervalNumberChanged)
    Q_PROPERTY(QString intervalUnit READ intervalUnitName NOTIFY intervalUnitChanged)
    // Derived.
    Q_PROPERTY(marnow::ui::ValueListModelBase* issues READ issuesModel CONSTANT)
    Q_PROPERTY(bool hasErrors READ hasErrors NOTIFY changed)
    Q_PROPERTY(bool isModified READ isModified NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(QString currentMode READ currentMode NOTIFY changed)
    Q_PROPERTY(QStringList previewLines READ previewLines NOTIFY changed)
    Q_PROPERTY(QString previewNote READ previewNote NOTIFY changed)

  public:
    using ModeChange = ScheduleEditorModel::ModeChange;
    using IntervalUnit = ScheduleEditorModel::IntervalUnit;

    static constexpr std::int64_t maxIntervalNumber = 100'000'000;
    static constexpr std::int64_t previewCount = 5;

    // Makes the session on the GUI thread (once).
    using Made = std::function<std::unique_ptr<ScheduleEditorSession>()>;

    // The session over the job as `read` (through `editor`, which the
    // session then owns); reads nothing.
    static std::unique_ptr<ScheduleEditorSession> make(const std::string& label,
                                                       std::unique_ptr<JobEditor> editor,
                                                       std::shared_ptr<const ScheduleClock> clock,
                                                       std::optional<Date> scheduleAnchor,
                                                       JobStore::ReadResult read);
    // Reads the job from the support folder's job store on `tasks` (the
    // app's file pool when absent); the value makes the session with a JobEditor
    // over that store. `sleep` is the editor's pause before its one retry
    // of a rate-limited reload; `approvals` where the owner approves the new
    // triggers (none: they are written unapproved).
    static QFuture<Made> open(const std::string& label, const std::string& supportDir,
                              std::shared_ptr<const JobControlClient> client,
                              std::shared_ptr<const ScheduleClock> clock, std::optional<Date> scheduleAnchor,
                              std::shared_ptr<Sleep> sleep = nullptr, OwnerApprovals* approvals = nullptr,
                              std::shared_ptr<TaskRunner> tasks = nullptr);
    ~ScheduleEditorSession() override;

    // ---- the C++ face ----
    const std::string& labelText() const;
    const ScheduleEditorModel& model() const;
    // An assignment to the form (the interval check runs).
    void setModel(ScheduleEditorModel next);
    const std::optional<PendingModeChange>& pendingModeChange() const;
    const std::optional<std::string>& messageText() const;
    const std::optional<std::string>& conflictText() const;
    IntervalUnit intervalUnit() const;
    const std::optional<Date>& scheduleAnchor() const;
    const Triggers& original() const;
    const FileIdentity& baseline() const;
    const JobEditor& editor() const;

    std::vector<DisplayIssue> issueList() const;
    std::optional<ModeChange> currentModeValue() const;
    std::vector<Date> previewDates() const;
    std::vector<std::string> previewLineTexts() const;
    std::optional<std::string> previewNoteText() const;

    void setIntervalUnit(IntervalUnit unit);
    void requestModeChange(ModeChange change);
    // Writes the form's triggers; true when written or when nothing needed
    // writing. Also announced by saveFinished.
    QFuture<bool> save();

    // ---- the QML face ----
    Q_INVOKABLE void setAtStart(bool on);
    Q_INVOKABLE void setManual(bool on);
    Q_INVOKABLE void setIntervalEnabled(bool on);
    Q_INVOKABLE void setIntervalNumber(qint64 number);
    // A number typed in the user's locale (no grouping); anything that is
    // not an integer is ignored.
    Q_INVOKABLE void enterIntervalNumber(const QString& text);
    // "seconds", "minutes", "hours", "days".
    Q_INVOKABLE void setIntervalUnit(const QString& unit);
    // "interval", "continuous", "calendar".
    Q_INVOKABLE void requestModeChange(const QString& mode);
    Q_INVOKABLE void confirmModeChange();
    Q_INVOKABLE void cancelModeChange();
    // Reads the file again and discards every edit; true once done, false
    // (with the message) when the read failed.
    QFuture<bool> reload();
    Q_INVOKABLE void reloadOrReport();
    Q_INVOKABLE void requestSave();

    // Calendar rows. A field is "minute", "hour", "day" or "weekday"; a
    // null or undefined value makes it absent.
    Q_INVOKABLE void addCalendarRow();
    Q_INVOKABLE void removeCalendarRow(const QString& rowId);
    Q_INVOKABLE void setCalendarField(const QString& rowId, const QString& field, const QVariant& value);
    // Hour, then minute, in one change.
    Q_INVOKABLE void setCalendarTime(const QString& rowId, int hour, int minute);
    // A weekday chip pressed: -1 for "Any", 0 … 6 for Sunday … Saturday.
    Q_INVOKABLE void pressWeekdayChip(const QString& rowId, int chip);

    // Keep-alive. `kind` is "path" or "job"; modes by their job-file names.
    Q_INVOKABLE void setKeepAliveMode(const QString& mode);
    Q_INVOKABLE void addCondition(const QString& kind);
    Q_INVOKABLE void removeCondition(const QString& kind, const QString& conditionId);
    Q_INVOKABLE void setConditionSubject(const QString& kind, const QString& conditionId,
                                         const QString& subject);
    Q_INVOKABLE void setConditionExpected(const QString& kind, const QString& conditionId, bool expected);

    // Watch paths, by position; an index outside the list is ignored.
    Q_INVOKABLE void addWatchPath();
    Q_INVOKABLE void setWatchPath(int index, const QString& path);
    Q_INVOKABLE void removeWatchPath(int index);

    QString label() const;
    QString displayLabel() const;
    bool atStart() const;
    bool manual() const;
    bool intervalEnabled() const;
    QString keepAliveMode() const;
    QStringList keepAliveModes() const;
    bool modeChangePending() const;
    QString modeChangeQuestion() const;
    QString message() const;
    QString conflict() const;
    bool saving() const;
    bool reloading() const;
    qint64 intervalNumber() const;
    QString intervalNumberText() const;
    QString intervalUnitName() const;
    bool hasErrors() const;
    bool isModified() const;
    bool canSave() const;
    QString currentMode() const;
    QStringList previewLines() const;
    QString previewNote() const;

    ValueListModelBase* calendarRowsModel() const;
    ValueListModelBase* pathConditionsModel() const;
    ValueListModelBase* jobConditionsModel() const;
    ValueListModelBase* watchPathsModel() const;
    ValueListModelBase* issuesModel() const;

  Q_SIGNALS:
    void modelChanged();
    void pendingModeChangeChanged();
    void messageChanged();
    void conflictChanged();
    void savingChanged();
    void reloadingChanged();
    void intervalNumberChanged();
    void intervalUnitChanged();
    // Any of the derived members may have changed.
    void changed();
    // A save() ended with this result.
    void saveFinished(bool saved);

  private:
    ScheduleEditorSession(std::string label, std::unique_ptr<JobEditor> editor,
                          std::shared_ptr<const ScheduleClock> clock, std::optional<Date> scheduleAnchor,
                          JobStore::ReadResult read);
    // The form's assignment: the interval check, the lists, the signals.
    void assign(ScheduleEditorModel next);
    void syncIntervalFields();
    void intervalCheck();
    void applyModeChange(ModeChange change);
    void publishDerived();
    void setMessage(std::optional<std::string> text);
    void setConflict(std::optional<std::string> text);
    void setSaving(bool on);
    void setPending(std::optional<PendingModeChange> pending);
    QFuture<bool> finishSave(bool saved);
    QFuture<bool> saveEnded(const Triggers& written, const EditResult& result);
    std::vector<ScheduleEditorModel::Condition>* conditionsOf(ScheduleEditorModel& form, const QString& kind);

    std::string label_;
    std::string displayLabel_;
    std::unique_ptr<JobEditor> editor_;
    std::shared_ptr<const ScheduleClock> clock_;
    std::optional<Date> scheduleAnchor_;
    Triggers original_;
    FileIdentity baseline_;
    ScheduleEditorModel model_;
    std::optional<PendingModeChange> pending_;
    std::optional<std::string> message_;
    std::optional<std::string> conflict_;
    bool saving_ = false;
    bool reloading_ = false;
    std::int64_t intervalNumber_ = 1;
    IntervalUnit intervalUnit_ = IntervalUnit::hours;

    std::unique_ptr<ValueListModel<ScheduleEditorModel::CalendarRow>> calendarRows_;
    std::unique_ptr<ValueListModel<ScheduleEditorModel::Condition>> pathConditions_;
    std::unique_ptr<ValueListModel<ScheduleEditorModel::Condition>> jobConditions_;
    std::unique_ptr<ValueListModel<std::string>> watchPaths_;
    std::unique_ptr<ValueListModel<DisplayIssue>> issues_;
};

}  // namespace marnow::ui
