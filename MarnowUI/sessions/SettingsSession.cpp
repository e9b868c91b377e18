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
    } catch (const RunnerSettingsStoreError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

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

SettingsSession::SettingsSession(RunnerSettingsStore store, std::unique_ptr<JobEditor> editor,
                                 QObject* parent)
    : QObject(parent), store_(std::move(store)), editor_(std::move(editor)) {
    requireMainThread("SettingsSession::SettingsSession");
    RunnerSettings loaded;
    try {
        loaded = store_.load();
    } catch (...) {
        loaded = RunnerSettings::defaults();
        loadProblem_ = SettingsTexts::displayed(failureText(std::current_exception()));
    }
    settings_ = loaded;
    original_ = loaded;
    if (loaded.maxConcurrentRuns) {
        lastCap_ = *loaded.maxConcurrentRuns;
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
    return std::make_unique<SettingsSession>(RunnerSettingsStore(supportDir), std::move(editor));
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
    try {
        store_.save(written);
    } catch (...) {
        setMessage(SettingsTexts::displayed(std::string(SettingsTexts::notSavedPrefix) +
                                            failureText(std::current_exception())));
        setSaving(false);
        Q_EMIT saveFinished(false);
        return readyBool(false);
    }
    original_ = written;
    Q_EMIT originalChanged();
    if (loadProblem_) {
        loadProblem_.reset();
        Q_EMIT loadProblemChanged();
    }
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

void SettingsSession::revert() {
    requireMainThread("SettingsSession::revert");
    if (original_.maxConcurrentRuns) {
        lastCap_ = *original_.maxConcurrentRuns;
    }
    setSettings(original_);
    setMessage(std::nullopt);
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
    return (isModified() || loadProblem_.has_value() || needsApply_) && settings_.problems().empty() &&
           !saving_;
}

// ---- published state ----

void SettingsSession::setMessage(std::optional<std::string> text) {
    message_ = std::move(text);
    Q_EMIT messageChanged();
}

void SettingsSession::setSaving(bool on) {
    saving_ = on;
    Q_EMIT savingChanged();
    Q_EMIT changed();
}

}  // namespace marnow::ui
