// JobListModel: the state behind the main window's job list.
//
// refresh() asks the daemon three things at once (`list` with the id
// "app-<pid>-l<n>", the Full Disk Access status and the detected property
// lists, each through its optional source), then `status` ("…-l<n>-s<k>")
// of each job whose changed file waits for approval (the schedule of the
// version the daemon runs meanwhile), then loads the job snapshot
// (JobSnapshotLoader) on a detached task. Every refresh takes the next
// generation number, and only a refresh that still holds the newest number
// when its snapshot is ready applies anything: the status (with a grace for
// `unknown`, below), the detected lists, reachability and the rows, each row
// carrying the model's revision for its label. A snapshot that finds the
// pending change's job file changed drops the change ("the job file
// changed; nothing was changed"), unless the change was replaced or cleared
// while the refresh ran.
//
// Full Disk Access: a known status (granted or missing) is shown at once; an
// `unknown` answer while a known status is shown is ignored until an
// unbroken run of them lasts longer than the grace (120 s in the app).
//
// The support folder and its jobs folder are watched (PathWatch: set up on
// the file pool, never on the GUI thread, at the start, after each change
// and with each refresh, so that folders made later are watched too): a job
// file or the ledger written by another program (marnowctl add, approve)
// emits filesChanged, on which the refresh loop refreshes at once. So does a
// watch newly in place once a refresh has read the folders: what was written
// between that read and the watch is not seen otherwise.
//
// summary: "<n> jobs: <e> enabled, <r> running" over the rows the window
// shows (a new file that waits for approval runs nothing: never counted as
// enabled), and then "; 1 of them waits for approval" ("<n> of them
// wait …").
//
// showSheetSaved(label, what, line): the outcome line after an editor sheet
// saved and closed, so that the line of an earlier action does not stay
// (JobListTexts::sheetSavedMessage).
//
// Row actions (setStep, setContinuous, setOff) read the row by label and do
// nothing, silently, unless it allows the action (JobRow's flags; the label
// not busy; a step that differs from the interval the job has). "Off" works
// on every row that is on. Of a row whose file waits for approval or is not
// valid it goes to the daemon alone (JobEditor::switchOffThroughDaemon):
// the version the daemon runs goes off, and the line is the daemon's own
// ("the waiting change of <label> was moved to <path>; the approved version
// is now off"); of any other row the daemon switches it too, and the file
// is written by the app only when no scheduler runs. Each becomes
// one ScheduleEdit: the label is busy from the start until the refresh after
// the write has finished. An edit that would drop part of the schedule
// (ScheduleEditorModel::discarded) is not written: it becomes the pending
// change, with its question and the identity of the file read, replacing
// (and snapping back) any other; confirmPending() writes it against that
// identity, cancelPending() drops it ("nothing changed"). Every reported
// edit ends with the label's revision bumped and a refresh. With an approval
// host (seams.approvals) an edit that changes the job opens the approval
// sheet first and is written only once the owner approved it; "Off" and
// "On" go through the daemon's disable and enable and ask nobody while the
// daemon answers. Outcomes are one line in `message`: "<label>: " and the
// reload phrase, or the approval phrase for a write that changed the job
// unapproved (its bytes wait for `marnowctl approve`); failures (a
// cancelled or refused sheet among them) with the editor's message (400) or
// the error's own description (300). The approval phrase goes as soon as a
// refresh shows the job no longer waiting (approved at a terminal, or
// removed).
//
// reviewAndApprove(label): for a row whose file waits for approval
// (`awaitsApproval`): the sheet over the bytes on disk, then the approval
// recorded for exactly those bytes and a reload; "<label>: approved, the
// daemon reloaded the job", or the failure. The label is busy meanwhile.
// When the refresh after it shows the job off (its file has it off), the
// line says that it stays off and how to turn it on, and `turnOnOffer`
// names the label until the next line: turnOn() switches it on.
//
// Published to QML: rows (the visible rows by label: never reset, so the
// row views and their sliders survive refreshes), search, daemonReachable
// with unreachableText and unreachableDetail (how to start the scheduler,
// or, when one runs but gave no answer, that a second one does not help),
// summary, message and turnOnOffer, hasPending and pendingMessage, fullDiskAccess and
// fullDiskAccessMissing, detectedPlistsMessage and hasDetectedPlists,
// busyLabels, refreshInterval (seconds).
//
// GUI thread only; the exchanges run inside the client and the sources, the
// snapshot on the model's TaskRunner, the reads and writes of an edit on the
// editor's (seams.files): the row stays busy while they are out.
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MarnowUI/model/DetectedPlistNotices.hpp"
#include "MarnowUI/model/JobRowState.hpp"
#include "MarnowUI/model/JobSnapshotLoader.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/DetectedPlistNoticeSource.hpp"
#include "MarnowUI/sessions/FullDiskAccessSource.hpp"
#include "MarnowUI/sessions/JobControlClient.hpp"
#include "MarnowUI/sessions/JobEditor.hpp"
#include "MarnowUI/sessions/PathWatch.hpp"
#include "MarnowUI/sessions/Sleep.hpp"
#include "MarnowUI/sessions/ValueListModel.hpp"
#include "core/notes/JobNotes.hpp"
#include "core/time/Date.hpp"

namespace date {
class time_zone;
}

namespace marnow::ui {

// What the app injects into the job list.
struct JobListSeams {
    std::shared_ptr<const JobControlClient> client;
    JobNotes notes;
    std::shared_ptr<FullDiskAccessSource> fullDiskAccess;
    double fullDiskAccessUnknownGrace = 120;
    std::function<void()> openFullDiskAccess;
    std::function<Date()> now;
    std::shared_ptr<Sleep> sleep;
    std::shared_ptr<DetectedPlistNoticeSource> detectedPlists;
    // Where the snapshot is loaded; the app's file pool when absent.
    std::shared_ptr<TaskRunner> tasks;
    // The zone of the next-run texts; the system's when absent.
    const date::time_zone* timeZone = nullptr;
    // The job store's hooks and signer (tests); none when absent.
    JobStore::Seams store;
    // Where the editor reads and writes job files; the app's file pool when
    // absent.
    std::shared_ptr<TaskRunner> files;
    // Where the owner approves changed jobs; none: they are written
    // unapproved and wait for `marnowctl approve`.
    OwnerApprovals* approvals = nullptr;
    // Where the watch of the folders is set up; the app's file pool when
    // absent.
    std::shared_ptr<TaskRunner> watchTasks;
};

class JobListModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(marnow::ui::ValueListModelBase* rows READ rowsModel CONSTANT)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    Q_PROPERTY(bool daemonReachable READ daemonReachable NOTIFY daemonReachableChanged)
    Q_PROPERTY(QString summary READ summary NOTIFY rowsChanged)
    Q_PROPERTY(QString unreachableText READ unreachableText NOTIFY daemonReachableChanged)
    Q_PROPERTY(QString unreachableDetail READ unreachableDetail NOTIFY daemonReachableChanged)
    Q_PROPERTY(QString message READ messageText NOTIFY messageChanged)
    Q_PROPERTY(QString turnOnOffer READ turnOnOffer NOTIFY messageChanged)
    // The job turnOnOffer names is busy: Turn On would do nothing yet.
    Q_PROPERTY(bool turnOnBusy READ turnOnBusy NOTIFY turnOnBusyChanged)
    Q_PROPERTY(bool hasPending READ hasPending NOTIFY pendingChanged)
    Q_PROPERTY(QString pendingMessage READ pendingMessage NOTIFY pendingChanged)
    Q_PROPERTY(QString fullDiskAccess READ fullDiskAccessText NOTIFY fullDiskAccessChanged)
    Q_PROPERTY(bool fullDiskAccessMissing READ fullDiskAccessMissing NOTIFY fullDiskAccessChanged)
    Q_PROPERTY(QString fullDiskAccessMessage READ fullDiskAccessMessage CONSTANT)
    Q_PROPERTY(bool hasDetectedPlists READ hasDetectedPlists NOTIFY detectedPlistsChanged)
    Q_PROPERTY(QString detectedPlistsMessage READ detectedPlistsMessage NOTIFY detectedPlistsChanged)
    Q_PROPERTY(QStringList busyLabels READ busyLabels NOTIFY busyChanged)
    Q_PROPERTY(
        double refreshInterval READ refreshInterval WRITE setRefreshInterval NOTIFY refreshIntervalChanged)

  public:
    static constexpr double defaultRefreshInterval = 10;

    JobListModel(const std::string& supportDir, JobListSeams seams, QObject* parent = nullptr);
    ~JobListModel() override;

    // ---- State ----
    const std::vector<JobRow>& rows() const { return rows_; }
    std::vector<JobRow> visibleRows() const;
    const std::optional<JobRow> row(const std::string& label) const;
    const std::optional<PendingChange>& pending() const { return pending_; }
    const std::optional<std::string>& message() const { return message_; }
    const std::set<std::string>& busy() const { return busy_; }
    bool isBusy(const std::string& label) const { return busy_.count(label) != 0; }
    FullDiskAccessStatus fullDiskAccessStatus() const { return fullDiskAccess_; }
    const std::vector<DetectedPlistItem>& detectedPlists() const { return detectedPlists_; }
    std::int64_t revision(const std::string& label) const;
    std::int64_t counter() const { return counter_; }
    const JobEditor& editor() const { return *editor_; }
    Sleep& sleeper() const { return *sleep_; }
    // The folders the watch has in place (set up on its runner).
    std::vector<std::string> watchedFolders() const { return watch_->watched(); }

    ValueListModelBase* rowsModel() const { return rowsModel_; }
    QString search() const { return search_; }
    void setSearch(const QString& search);
    bool daemonReachable() const { return daemonReachable_; }
    QString summary() const;
    QString unreachableText() const;
    QString unreachableDetail() const;
    QString messageText() const;
    QString turnOnOffer() const;
    bool turnOnBusy() const { return turnOnOffer_ && isBusy(*turnOnOffer_); }
    bool hasPending() const { return pending_.has_value(); }
    QString pendingMessage() const;
    QString fullDiskAccessText() const;
    bool fullDiskAccessMissing() const { return fullDiskAccess_ == FullDiskAccessStatus::missing; }
    QString fullDiskAccessMessage() const;
    bool hasDetectedPlists() const { return !detectedPlists_.empty(); }
    QString detectedPlistsMessage() const;
    QStringList busyLabels() const;
    double refreshInterval() const { return refreshInterval_; }
    void setRefreshInterval(double seconds);

    // ---- Operations (each future finishes when the operation has) ----
    Q_INVOKABLE QFuture<void> refresh();
    Q_INVOKABLE QFuture<void> setStep(const QString& label, int index);
    Q_INVOKABLE QFuture<void> setContinuous(const QString& label, bool on);
    Q_INVOKABLE QFuture<void> setOff(const QString& label, bool off);
    Q_INVOKABLE QFuture<void> reviewAndApprove(const QString& label);
    // The line after an editor sheet saved and closed.
    void showSheetSaved(const std::string& label, const std::string& what, const std::string& editorLine);
    // Switches on the job `turnOnOffer` names; nothing without one.
    Q_INVOKABLE QFuture<void> turnOn();
    Q_INVOKABLE QFuture<void> confirmPending();
    Q_INVOKABLE void cancelPending();
    Q_INVOKABLE QFuture<void> dismissDetectedPlists();
    Q_INVOKABLE void openFullDiskAccessSettings();
    Q_INVOKABLE bool busyLabel(const QString& label) const { return isBusy(label.toStdString()); }

    // The seconds a switch back from "continuously" writes: the step nearest
    // to the note's recommended interval, else 3600.
    std::int64_t fallbackInterval(const std::string& label) const;

  Q_SIGNALS:
    void searchChanged();
    void daemonReachableChanged();
    void rowsChanged();
    void messageChanged();
    void pendingChanged();
    void fullDiskAccessChanged();
    void detectedPlistsChanged();
    void busyChanged();
    void turnOnBusyChanged();
    void refreshIntervalChanged();
    // A folder the model watches changed (a job file or the ledger came,
    // went or was replaced).
    void filesChanged();

  private:
    // The list answer with the `status` of each job whose file waits.
    QFuture<CtlSendResult> withApproved(const CtlSendResult& list, const std::string& listId);
    // Watches the support folder and its jobs folder, where they exist.
    void watchFolders();
    QFuture<void> applyEdit(const ScheduleEdit& edit, const std::string& label,
                            const std::optional<std::string>& description,
                            const std::optional<FileIdentity>& baseline);
    // Holds an edit that would drop part of the schedule `read` as the
    // pending change; false when it drops nothing.
    bool holdsDropped(const ScheduleEdit& edit, const std::string& label,
                      const std::optional<std::string>& description, const JobStore::ReadResult& read);
    QFuture<void> writeEdit(const ScheduleEdit& edit, const std::string& label,
                            const std::optional<FileIdentity>& baseline);
    QFuture<void> finishEdit(const std::string& label);
    void reportEdit(const std::string& label, const EditResult& result);
    // Drops the approval phrase of `waiting_` once the rows show that job no
    // longer waiting.
    void dropStaleWaiting();
    void bumpRevision(const std::string& label);
    void updateFullDiskAccess(FullDiskAccessStatus status, Date now);
    void setMessage(std::optional<std::string> message);
    void setPending(std::optional<PendingChange> pending);
    void setBusy(const std::string& label, bool busy);
    void publishRows();
    // After a refresh: whether the job just approved stays off.
    void offerTurnOn();

    JobListSeams seams_;
    std::unique_ptr<JobEditor> editor_;
    std::shared_ptr<Sleep> sleep_;
    std::shared_ptr<TaskRunner> tasks_;
    const date::time_zone* timeZone_ = nullptr;

    std::vector<JobRow> rows_;
    QString search_;
    bool daemonReachable_ = false;
    // Not reachable, but a daemon runs and gave no answer.
    bool daemonSilent_ = false;
    std::optional<std::string> message_;
    // The label whose approval phrase `message_` shows.
    std::optional<std::string> waiting_;
    // The job `message_` offers to switch on.
    std::optional<std::string> turnOnOffer_;
    // A job approved from its row and the line that said so, until a
    // refresh shows it approved: then whether it stays off is said.
    std::optional<std::pair<std::string, std::string>> approvedJustNow_;
    PathWatch* watch_ = nullptr;
    std::optional<PendingChange> pending_;
    FullDiskAccessStatus fullDiskAccess_ = FullDiskAccessStatus::unknown;
    std::vector<DetectedPlistItem> detectedPlists_;
    std::set<std::string> busy_;

    double refreshInterval_ = defaultRefreshInterval;
    std::int64_t counter_ = 0;
    std::int64_t latestRefresh_ = 0;
    std::map<std::string, std::int64_t> revisions_;
    std::optional<Date> fullDiskAccessUnknownSince_;

    ValueListModel<JobRow>* rowsModel_ = nullptr;
};

// Runs the job list's refresh loop while it is active: refresh, wait
// `refreshInterval` from the end of that refresh, repeat. The model's
// filesChanged ends the wait at once; during a refresh it makes the loop
// refresh once more as soon as that one ends (however many changes came).
// Stopping (active false, or the object's end) cancels the pending wait at
// once; a refresh under way finishes but starts nothing more. The window
// makes one and ties `active` to its visibility.
//
// GUI thread only.
class RefreshLoop : public QObject {
    Q_OBJECT
    Q_PROPERTY(marnow::ui::JobListModel* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  public:
    explicit RefreshLoop(QObject* parent = nullptr);
    ~RefreshLoop() override;

    JobListModel* model() const { return model_; }
    void setModel(JobListModel* model);
    bool active() const { return active_; }
    void setActive(bool active);
    // Refreshes started by this loop.
    std::int64_t rounds() const { return rounds_; }

  Q_SIGNALS:
    void modelChanged();
    void activeChanged();

  private:
    void restart();
    void stop();
    void round(std::uint64_t run);
    void filesChanged();

    JobListModel* model_ = nullptr;
    QMetaObject::Connection changes_;
    bool active_ = false;
    // A round's refresh is under way; and another is wanted after it.
    bool refreshing_ = false;
    bool again_ = false;
    std::uint64_t run_ = 0;
    std::int64_t rounds_ = 0;
    Cancellation cancel_;
};

}  // namespace marnow::ui
