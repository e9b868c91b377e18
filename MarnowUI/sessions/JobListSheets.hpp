// JobListSheets: which sheet of the job list window is open (the schedule
// editor, the script editor or the runs-and-log viewer of one job) and the
// alert shown when one cannot be opened.
//
// open(kind, label) does nothing without a factory of that kind or while
// the model holds the label busy; otherwise it calls the factory (the
// schedule editor's with the row's schedule anchor), which starts the reads
// of the sheet off the GUI thread, and publishes `opening` (with the label
// shown) until they are in. Then it makes the session on the GUI thread and
// shows it, or, when the factory, its reads or the making fail, the alert:
// "Cannot edit the schedule", "Cannot open the script" or "Cannot open the
// log", with "<label>: " and the JobEditFailure's message or the error's
// own description, cut at 300. Only the newest opening counts: another
// open() or cancelOpening() drops the one that is out, and what it read
// is thrown away when it arrives. The reads of a sheet of one kind and
// label are made once while they are out: opening that sheet again (the
// job file on a mount that does not answer, and the owner clicking again)
// waits for them rather than starting more. An opening whose reads have not
// answered after openTimeoutSeconds (10 s) ends with the alert "<label>: its
// job file does not answer (…); nothing was opened"; the reads go on, and
// opening the sheet again waits for them once more. close(session, saved)
// clears the sheet only while it still shows that session; a saving close
// of an editor says in the model's line what was saved and refreshes the
// model at once. The session closed is deleted later.
//
// The factories for the app's sheets: scheduleEditor, scriptEditor and
// logViewer read on `tasks` (the app's file pool when absent) and build the
// sessions over the support folder (a new job store and editor for every
// opening); the editors ask the window's approval host, when one is given,
// to approve what they write.
//
// GUI thread only.
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "MarnowUI/model/JobListTexts.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/JobControlClient.hpp"
#include "MarnowUI/sessions/JobListModel.hpp"
#include "MarnowUI/sessions/OwnerApprovals.hpp"
#include "MarnowUI/sessions/Sleep.hpp"
#include "core/scheduling/ScheduleClock.hpp"
#include "core/time/Date.hpp"

namespace marnow::ui {

class JobListSheets : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasSchedule READ hasSchedule NOTIFY factoriesChanged)
    Q_PROPERTY(bool hasScript READ hasScript NOTIFY factoriesChanged)
    Q_PROPERTY(bool hasLog READ hasLog NOTIFY factoriesChanged)
    Q_PROPERTY(QString activeKind READ activeKind NOTIFY activeChanged)
    Q_PROPERTY(QObject* activeSession READ activeSession NOTIFY activeChanged)
    Q_PROPERTY(bool opening READ opening NOTIFY openingChanged)
    Q_PROPERTY(QString openingLabel READ openingLabel NOTIFY openingChanged)
    Q_PROPERTY(bool alertShown READ alertShown NOTIFY alertChanged)
    Q_PROPERTY(QString alertTitle READ alertTitle NOTIFY alertChanged)
    Q_PROPERTY(QString alertMessage READ alertMessage NOTIFY alertChanged)

  public:
    using Sheet = JobListTexts::Sheet;
    // Makes a sheet's session on the GUI thread from what was read; throws
    // when it cannot.
    using Build = std::function<std::unique_ptr<QObject>()>;
    // Starts the reads of a sheet for a label (the schedule anchor only for
    // the schedule editor) off the GUI thread; the future's value makes the
    // session. A failure is thrown here or is the future's exception.
    using Factory = std::function<QFuture<Build>(const std::string& label, std::optional<Date> anchor)>;

    static constexpr double openTimeoutSeconds = 10;

    explicit JobListSheets(JobListModel* model, QObject* parent = nullptr);
    ~JobListSheets() override;

    // What times an opening's reads; a wait on CLOCK_BOOTTIME unless set.
    void setSleep(std::shared_ptr<Sleep> sleep);

    void setFactory(Sheet sheet, Factory factory);

    static Factory scheduleEditor(std::string supportDir, std::shared_ptr<const JobControlClient> client,
                                  std::shared_ptr<const ScheduleClock> clock,
                                  OwnerApprovals* approvals = nullptr,
                                  std::shared_ptr<TaskRunner> tasks = nullptr);
    static Factory scriptEditor(std::string supportDir, std::shared_ptr<const JobControlClient> client,
                                std::string home, OwnerApprovals* approvals = nullptr,
                                std::shared_ptr<TaskRunner> tasks = nullptr);
    static Factory logViewer(std::string supportDir, std::shared_ptr<TaskRunner> tasks = nullptr);

    bool hasSchedule() const { return static_cast<bool>(schedule_); }
    bool hasScript() const { return static_cast<bool>(script_); }
    bool hasLog() const { return static_cast<bool>(log_); }
    QString activeKind() const;
    QObject* activeSession() const { return active_.get(); }
    bool opening() const { return opening_.has_value(); }
    QString openingLabel() const;
    bool alertShown() const { return alert_.has_value(); }
    QString alertTitle() const;
    QString alertMessage() const;

    Q_INVOKABLE void openSchedule(const QString& label) { open(Sheet::schedule, label.toStdString()); }
    Q_INVOKABLE void openScript(const QString& label) { open(Sheet::script, label.toStdString()); }
    Q_INVOKABLE void openLog(const QString& label) { open(Sheet::log, label.toStdString()); }
    Q_INVOKABLE void close(QObject* session, bool saved);
    Q_INVOKABLE void dismissAlert();
    // Drops the opening that is out, if any.
    Q_INVOKABLE void cancelOpening();

    void open(Sheet sheet, const std::string& label);

  Q_SIGNALS:
    void factoriesChanged();
    void activeChanged();
    void alertChanged();
    void openingChanged();

  private:
    const Factory& factory(Sheet sheet) const;
    void opened(Sheet sheet, const std::string& label, std::int64_t token,
                QFuture<std::optional<Build>> done);
    void fail(Sheet sheet, const std::string& label, const std::exception_ptr& error);

    JobListModel* model_;
    Factory schedule_;
    Factory script_;
    Factory log_;
    std::optional<Sheet> activeKind_;
    std::unique_ptr<QObject> active_;
    std::optional<JobListTexts::Alert> alert_;
    // The label of the opening that is out, and the number that a newer
    // opening or a cancel moves on.
    std::optional<std::string> opening_;
    std::int64_t openings_ = 0;
    // The reads out, by sheet and label.
    std::map<std::string, std::shared_ptr<SharedResult<Build>>> readsOut_;
    std::shared_ptr<Sleep> sleep_;
};

}  // namespace marnow::ui
