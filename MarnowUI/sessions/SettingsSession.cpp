#include "MarnowUI/sessions/SettingsSession.hpp"

#include <QPromise>
#include <algorithm>
#include <exception>

#include "MarnowPlatform/store/JobStore.hpp"
#include "MarnowUI/model/SettingsTexts.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/MainThread.hpp"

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

// What the window says when settings.json cannot be used as it is.
constexpr std::string_view kUnusableFileLine =
    "settings.json could not be read, so defaults are shown and Save replaces it: ";
constexpr std::string_view kLeftValueLine =
    "settings.json holds a value that cannot be used; its default is shown, and the file keeps the "
    "value until you change it here: ";
constexpr std::string_view kLeftValuesLine =
    "settings.json holds values that cannot be used; their defaults are shown, and the file keeps each "
    "value until you change it here: ";
constexpr std::string_view kConflictText =
    "settings.json changed on disk since this window read it; nothing was saved. Reload to see what it "
    "holds now (the changes made here are discarded).";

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

SettingsSession::SettingsSession(SettingsFile file, std::unique_ptr<JobEditor> editor, QObject* parent)
    : QObject(parent), file_(std::move(file)), editor_(std::move(editor)) {
    requireMainThread("SettingsSession::SettingsSession");
    baseline_ = file_.read();
    const SettingsFileLoad loaded = SettingsFile::load(*baseline_);
    settings_ = loaded.settings;
    original_ = loaded.settings;
    setLoadProblem(loaded);
    if (loaded.settings.maxConcurrentRuns) {
        lastCap_ = *loaded.settings.maxConcurrentRuns;
    }
}

std::unique_ptr<SettingsSession> SettingsSession::open(const std::string& supportDir,
                                                       std::shared_ptr<const JobControlClient> client,
                                                       std::shared_ptr<Sleep> sleep) {
    if (!sleep) {
        sleep = std::make_shared<BoottimeSleep>();
    }
    auto editor =
        std::make_unique<JobEditor>(JobStore::configured(supportDir), std::move(client), std::move(sleep));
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
    // The file as it is now: the window's changes go over it, and only while
    // it is still the file the window read.
    const SettingsFileRead current = file_.read();
    if (!baseline_ || !current.sameAs(*baseline_)) {
        return refuseSave(std::nullopt);
    }
    std::string bytes;
    try {
        bytes = SettingsFile::merged(current, original_, written);
    } catch (...) {
        return refuseSave(SettingsTexts::displayed(std::string(SettingsTexts::notSavedPrefix) +
                                                   failureText(std::current_exception())));
    }
    SettingsFile::Written done = file_.write(bytes, current);
    if (done.result == SettingsFile::WriteResult::changed) {
        return refuseSave(std::nullopt);
    }
    if (done.result == SettingsFile::WriteResult::failed) {
        return refuseSave(
            SettingsTexts::displayed(std::string(SettingsTexts::notSavedPrefix) + done.problem));
    }
    baseline_ = std::move(done.now);
    original_ = written;
    Q_EMIT originalChanged();
    SettingsFileRead wrote;
    wrote.state = SettingsFileRead::State::present;
    wrote.bytes = bytes;
    setLoadProblem(SettingsFile::load(wrote));
    Q_EMIT changed();
    // Queued: a reload answered before this is attached (a daemon that is
    // not running is known at once) still ends the save after save() has
    // returned.
    return queuedThen(editor_->requestReload(), this, [this](ReloadOutcome outcome) {
        needsApply_ = SettingsTexts::needsApply(outcome);
        Q_EMIT needsApplyChanged();
        Q_EMIT changed();
        setMessage(SettingsTexts::displayed(SettingsTexts::reloadMessage(outcome)));
        setSaving(false);
        Q_EMIT saveFinished(true);
        return true;
    });
}

QFuture<bool> SettingsSession::refuseSave(std::optional<std::string> message) {
    if (message) {
        setMessage(std::move(message));
    } else {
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

void SettingsSession::reload() {
    requireMainThread("SettingsSession::reload");
    if (saving_) {
        return;
    }
    baseline_ = file_.read();
    const SettingsFileLoad loaded = SettingsFile::load(*baseline_);
    original_ = loaded.settings;
    Q_EMIT originalChanged();
    if (original_.maxConcurrentRuns) {
        lastCap_ = *original_.maxConcurrentRuns;
    }
    setLoadProblem(loaded);
    setConflict(std::nullopt);
    setSettings(original_);
    setMessage(std::nullopt);
    Q_EMIT reloaded();
}

// ---- the QML face ----

void SettingsSession::requestSave() {
    save();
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
    return QString::fromStdString(settings_.editorBundleID);
}

void SettingsSession::setEditorBundleID(const QString& id) {
    RunnerSettings next = settings_;
    next.editorBundleID = id.toStdString();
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
    return (isModified() || fileUnusable_ || needsApply_) && settings_.problems().empty() && !saving_ &&
           !conflict_;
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
