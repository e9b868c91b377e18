// SettingsSession: the model behind the settings window. It reads
// settings.json when it is made (and again on reload()), keeps the values
// being edited (`settings`) beside the values last loaded or written
// (`original`), checks them, writes the owner's changes on command and then
// asks the daemon to apply them.
//
// The owner may also edit the file by hand, and the daemon reads it too;
// the window reads it as the daemon does (SettingsFile.hpp):
//   - a missing or blank file gives the defaults and no problem;
//   - a file that cannot be read or is not a JSON object gives the
//     defaults, and `loadProblem` says why (the daemon keeps the settings
//     it had); Save replaces the whole file with the values shown, without
//     any edit;
//   - a value the daemon refuses is left out by both: its field shows the
//     default the daemon uses instead, `loadProblem` lists it, and Save
//     (offered without any edit) writes the value shown in its place.
// Save writes only those values and the ones that differ from `original`,
// over the file as it is on disk now; every other key, known or not, stays
// as it stands. When the file is not the one the window read (its identity
// or bytes changed: a hand edit, another program), nothing is written,
// `conflict` says so and the message says that the save was refused and
// why; saving stays blocked until reload() reads the file again (the edits
// here are discarded).
//
// The file is read and written on the session's TaskRunner, never on the
// GUI thread: until the first read has answered, `loaded` is false, the
// defaults are shown and nothing can be saved. One read is out at a time: a
// reload() while one is out waits for it.
//
// The app keeps the session when the window closes; windowShown() (the
// window's view calls it each time it is made) reads the file again, off
// the GUI thread: without edits the window shows what the file holds now;
// with edits kept from before, a file that changed on disk since it was read
// (a hand edit) is the conflict, so that Save cannot write over it.
//
// Derived on every read: isModified (settings ≠ original), problems (one
// text per broken rule, in field order), canSave (loaded; modified, or a
// file that cannot be used, or a value left out, or needsApply; no
// problems; not saving; no conflict), the nice-floor choices, noLimit and
// cap (the "No limit" switch remembers the last cap, which a cap written
// while there is no limit changes without setting one),
// detectExternalPlists (absent reads as on; a write makes it present),
// ownedPrefixesText and editorBundleID (empty for the desktop's default
// editor, which a stored "com.apple.TextEdit" also means; emptying the
// field keeps the default as it is stored).
//
// save(): false at once when canSave is false. Otherwise the file is read
// again, merged and written on the TaskRunner (a failure: "not saved: " and
// why, and nothing else changes; a changed file: the conflict); then
// original becomes what was written, loadProblem lists what is still left
// in the file, and the daemon is asked to reload through the JobEditor:
// needsApply and the message follow its answer (SettingsTexts.hpp). True
// once the file is written, whatever the daemon did. Edits made while the
// save is out stay modifications. revert() restores original and clears
// the message; a load problem and a conflict stay.
//
// Every published text passes the display rule (one escaped line, at most
// 300 characters).
//
// The QML face: the fields as properties with setters (each copies the
// settings, changes one field and assigns them back), enterThreshold(text),
// the nice-floor choices by index, enterPrefixesText(text) and
// syncedPrefixesText(typed), revert(), requestSave() and requestReload();
// loaded, loadProblemLine (the sentence the window shows) and conflict.
//
// GUI thread only.
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowUI/model/SettingsFile.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/JobControlClient.hpp"
#include "MarnowUI/sessions/JobEditor.hpp"
#include "MarnowUI/sessions/Sleep.hpp"
#include "core/settings/RunnerSettings.hpp"

namespace marnow::ui {

class SettingsSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)
    Q_PROPERTY(QString loadProblem READ loadProblem NOTIFY loadProblemChanged)
    Q_PROPERTY(QString loadProblemLine READ loadProblemLine NOTIFY loadProblemChanged)
    Q_PROPERTY(QString conflict READ conflict NOTIFY conflictChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(bool needsApply READ needsApply NOTIFY needsApplyChanged)
    // The settings' fields.
    Q_PROPERTY(bool noLimit READ noLimit WRITE setNoLimit NOTIFY settingsChanged)
    Q_PROPERTY(int cap READ cap WRITE setCap NOTIFY settingsChanged)
    Q_PROPERTY(bool loadGateEnabled READ loadGateEnabled WRITE setLoadGateEnabled NOTIFY settingsChanged)
    Q_PROPERTY(double maxLoadPerCpu READ maxLoadPerCpu NOTIFY settingsChanged)
    Q_PROPERTY(QStringList niceFloorChoiceTitles READ niceFloorChoiceTitles NOTIFY settingsChanged)
    Q_PROPERTY(int niceFloorIndex READ niceFloorIndex NOTIFY settingsChanged)
    Q_PROPERTY(QString editorBundleID READ editorBundleID WRITE setEditorBundleID NOTIFY settingsChanged)
    Q_PROPERTY(
        bool injectDefaultPath READ injectDefaultPath WRITE setInjectDefaultPath NOTIFY settingsChanged)
    Q_PROPERTY(
        int trashRetentionDays READ trashRetentionDays WRITE setTrashRetentionDays NOTIFY settingsChanged)
    Q_PROPERTY(bool detectExternalPlists READ detectExternalPlists WRITE setDetectExternalPlists NOTIFY
                   settingsChanged)
    Q_PROPERTY(QStringList ownedPrefixes READ ownedPrefixes NOTIFY ownedPrefixesChanged)
    Q_PROPERTY(QString ownedPrefixesText READ ownedPrefixesText WRITE setOwnedPrefixesText NOTIFY
                   ownedPrefixesChanged)
    // Derived.
    Q_PROPERTY(bool isModified READ isModified NOTIFY changed)
    Q_PROPERTY(QStringList problems READ problems NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

  public:
    static constexpr std::int64_t defaultCapWhenLimited = 2;
    static constexpr int capMinimum = 1;
    static constexpr int capMaximum = 1024;
    static constexpr int retentionMinimum = 1;
    static constexpr int retentionMaximum = 3650;

    // Starts reading the settings on `tasks` (the app's file pool when absent);
    // never throws.
    SettingsSession(SettingsFile file, std::unique_ptr<JobEditor> editor, QObject* parent = nullptr,
                    std::shared_ptr<TaskRunner> tasks = nullptr);
    // The app's session: the store of supportDir/settings.json and a job
    // editor over the support folder's job store with `client` and `sleep`.
    static std::unique_ptr<SettingsSession> open(const std::string& supportDir,
                                                 std::shared_ptr<const JobControlClient> client,
                                                 std::shared_ptr<Sleep> sleep = nullptr);
    ~SettingsSession() override;

    // ---- the C++ face ----
    const RunnerSettings& settings() const;
    void setSettings(RunnerSettings next);
    const RunnerSettings& original() const;
    const std::optional<std::string>& loadProblemText() const;
    const std::optional<std::string>& messageText() const;
    const std::optional<std::string>& conflictText() const;
    std::vector<std::string> problemTexts() const;
    std::vector<std::optional<std::int64_t>> niceFloorChoices() const;
    std::int64_t lastCap() const;
    void setNiceFloor(std::optional<std::int64_t> floor);
    const JobEditor& editor() const;

    // Finishes when the read asked for last has been published.
    QFuture<void> whenLoaded() const;
    // Writes and asks the daemon to apply; true once written.
    QFuture<bool> save();
    Q_INVOKABLE void revert();
    // Reads the file again: when it has answered, the edits, the message
    // and a conflict go. Nothing while a save is out.
    QFuture<void> reload();
    // The window was shown again: what the file holds now, or the conflict
    // when it changed under edits kept from before.
    QFuture<void> windowShown();

    // ---- the QML face ----
    Q_INVOKABLE void requestSave();
    Q_INVOKABLE void requestReload();
    Q_INVOKABLE void requestWindowShown();
    // The threshold as typed: stored rounded when it is a number; true when
    // it is one.
    Q_INVOKABLE bool enterThreshold(const QString& text);
    Q_INVOKABLE bool isThresholdNumber(const QString& text) const;
    // The threshold field's text for the value now held.
    Q_INVOKABLE QString thresholdText() const;
    Q_INVOKABLE void chooseNiceFloor(int index);
    // The prefixes as typed become the list.
    Q_INVOKABLE void enterPrefixesText(const QString& text);
    // What the prefixes editor shows after the list changed: the typed text
    // while it reads as the list, else the list joined with ", ".
    Q_INVOKABLE QString syncedPrefixesText(const QString& typed) const;

    bool loaded() const;
    QString loadProblem() const;
    QString loadProblemLine() const;
    QString conflict() const;
    QString message() const;
    bool saving() const;
    bool needsApply() const;
    bool noLimit() const;
    void setNoLimit(bool on);
    int cap() const;
    void setCap(int value);
    bool loadGateEnabled() const;
    void setLoadGateEnabled(bool on);
    double maxLoadPerCpu() const;
    QStringList niceFloorChoiceTitles() const;
    int niceFloorIndex() const;
    QString editorBundleID() const;
    void setEditorBundleID(const QString& id);
    bool injectDefaultPath() const;
    void setInjectDefaultPath(bool on);
    int trashRetentionDays() const;
    void setTrashRetentionDays(int days);
    bool detectExternalPlists() const;
    void setDetectExternalPlists(bool on);
    QStringList ownedPrefixes() const;
    QString ownedPrefixesText() const;
    void setOwnedPrefixesText(const QString& text);
    bool isModified() const;
    QStringList problems() const;
    bool canSave() const;

  Q_SIGNALS:
    void loadedChanged();
    void loadProblemChanged();
    void messageChanged();
    void conflictChanged();
    // reload() read the file again (the window resets its typed texts).
    void reloaded();
    void savingChanged();
    void needsApplyChanged();
    void settingsChanged();
    void ownedPrefixesChanged();
    void originalChanged();
    // Any derived member may have changed.
    void changed();
    // A save() that passed its first check ended with this result.
    void saveFinished(bool saved);

  private:
    void setMessage(std::optional<std::string> text);
    void setConflict(std::optional<std::string> text);
    void setSaving(bool on);
    // The load problem of what the file holds.
    void setLoadProblem(const SettingsFileLoad& loaded);
    QFuture<bool> refuseSave(std::string message, bool conflict);
    // Reads the file on the TaskRunner and publishes it.
    QFuture<void> startLoad();

    SettingsFile file_;
    std::unique_ptr<JobEditor> editor_;
    std::shared_ptr<TaskRunner> tasks_;
    bool loaded_ = false;
    // The read asked for last, and its number.
    QFuture<void> loading_;
    std::int64_t loadGeneration_ = 0;
    // The keys of the values left out of what the file holds.
    std::vector<std::string> leftOutKeys_;
    // The file as the window last read or wrote it; none when what is on
    // disk after a write is not known (the next save is then a conflict).
    std::optional<SettingsFileRead> baseline_;
    RunnerSettings settings_;
    RunnerSettings original_;
    std::optional<std::string> loadProblem_;
    std::optional<std::string> loadProblemLine_;
    // The whole file cannot be used: Save may replace it without an edit.
    bool fileUnusable_ = false;
    std::optional<std::string> message_;
    std::optional<std::string> conflict_;
    bool saving_ = false;
    bool needsApply_ = false;
    std::int64_t lastCap_ = defaultCapWhenLimited;
};

}  // namespace marnow::ui
