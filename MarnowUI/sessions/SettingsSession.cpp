#include "MarnowUI/sessions/SettingsSession.hpp"

#include <QPromise>
#include <algorithm>
#include <exception>

#include "MarnowPlatform/store/JobStore.hpp"
#include "MarnowUI/model/SettingsTexts.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/MainThread.hpp"
#include "MarnowUI/sessions/WorkspaceEditorOpener.hpp"

namespace marnow::ui {
namespace {

// The text of a failure to read or write the settings.
std::string failureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RunnerSettingsError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

// What the window says when settings.json cannot be used as it is. The
// daemon reads the file as the window does (SettingsFile.hpp).
constexpr std::string_view kUnusableFileLine =
    "settings.json cannot be used, so the scheduler keeps the settings it had (the defaults when it "
    "started without any); the defaults are shown here, and Save replaces the file with what is shown: ";
constexpr std::string_view kLeftValueLine =
    "settings.json holds a value that cannot be used, so the scheduler uses its default, shown here; "
    "Save writes that default into the file: ";
constexpr std::string_view kLeftValuesLine =
    "settings.json holds values that cannot be used, so the scheduler uses their defaults, shown here; "
    "Save writes those defaults into the file: ";
constexpr std::string_view kConflictText =
    "settings.json changed on disk since this window read it; nothing was saved. Reload to see what it "
    "holds now (the changes made here are discarded).";
constexpr std::string_view kConflictMessage =
    "not saved: settings.json changed on disk since this window read it (see the notice at the top)";

// What the read of the file gives the window.
struct LoadStep {
    SettingsFileRead read;
    SettingsFileLoad loaded;
};

// What the read, merge and write of a save give the window.
struct SaveStep {
    enum class Kind { written, changed, failed };
    Kind kind = Kind::failed;
    // The failure, ready to show (failed).
    std::string message;
    // The bytes written and the file as written, when known (written).
    std::string bytes;
    std::optional<SettingsFileRead> now;
};

QFuture<bool> readyBool(bool value) {
    QPromise<bool> promise;
    promise.start();
    promise.addResult(value);
    promise.finish();
    return promise.future();
}

QStringList qList(const std::vector<std::string>& texts) {
    QStringList list;
    for (const auto& text : texts) {
        list.append(QString::fromStdString(text));
    }
    return list;
}

}  // namespace

SettingsSession::SettingsSession(SettingsFile file, std::unique_ptr<JobEditor> editor, QObject* parent,
                                 std::shared_ptr<TaskRunner> tasks)
    : QObject(parent),
      file_(std::move(file)),
      editor_(std::move(editor)),
      tasks_(tasks ? std::move(tasks) : TaskRunner::files()) {
    requireMainThread("SettingsSession::SettingsSession");
    loading_ = startLoad();
}

QFuture<void> SettingsSession::startLoad() {
    const std::int64_t token = ++loadGeneration_;
    auto read = detached(*tasks_, [file = file_] {
        LoadStep step;
        step.read = file.read();
        step.loaded = SettingsFile::load(step.read);
        return step;
    });
    return queuedThen(std::move(read), this, [this, token](LoadStep step) {
        if (token != loadGeneration_ || saving_) {
            return;
        }
        baseline_ = std::move(step.read);
        original_ = step.loaded.settings;
        Q_EMIT originalChanged();
        if (original_.maxConcurrentRuns) {
            lastCap_ = *original_.maxConcurrentRuns;
        }
        setLoadProblem(step.loaded);
        setConflict(std::nullopt);
        setSettings(original_);
        setMessage(std::nullopt);
        if (!loaded_) {
            loaded_ = true;
            Q_EMIT loadedChanged();
        }
        Q_EMIT changed();
        Q_EMIT reloaded();
    });
}

QFuture<void> SettingsSession::whenLoaded() const {
    return loading_;
}

std::unique_ptr<SettingsSession> SettingsSession::open(const std::string& supportDir,
                                                       std::shared_ptr<const JobControlClient> client,
                                                       std::shared_ptr<Sleep> sleep) {
    if (!sleep) {
        sleep = std::make_shared<BoottimeSleep>();
    }
    auto editor =
        std::make_unique<JobEditor>(JobEditor::storeFor(supportDir), std::move(client), std::move(sleep));
    return std::make_unique<SettingsSession>(SettingsFile(supportDir), std::move(editor));
}

SettingsSession::~SettingsSession() = default;

// ---- the C++ face ----

const RunnerSettings& SettingsSession::settings() const {
    return settings_;
}

void SettingsSession::setSettings(RunnerSettings next) {
    requireMainThread("SettingsSession::setSettings");
    const bool prefixesChanged = next.ownedPrefixes != settings_.ownedPrefixes;
    settings_ = std::move(next);
    Q_EMIT settingsChanged();
    if (prefixesChanged) {
        Q_EMIT ownedPrefixesChanged();
    }
    Q_EMIT changed();
}

const RunnerSettings& SettingsSession::original() const {
    return original_;
}

const std::optional<std::string>& SettingsSession::loadProblemText() const {
    return loadProblem_;
}

const std::optional<std::string>& SettingsSession::messageText() const {
    return message_;
}

const std::optional<std::string>& SettingsSession::conflictText() const {
    return conflict_;
}

std::vector<std::string> SettingsSession::problemTexts() const {
    std::vector<std::string> texts;
    for (const RunnerSettingsError& problem : settings_.problems()) {
        texts.push_back(SettingsTexts::displayed(problem.message()));
    }
    return texts;
}

std::vector<std::optional<std::int64_t>> SettingsSession::niceFloorChoices() const {
    return SettingsTexts::niceFloorChoices(settings_.niceFloor);
}

std::int64_t SettingsSession::lastCap() const {
    return lastCap_;
}

void SettingsSession::setNiceFloor(std::optional<std::int64_t> floor) {
    RunnerSettings next = settings_;
    next.niceFloor = floor;
    setSettings(std::move(next));
}

const JobEditor& SettingsSession::editor() const {
    return *editor_;
}

QFuture<bool> SettingsSession::save() {
    requireMainThread("SettingsSession::save");
    if (!canSave()) {
        return readyBool(false);
    }
    setSaving(true);
    const RunnerSettings written = settings_;
    auto work = [file = file_, baseline = baseline_, original = original_, written,
                 leftOut = leftOutKeys_]() {
        SaveStep step;
        // The file as it is now: the window's changes go over it, and only
        // while it is still the file the window read.
        const SettingsFileRead current = file.read();
        if (!baseline || !current.sameAs(*baseline)) {
            step.kind = SaveStep::Kind::changed;
            return step;
        }
        try {
            step.bytes = SettingsFile::merged(current, original, written, leftOut);
        } catch (...) {
            step.message = std::string(SettingsTexts::notSavedPrefix) + failureText(std::current_exception());
            return step;
        }
        SettingsFile::Written done = file.write(step.bytes, current);
        switch (done.result) {
            case SettingsFile::WriteResult::changed:
                step.kind = SaveStep::Kind::changed;
                break;
            case SettingsFile::WriteResult::failed:
                step.message = std::string(SettingsTexts::notSavedPrefix) + done.problem;
                break;
            case SettingsFile::WriteResult::written:
                step.kind = SaveStep::Kind::written;
                step.now = std::move(done.now);
                break;
        }
        return step;
    };
    // Queued: a write that is over before this is attached still ends the
    // save after save() has returned.
    return queuedThen(detached(*tasks_, std::move(work)), this,
                      [this, written](SaveStep step) -> QFuture<bool> {
                          if (step.kind == SaveStep::Kind::changed) {
                              return refuseSave(std::string(kConflictMessage), true);
                          }
                          if (step.kind == SaveStep::Kind::failed) {
                              return refuseSave(SettingsTexts::displayed(step.message), false);
                          }
                          baseline_ = std::move(step.now);
                          original_ = written;
                          Q_EMIT originalChanged();
                          SettingsFileRead wrote;
                          wrote.state = SettingsFileRead::State::present;
                          wrote.bytes = step.bytes;
                          setLoadProblem(SettingsFile::load(wrote));
                          Q_EMIT changed();
                          // Queued: a reload answered before this is attached
                          // (a daemon that is not running is known at once)
                          // still ends the save after this has returned.
                          return queuedThen(editor_->requestReload(), this, [this](ReloadOutcome outcome) {
                              needsApply_ = SettingsTexts::needsApply(outcome);
                              Q_EMIT needsApplyChanged();
                              Q_EMIT changed();
                              setMessage(SettingsTexts::displayed(SettingsTexts::reloadMessage(outcome)));
                              setSaving(false);
                              Q_EMIT saveFinished(true);
                              return true;
                          });
                      })
        .unwrap();
}

QFuture<bool> SettingsSession::refuseSave(std::string message, bool conflict) {
    // The bar says why, and the notice at the top says what to do.
    setMessage(std::move(message));
    if (conflict) {
        setConflict(std::string(kConflictText));
    }
    setSaving(false);
    Q_EMIT saveFinished(false);
    return readyBool(false);
}

void SettingsSession::revert() {
    requireMainThread("SettingsSession::revert");
    if (original_.maxConcurrentRuns) {
        lastCap_ = *original_.maxConcurrentRuns;
    }
    setSettings(original_);
    setMessage(std::nullopt);
}

QFuture<void> SettingsSession::reload() {
    requireMainThread("SettingsSession::reload");
    if (saving_ || !loading_.isFinished()) {
        // One read out at a time.
        return loading_;
    }
    loading_ = startLoad();
    return loading_;
}

QFuture<void> SettingsSession::windowShown() {
    requireMainThread("SettingsSession::windowShown");
    if (saving_ || !loading_.isFinished()) {
        return loading_;
    }
    if (!isModified()) {
        return reload();
    }
    // Edits kept from before: they stay, unless the file changed on disk.
    const std::int64_t token = loadGeneration_;
    loading_ = queuedThen(detached(*tasks_, [file = file_] { return file.read(); }), this,
                          [this, token](const SettingsFileRead& now) {
                              if (token != loadGeneration_ || saving_ || conflict_) {
                                  return;
                              }
                              if (!baseline_ || !now.sameAs(*baseline_)) {
                                  setConflict(std::string(kConflictText));
                              }
                          });
    return loading_;
}

void SettingsSession::requestWindowShown() {
    requireMainThread("SettingsSession::requestWindowShown");
    windowShown();
}

// ---- the QML face ----

void SettingsSession::requestSave() {
    save();
}

void SettingsSession::requestReload() {
    reload();
}

bool SettingsSession::enterThreshold(const QString& text) {
    const auto value = SettingsTexts::parseThreshold(text.toStdString());
    if (!value) {
        return false;
    }
    RunnerSettings next = settings_;
    next.maxLoadPerCpu = *value;
    setSettings(std::move(next));
    return true;
}

bool SettingsSession::isThresholdNumber(const QString& text) const {
    return SettingsTexts::parseThreshold(text.toStdString()).has_value();
}

QString SettingsSession::thresholdText() const {
    return QString::fromStdString(SettingsTexts::thresholdText(settings_.maxLoadPerCpu));
}

void SettingsSession::chooseNiceFloor(int index) {
    const auto choices = niceFloorChoices();
    if (index < 0 || static_cast<std::size_t>(index) >= choices.size()) {
        return;
    }
    setNiceFloor(choices[static_cast<std::size_t>(index)]);
}

void SettingsSession::enterPrefixesText(const QString& text) {
    setOwnedPrefixesText(text);
}

QString SettingsSession::syncedPrefixesText(const QString& typed) const {
    if (SettingsTexts::parsePrefixes(typed.toStdString()) == settings_.ownedPrefixes) {
        return typed;
    }
    return QString::fromStdString(SettingsTexts::joinedPrefixes(settings_.ownedPrefixes));
}

bool SettingsSession::loaded() const {
    return loaded_;
}

QString SettingsSession::loadProblem() const {
    return loadProblem_ ? QString::fromStdString(*loadProblem_) : QString();
}

QString SettingsSession::loadProblemLine() const {
    return loadProblemLine_ ? QString::fromStdString(*loadProblemLine_) : QString();
}

QString SettingsSession::conflict() const {
    return conflict_ ? QString::fromStdString(*conflict_) : QString();
}

QString SettingsSession::message() const {
    return message_ ? QString::fromStdString(*message_) : QString();
}

bool SettingsSession::saving() const {
    return saving_;
}

bool SettingsSession::needsApply() const {
    return needsApply_;
}

bool SettingsSession::noLimit() const {
    return !settings_.maxConcurrentRuns.has_value();
}

void SettingsSession::setNoLimit(bool on) {
    requireMainThread("SettingsSession::setNoLimit");
    RunnerSettings next = settings_;
    next.maxConcurrentRuns = on ? std::nullopt : std::optional<std::int64_t>(lastCap_);
    setSettings(std::move(next));
}

int SettingsSession::cap() const {
    return static_cast<int>(settings_.maxConcurrentRuns.value_or(lastCap_));
}

void SettingsSession::setCap(int value) {
    requireMainThread("SettingsSession::setCap");
    lastCap_ = value;
    RunnerSettings next = settings_;
    if (next.maxConcurrentRuns) {
        next.maxConcurrentRuns = value;
    }
    setSettings(std::move(next));
}

bool SettingsSession::loadGateEnabled() const {
    return settings_.loadGateEnabled;
}

void SettingsSession::setLoadGateEnabled(bool on) {
    RunnerSettings next = settings_;
    next.loadGateEnabled = on;
    setSettings(std::move(next));
}

double SettingsSession::maxLoadPerCpu() const {
    return settings_.maxLoadPerCpu;
}

QStringList SettingsSession::niceFloorChoiceTitles() const {
    QStringList titles;
    for (const auto& choice : niceFloorChoices()) {
        titles.append(QString::fromStdString(SettingsTexts::niceFloorTitle(choice)));
    }
    return titles;
}

int SettingsSession::niceFloorIndex() const {
    const auto choices = niceFloorChoices();
    const auto found = std::find(choices.begin(), choices.end(), settings_.niceFloor);
    return found == choices.end() ? -1 : static_cast<int>(found - choices.begin());
}

QString SettingsSession::editorBundleID() const {
    if (WorkspaceEditorOpener::meansDefaultApplication(settings_.editorBundleID)) {
        return QString();
    }
    return QString::fromStdString(settings_.editorBundleID);
}

void SettingsSession::setEditorBundleID(const QString& id) {
    RunnerSettings next = settings_;
    if (!id.isEmpty()) {
        next.editorBundleID = id.toStdString();
    } else if (WorkspaceEditorOpener::meansDefaultApplication(original_.editorBundleID)) {
        // The default as the file holds it: no change to save.
        next.editorBundleID = original_.editorBundleID;
    } else {
        next.editorBundleID = std::string(RunnerSettings::defaultEditorBundleID);
    }
    setSettings(std::move(next));
}

bool SettingsSession::injectDefaultPath() const {
    return settings_.injectDefaultPath;
}

void SettingsSession::setInjectDefaultPath(bool on) {
    RunnerSettings next = settings_;
    next.injectDefaultPath = on;
    setSettings(std::move(next));
}

int SettingsSession::trashRetentionDays() const {
    return static_cast<int>(settings_.trashRetentionDays);
}

void SettingsSession::setTrashRetentionDays(int days) {
    RunnerSettings next = settings_;
    next.trashRetentionDays = days;
    setSettings(std::move(next));
}

bool SettingsSession::detectExternalPlists() const {
    return settings_.detectExternalPlists.value_or(true);
}

void SettingsSession::setDetectExternalPlists(bool on) {
    RunnerSettings next = settings_;
    next.detectExternalPlists = on;
    setSettings(std::move(next));
}

QStringList SettingsSession::ownedPrefixes() const {
    return qList(settings_.ownedPrefixes);
}

QString SettingsSession::ownedPrefixesText() const {
    return QString::fromStdString(SettingsTexts::joinedPrefixes(settings_.ownedPrefixes));
}

void SettingsSession::setOwnedPrefixesText(const QString& text) {
    RunnerSettings next = settings_;
    next.ownedPrefixes = SettingsTexts::parsePrefixes(text.toStdString());
    setSettings(std::move(next));
}

bool SettingsSession::isModified() const {
    return !(settings_ == original_);
}

QStringList SettingsSession::problems() const {
    return qList(problemTexts());
}

bool SettingsSession::canSave() const {
    return loaded_ && (isModified() || fileUnusable_ || !leftOutKeys_.empty() || needsApply_) &&
           settings_.problems().empty() && !saving_ && !conflict_;
}

// ---- published state ----

void SettingsSession::setMessage(std::optional<std::string> text) {
    message_ = std::move(text);
    Q_EMIT messageChanged();
}

void SettingsSession::setConflict(std::optional<std::string> text) {
    if (conflict_ == text) {
        return;
    }
    conflict_ = std::move(text);
    Q_EMIT conflictChanged();
    Q_EMIT changed();
}

void SettingsSession::setLoadProblem(const SettingsFileLoad& loaded) {
    std::optional<std::string> problem;
    std::optional<std::string> line;
    if (loaded.fileProblem) {
        problem = SettingsTexts::displayed(*loaded.fileProblem);
        line = std::string(kUnusableFileLine) + *problem;
    } else if (!loaded.valueProblems.empty()) {
        std::string joined;
        for (const std::string& text : loaded.valueProblems) {
            joined += (joined.empty() ? "" : "; ") + text;
        }
        problem = SettingsTexts::displayed(joined);
        line = std::string(loaded.valueProblems.size() == 1 ? kLeftValueLine : kLeftValuesLine) + *problem;
    }
    fileUnusable_ = loaded.fileProblem.has_value();
    leftOutKeys_ = loaded.leftOutKeys;
    if (problem == loadProblem_ && line == loadProblemLine_) {
        return;
    }
    loadProblem_ = std::move(problem);
    loadProblemLine_ = std::move(line);
    Q_EMIT loadProblemChanged();
}

void SettingsSession::setSaving(bool on) {
    saving_ = on;
    Q_EMIT savingChanged();
    Q_EMIT changed();
}

}  // namespace marnow::ui
