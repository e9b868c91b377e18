// LogViewerSession: the model behind the "Runs and log" sheet of one job.
//
// Opened with the job's label: reads the job file only, off the GUI thread
// (a store failure is the future's JobEditFailure, and no session is made),
// then makes the session on the GUI thread and works out the streams the job offers (LogViewerTexts.hpp:
// stdout, stderr or output, or none when its output goes nowhere); the first stream is selected, and whether
// the job runs as root (the privileged helper starts it: `rootNote` says so on the sheet, whatever the runs
// list holds, and its logs are root's: the log note says how to read them). Nothing else is read until the
// first refresh.
//
// refresh(): the tail of the selected stream's log (at most 2000 lines,
// 4 MiB) and then the runs (runs.jsonl) are read on one detached task, and
// published together, so the runs and the tail on screen always come from
// one read. One read is out per sheet at most: a refresh (or a stream
// change) while one is out waits for it, and when it arrives after a newer
// refresh was asked for, it is dropped and the sheet reads again. Sheets of
// one job showing the same log share the read out. `loading` is true from
// the start of a refresh until the newest one has published; the previous
// results stay on screen meanwhile. Publishing order: loading, runs,
// runsNote, tail, logNote. select(stream) sets `selected` at once and
// refreshes.
//
// A read that has not answered after `readTimeoutSeconds` (10 s; a mount
// that stopped answering) ends the wait: loading goes false, and the note of
// the file it was reading says that it does not answer
// (LogViewerTexts::notAnsweringNote), the other results staying as they
// were. The read itself goes on, on a thread that no longer counts against
// the file pool (BoundedTask::outlasted): the pool's other work goes on. A
// refresh while it is still out waits for it once more, with the same
// limit; once it answers, the next refresh reads anew.
//
// The session only reads: never a job file written, never the daemon asked.
//
// Published to QML: label, displayLabel (escaped, at most 200 characters),
// runs and tail (list adapters by position: started, ended, exit, duration,
// trigger; text), runsNote and logNote ("" for none), rootNote ("" but for
// a root job), streams and selected (the streams' names), loading; and for
// the view, pickerShown (two streams or more), pickedStream (selected, or
// the first stream) and longestTailLine (the tail line with the most
// characters, which sets the tail's width).
//
// GUI thread only; the reading runs on the session's TaskRunner.
#pragma once

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowUI/model/LogTail.hpp"
#include "MarnowUI/model/LogViewerTexts.hpp"
#include "MarnowUI/model/RunsView.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/Sleep.hpp"
#include "MarnowUI/sessions/ValueListModel.hpp"
#include "core/scheduling/TimeZone.hpp"

namespace marnow::ui {

// One line of the log tail; `id` is its position, 0 for the oldest line shown.
struct LogLine {
    std::int64_t id = 0;
    std::string text;

    friend bool operator==(const LogLine&, const LogLine&) = default;
};

// What tests swap in a log viewer session.
struct LogViewerSeams {
    // Where refreshes read; the app's file pool when absent.
    std::shared_ptr<TaskRunner> tasks;
    // The tail reader's system calls; the real ones when absent. Must
    // outlive every refresh.
    LogFileCalls* files = nullptr;
    // What times a read's answer; a wait on CLOCK_BOOTTIME when absent.
    std::shared_ptr<Sleep> sleep = nullptr;
    double readTimeoutSeconds = 10;
};

class LogViewerSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QString displayLabel READ displayLabel CONSTANT)
    Q_PROPERTY(marnow::ui::ValueListModelBase* runs READ runsModel CONSTANT)
    Q_PROPERTY(QString runsNote READ runsNote NOTIFY runsNoteChanged)
    Q_PROPERTY(QString noRunsText READ noRunsText CONSTANT)
    Q_PROPERTY(QString rootNote READ rootNote CONSTANT)
    Q_PROPERTY(QStringList streams READ streams CONSTANT)
    Q_PROPERTY(QString selected READ selected NOTIFY selectedChanged)
    Q_PROPERTY(marnow::ui::ValueListModelBase* tail READ tailModel CONSTANT)
    Q_PROPERTY(QString logNote READ logNote NOTIFY logNoteChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(bool pickerShown READ pickerShown CONSTANT)
    Q_PROPERTY(QString pickedStream READ pickedStream NOTIFY changed)
    Q_PROPERTY(QString longestTailLine READ longestTailLine NOTIFY changed)

  public:
    static constexpr std::size_t maxTailLines = 2000;
    static constexpr std::int64_t maxTailBytes = 4194304;
    static constexpr std::size_t maxRunsShown = RunsView::maxRunsShown;

    using Seams = LogViewerSeams;

    // Makes the session on the GUI thread (once).
    using Made = std::function<std::unique_ptr<LogViewerSession>()>;

    // Reads the job file on seams.tasks; the value makes the session.
    static QFuture<Made> open(const std::string& label, const std::string& supportDir,
                              const TimeZone& timeZone, std::size_t maxLines = maxTailLines,
                              std::int64_t maxBytes = maxTailBytes, Seams seams = {});
    ~LogViewerSession() override;

    // The C++ face: futures that finish once this refresh has published
    // or been superseded.
    QFuture<void> refresh();
    QFuture<void> select(LogStream stream);

    // The view's actions.
    Q_INVOKABLE void requestRefresh();
    Q_INVOKABLE void requestSelect(const QString& stream);

    QString label() const;
    QString displayLabel() const;
    QString runsNote() const;
    QString noRunsText() const;
    QString rootNote() const;
    bool runsAsRoot() const { return runsAsRoot_; }
    QStringList streams() const;
    QString selected() const;
    QString logNote() const;
    bool loading() const;
    bool pickerShown() const;
    QString pickedStream() const;
    QString longestTailLine() const;

    ValueListModelBase* runsModel() const;
    ValueListModelBase* tailModel() const;

    // The same state as plain values.
    const std::vector<RunLine>& runLines() const;
    const std::vector<LogLine>& tailLines() const;
    const std::optional<std::string>& runsNoteText() const;
    const std::optional<std::string>& logNoteText() const;
    const std::vector<LogStream>& streamList() const;
    std::optional<LogStream> selectedStream() const;
    const LogPaths& paths() const;
    std::int64_t generation() const;
    // Whether a read is out (also one that outlasted its wait).
    bool readOut() const;

  Q_SIGNALS:
    void runsNoteChanged();
    void selectedChanged();
    void logNoteChanged();
    void loadingChanged();
    void changed();
    // A refresh published its results (after every property it changed).
    void published();

  private:
    struct Loaded;
    struct Read;
    LogViewerSession(std::string label, std::string supportDir, TimeZone timeZone, std::size_t maxLines,
                     std::int64_t maxBytes, LogPaths paths, bool runsAsRoot, Seams seams);
    void startRead();
    void awaitRead();
    void readAnswered(std::shared_ptr<Read> read, std::optional<Loaded> loaded);
    void publish(Loaded loaded);
    void publishNotAnswering(const Read& read);
    void finishWaiters();

    std::string label_;
    std::string displayLabel_;
    std::string supportDir_;
    TimeZone timeZone_;
    std::size_t maxLines_;
    std::int64_t maxBytes_;
    LogPaths paths_;
    bool runsAsRoot_ = false;
    std::vector<LogStream> streams_;
    std::optional<LogStream> selected_;
    std::optional<std::string> runsNote_;
    std::optional<std::string> logNote_;
    std::string longestTailLine_;
    bool loading_ = false;
    std::int64_t generation_ = 0;
    // The read out, the generation it reads for, whether a wait for it is
    // out, and the refreshes that wait for the next publication.
    std::shared_ptr<Read> read_;
    std::int64_t readGeneration_ = 0;
    bool awaiting_ = false;
    std::vector<std::shared_ptr<QPromise<void>>> waiters_;
    Seams seams_;
    std::unique_ptr<ValueListModel<RunLine>> runs_;
    std::unique_ptr<ValueListModel<LogLine>> tail_;
};

}  // namespace marnow::ui
