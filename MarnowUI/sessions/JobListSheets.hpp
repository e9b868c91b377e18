// JobListSheets: which sheet of the job list window is open (the schedule
// editor, the script editor or the runs-and-log viewer of one job) and the
// alert shown when one cannot be opened.
//
// open(kind, label) does nothing without a factory of that kind or while
// the model holds the label busy; otherwise it calls the factory (the
// schedule editor's with the row's schedule anchor) and shows the session it
// made, or, when the factory throws, the alert: "Cannot edit the schedule",
// "Cannot open the script" or "Cannot open the log", with "<label>: " and
// the JobEditFailure's message or the error's own description, cut at 300.
// close(session, saved) clears the sheet only while it still shows that
// session; a saving close of an editor refreshes the model at once. The
// session closed is deleted later.
//
// The factories for the app's sheets: scheduleEditor, scriptEditor and
// logViewer build the sessions over the support folder (a new job store and
// editor for every opening); the editors ask the window's approval host, when
// one is given, to approve what they write.
//
// GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MarnowUI/model/JobListTexts.hpp"
#include "MarnowUI/sessions/JobControlClient.hpp"
#include "MarnowUI/sessions/JobListModel.hpp"
#include "MarnowUI/sessions/OwnerApprovals.hpp"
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
    Q_PROPERTY(bool alertShown READ alertShown NOTIFY alertChanged)
    Q_PROPERTY(QString alertTitle READ alertTitle NOTIFY alertChanged)
    Q_PROPERTY(QString alertMessage READ alertMessage NOTIFY alertChanged)

  public:
    using Sheet = JobListTexts::Sheet;
    // Makes the session of a sheet for a label (the schedule anchor only for
    // the schedule editor); throws when it cannot.
    using Factory =
        std::function<std::unique_ptr<QObject>(const std::string& label, std::optional<Date> anchor)>;

    explicit JobListSheets(JobListModel* model, QObject* parent = nullptr);
    ~JobListSheets() override;

    void setFactory(Sheet sheet, Factory factory);

    static Factory scheduleEditor(std::string supportDir, std::shared_ptr<const JobControlClient> client,
                                  std::shared_ptr<const ScheduleClock> clock,
                                  OwnerApprovals* approvals = nullptr);
    static Factory scriptEditor(std::string supportDir, std::shared_ptr<const JobControlClient> client,
                                std::string home, OwnerApprovals* approvals = nullptr);
    static Factory logViewer(std::string supportDir);

    bool hasSchedule() const { return static_cast<bool>(schedule_); }
    bool hasScript() const { return static_cast<bool>(script_); }
    bool hasLog() const { return static_cast<bool>(log_); }
    QString activeKind() const;
    QObject* activeSession() const { return active_.get(); }
    bool alertShown() const { return alert_.has_value(); }
    QString alertTitle() const;
    QString alertMessage() const;

    Q_INVOKABLE void openSchedule(const QString& label) { open(Sheet::schedule, label.toStdString()); }
    Q_INVOKABLE void openScript(const QString& label) { open(Sheet::script, label.toStdString()); }
    Q_INVOKABLE void openLog(const QString& label) { open(Sheet::log, label.toStdString()); }
    Q_INVOKABLE void close(QObject* session, bool saved);
    Q_INVOKABLE void dismissAlert();

    void open(Sheet sheet, const std::string& label);

  Q_SIGNALS:
    void factoriesChanged();
    void activeChanged();
    void alertChanged();

  private:
    const Factory& factory(Sheet sheet) const;

    JobListModel* model_;
    Factory schedule_;
    Factory script_;
    Factory log_;
    std::optional<Sheet> activeKind_;
    std::unique_ptr<QObject> active_;
    std::optional<JobListTexts::Alert> alert_;
};

}  // namespace marnow::ui
