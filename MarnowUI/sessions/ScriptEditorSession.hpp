// ScriptEditorSession: the model behind the script editor sheet of one job.
//
// Opened with the job's label: reads the job file and its identity through
// the job store, finds the script the job runs and loads it
// (ScriptEditorLoad.hpp: a script file, inline code in one argv element, or
// none), all off the GUI thread (a failure is the future's, and no session
// is made); the session is then made on the GUI thread from what was read. It publishes where the script
// lives, its text (the buffer the editing view binds to) and the text as loaded, why it cannot be edited
// here, the warnings, the repository line, the latest status message, a conflict text and whether a save
// runs; and, for the view, the numbered lines of the read view.
//
// Loading:
//   reloadOrReport()  reads the job and the script again on the task
//                     runner; then replaces the text (edits are
//                     discarded), both baselines and the warnings, and
//                     clears the conflict and the message; true. A read
//                     that fails changes nothing and says "<label>: <why>"
//                     in the message; false
//   loadRepoInfo()    asks git (on the pool, over a copy of the ScriptFile)
//                     for the state of a file script's folder; inline code
//                     and no script have no repository line
//   openInExternalEditor()  asks the settings for the editor and hands a
//                     file script's path to it, both on the task runner;
//                     reports in the message, naming the application by its
//                     desktop entry's Name ("Opened in Mousepad.")
//   checkDisk()       reads the job and its script again on the task runner
//                     and compares them with what the sheet was loaded
//                     from: when either changed on disk (another editor
//                     saved it), a sheet without edits shows the file as it
//                     is now and says so; a sheet with edits gets the
//                     conflict, so that Save is blocked until a reload. A
//                     file script and its folder are watched (PathWatch:
//                     the watch is set up on the file pool, never on the
//                     GUI thread, after every load, reload and check), and
//                     each change asks for a check; checks are coalesced
//                     (one out, one more asked for while it runs), and a
//                     check that began before a save or reload is dropped.
//                     A reload asked for while one is out waits for it.
//
// save(): true when the text was written or there was nothing to write,
// false when saving is not allowed (a second save while one runs, a script
// that cannot be edited, an open conflict) or failed; the reason is in the
// message, or in the conflict text when the file or the job changed since
// it was read (saving then stays blocked until a reload). A file script is
// written by ScriptFile::save (save policy, trusted syntax check, identity
// check) on the pool; when the file written cannot be examined afterwards,
// the save still reports "Saved" and says its identity could not be read,
// and the next save asks for a reload first (there is no baseline to
// check against). A script whose folder the save would refuse (a folder
// that is a symbolic link) is read only from the start. Inline code is syntax-checked on the pool, then
// written into its argv element through the JobEditor, which asks the daemon
// to reload. After an inline write the job is read again (on the task
// runner) and its identity becomes the baseline only when it still holds the text written in that
// element; otherwise the old baseline stays, so the next save meets the
// conflict check rather than overwriting another writer's change. An
// inline write changes the job: with an approval host on the editor the
// owner approves the new bytes in the approval sheet before anything is
// written (a cancelled or refused sheet writes nothing and says which, the
// text kept); without one its bytes wait for the owner's approval and the
// message says so instead of calling the job reloaded. The text saved is the
// text when save() started; edits made meanwhile stay modified.
//
// Results of the pool arrive through the session's event loop (a save's
// through queuedThen, Detached.hpp, so that save() always returns first): a
// session closed meanwhile drops them, and nothing is cancelled when the
// sheet closes.
//
// Published to QML: label, displayLabel, sourceKind ("file", "inline",
// "none"), text (writable), original, readOnlyReason, warnings, repoLine,
// message, conflict ("" for none), saving; computed (notified by changed()):
// isModified, canEdit, canSave, canOpenInExternalEditor, locationLine,
// longestLine (a run of "M" as many columns wide as the widest line, tabs
// to multiples of four, which sets the read view's width in the monospaced
// font); numberedLines (a list adapter with the roles number and text,
// rebuilt by position whenever the text changes).
//
// GUI thread only.
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/safety/ScriptFile.hpp"
#include "MarnowUI/model/ScriptEditorLoad.hpp"
#include "MarnowUI/model/ScriptEditorTexts.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/JobControlClient.hpp"
#include "MarnowUI/sessions/JobEditor.hpp"
#include "MarnowUI/sessions/PathWatch.hpp"
#include "MarnowUI/sessions/Sleep.hpp"
#include "MarnowUI/sessions/ValueListModel.hpp"
#include "MarnowUI/sessions/WorkspaceEditorOpener.hpp"
#include "core/safety/ScriptPolicy.hpp"
#include "core/safety/ScriptResolver.hpp"

namespace marnow::ui {

// What a script editor session works with.
struct ScriptEditorParts {
    std::unique_ptr<JobEditor> editor;
    ScriptFile files;
    ScriptResolver resolver;
    ScriptPolicy policy;
    EditorBundleIDProvider editorBundleID;
    std::shared_ptr<const ExternalEditorOpener> externalOpener;
    // Where the file save, the inline check and the git query run; the
    // app's file pool when absent.
    std::shared_ptr<TaskRunner> tasks;
    // Whether a change of the file or its folder on disk asks for a check
    // (always in the app; a test that steps through what a save alone does
    // turns it off, since the watcher's wake-up may come at any step).
    bool watchDisk = true;
    // Where the watch of the file and its folder is set up (PathWatch); the
    // app's file pool when absent.
    std::shared_ptr<TaskRunner> watchTasks = nullptr;
};

class ScriptEditorSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QString displayLabel READ displayLabel CONSTANT)
    Q_PROPERTY(QString sourceKind READ sourceKind NOTIFY sourceChanged)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QString original READ original NOTIFY originalChanged)
    Q_PROPERTY(QString readOnlyReason READ readOnlyReason NOTIFY readOnlyReasonChanged)
    Q_PROPERTY(QStringList warnings READ warnings NOTIFY warningsChanged)
    Q_PROPERTY(QString repoLine READ repoLine NOTIFY repoLineChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(QString conflict READ conflict NOTIFY conflictChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(bool isModified READ isModified NOTIFY changed)
    Q_PROPERTY(bool canEdit READ canEdit NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(bool canOpenInExternalEditor READ canOpenInExternalEditor NOTIFY changed)
    Q_PROPERTY(QString locationLine READ locationLine NOTIFY changed)
    Q_PROPERTY(QString longestLine READ longestLine NOTIFY changed)
    Q_PROPERTY(marnow::ui::ValueListModelBase* numberedLines READ numberedLinesModel CONSTANT)

  public:
    using Source = ScriptSource;
    using Loaded = ScriptLoaded;

    static constexpr double checkTimeoutSeconds = 10.0;

    // The job and its script as read.
    struct Read {
        JobStore::ReadResult job;
        Loaded loaded;
    };
    // Makes the session on the GUI thread (once).
    using Made = std::function<std::unique_ptr<ScriptEditorSession>()>;

    // The job list's way: the policy (the home folder, the support
    // directory protected), the job store and editor of the support
    // directory, a ScriptFile with the trusted checkers and git candidates,
    // the resolver, the settings' editor, and the workspace opener. Reads on
    // `tasks` (the app's file pool when absent).
    static QFuture<Made> open(const std::string& label, const std::string& supportDir,
                              std::shared_ptr<const JobControlClient> client, const std::string& home,
                              std::shared_ptr<Sleep> sleep, std::shared_ptr<TaskRunner> tasks = nullptr);
    // Reads the job through `parts`' store and loads its script, on the
    // calling thread (it waits for the files: never on the GUI thread);
    // throws JobEditFailure for a store failure, other errors as they came.
    static Read read(const std::string& label, const ScriptEditorParts& parts);
    // The session over what was read; reads nothing.
    static std::unique_ptr<ScriptEditorSession> make(const std::string& label, ScriptEditorParts parts,
                                                     const Read& read);
    // The sleep the job list passes: a wait on CLOCK_BOOTTIME.
    static std::shared_ptr<Sleep> defaultSleep();

    ~ScriptEditorSession() override;

    QFuture<bool> save();
    QFuture<void> openInExternalEditor();
    QFuture<void> loadRepoInfo();
    QFuture<void> checkDisk();
    QFuture<bool> reloadOrReport();

    // The view's actions.
    Q_INVOKABLE void requestReload();
    Q_INVOKABLE void requestSave();
    Q_INVOKABLE void requestOpenInExternalEditor();
    Q_INVOKABLE void requestLoadRepoInfo();
    Q_INVOKABLE void requestCheckDisk();

    QString label() const;
    QString displayLabel() const;
    QString sourceKind() const;
    QString text() const;
    void setText(const QString& text);
    QString original() const;
    QString readOnlyReason() const;
    QStringList warnings() const;
    QString repoLine() const;
    QString message() const;
    QString conflict() const;
    bool saving() const;
    bool isModified() const;
    bool canEdit() const;
    bool canSave() const;
    bool canOpenInExternalEditor() const;
    QString locationLine() const;
    QString longestLine() const;
    ValueListModelBase* numberedLinesModel() const;

    // The same state as plain values.
    const std::string& labelText() const;
    const Source& source() const;
    const std::string& textValue() const;
    void setTextValue(std::string text);
    const std::string& originalText() const;
    const std::optional<std::string>& readOnlyReasonText() const;
    const std::vector<std::string>& warningTexts() const;
    const std::optional<std::string>& repoLineText() const;
    const std::optional<std::string>& messageText() const;
    const std::optional<std::string>& conflictText() const;
    const std::vector<NumberedLine>& numberedLines() const;
    const std::optional<FileIdentity>& fileBaseline() const;
    // The paths the watch has in place (set up on its runner).
    std::vector<std::string> watchedPaths() const;
    const FileIdentity& jobBaseline() const;
    JobEditor& editor() const;

  Q_SIGNALS:
    void sourceChanged();
    void textChanged();
    void originalChanged();
    void readOnlyReasonChanged();
    void warningsChanged();
    void repoLineChanged();
    void messageChanged();
    void conflictChanged();
    void savingChanged();
    void changed();
    // A save ended with this result (every save, also one refused at once).
    void saveFinished(bool saved);
    // An open in the external editor or a repository query has published.
    void openFinished();
    void repoInfoLoaded();

  private:
    ScriptEditorSession(std::string label, ScriptEditorParts parts, const Read& read);
    void apply(Loaded loaded, const FileIdentity& jobIdentity);
    void setSource(Source source);
    void setOriginal(std::string original);
    void setReadOnlyReason(std::optional<std::string> reason);
    void setWarnings(std::vector<std::string> warnings);
    void setRepoLine(std::optional<std::string> line);
    void setMessage(std::optional<std::string> message);
    void setConflict(std::optional<std::string> conflict);
    void setSaving(bool saving);
    void rebuildLines();
    // Watches the file script and its folder (nothing for other sources).
    void watchSource();
    QFuture<void> startCheck();
    QFuture<bool> finishSave(bool saved);
    QFuture<bool> saveFile(const std::string& saved, const Source::File& file);
    QFuture<bool> saveInline(const std::string& saved, const Source::Inline& code);
    QFuture<bool> writeInline(const std::string& saved, const Source::Inline& code,
                              const ScriptFile::CheckResult& check);

    std::string label_;
    std::string displayLabel_;
    ScriptEditorParts parts_;
    Source source_;
    std::string text_;
    std::string original_;
    std::optional<std::string> readOnlyReason_;
    std::vector<std::string> warnings_;
    std::optional<std::string> repoLine_;
    std::optional<std::string> message_;
    std::optional<std::string> conflict_;
    bool saving_ = false;
    std::optional<FileIdentity> fileBaseline_;
    FileIdentity jobBaseline_;
    std::string longestLine_;
    std::unique_ptr<ValueListModel<NumberedLine>> lines_;
    PathWatch* watch_ = nullptr;
    // The check of the disk that is out, whether another was asked for
    // meanwhile, and the number that a save or reload moves on.
    std::optional<QFuture<void>> checking_;
    // The reload out, which a second Reload waits for.
    std::optional<QFuture<bool>> reloading_;
    bool checkAgain_ = false;
    std::int64_t diskGeneration_ = 0;
};

}  // namespace marnow::ui
