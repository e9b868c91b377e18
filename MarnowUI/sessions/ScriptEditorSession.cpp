#include "MarnowUI/sessions/ScriptEditorSession.hpp"

#include <sys/stat.h>

#include <QPromise>
#include <QUrl>
#include <exception>

#include "MarnowPlatform/store/JobStore.hpp"
#include "MarnowUI/model/ApprovalText.hpp"
#include "MarnowUI/model/DisplayText.hpp"
#include "MarnowUI/sessions/MainThread.hpp"
#include "MarnowUI/sessions/ReadyFuture.hpp"
#include "core/safety/TrustedChecker.hpp"
#include "core/settings/RunnerSettings.hpp"

namespace marnow::ui {
namespace {

QFuture<void> readyVoid() {
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

QString qText(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}

// The description of an error that is none of the system's own.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

// A file written whose identity could not be read afterwards, and the
// save that then finds no baseline.
constexpr std::string_view kIdentityUnreadText =
    "its identity could not be read after the save, so reload it before saving again";
constexpr std::string_view kNoBaselineText =
    "Not saved: the file's identity since the last save is not known; reload it first (your edits are "
    "discarded).";

// Columns a line takes, for the width of the read view: tabs count to the
// next multiple of four (the read view's tab stops).
std::size_t columns(const std::string& line) {
    std::size_t count = 0;
    std::size_t widest = 0;
    for (const char c : line) {
        if (c == '\n') {
            widest = std::max(widest, count);
            count = 0;
        } else if (c == '\t') {
            count = (count / 4 + 1) * 4;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return std::max(widest, count);
}

}  // namespace

QFuture<ScriptEditorSession::Made> ScriptEditorSession::open(
    const std::string& label, const std::string& supportDir, std::shared_ptr<const JobControlClient> client,
    const std::string& home, std::shared_ptr<Sleep> sleep, std::shared_ptr<TaskRunner> tasks) {
    requireMainThread("ScriptEditorSession::open");
    if (!tasks) {
        tasks = TaskRunner::files();
    }
    ScriptPolicy policy(home, {supportDir});
    JobStore store = JobEditor::storeFor(supportDir);
    ScriptFile files(
        policy, checkTimeoutSeconds, ScriptFile::defaultGitCandidates(), TrustedChecker::candidates(),
        [](ScriptKind kind, const std::string& realPath) { return TrustedChecker::accepts(kind, realPath); });
    ScriptResolver resolver(home, [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    });
    // The job file and the script may sit on a mount that does not answer.
    auto read = detached(*tasks, [label, store, files, resolver, policy] {
        std::optional<JobStore::ReadResult> job;
        try {
            job = store.readWithIdentity(label);
        } catch (const JobStoreError& error) {
            throw JobEditFailure{jobStoreErrorDisplayText(error), false};
        }
        Loaded loaded = ScriptEditorLoad::load(job->job, files, resolver, policy);
        return Read{std::move(*job), std::move(loaded)};
    });
    return read.then(
        QtFuture::Launch::Sync, [label, store, client = std::move(client), sleep = std::move(sleep), files,
                                 resolver, policy, supportDir, tasks](const Read& done) {
            return Made([label, store, client, sleep, files, resolver, policy, supportDir, tasks, done] {
                return make(label,
                            ScriptEditorParts{std::make_unique<JobEditor>(store, client, sleep), files,
                                              resolver, policy, editorBundleIDFromSettings(supportDir),
                                              std::make_shared<WorkspaceEditorOpener>(), tasks},
                            done);
            });
        });
}

ScriptEditorSession::Read ScriptEditorSession::read(const std::string& label,
                                                    const ScriptEditorParts& parts) {
    JobStore::ReadResult job = parts.editor->read(label);
    Loaded loaded = ScriptEditorLoad::load(job.job, parts.files, parts.resolver, parts.policy);
    return Read{std::move(job), std::move(loaded)};
}

std::unique_ptr<ScriptEditorSession> ScriptEditorSession::make(const std::string& label,
                                                               ScriptEditorParts parts, const Read& read) {
    requireMainThread("ScriptEditorSession::make");
    return std::unique_ptr<ScriptEditorSession>(new ScriptEditorSession(label, std::move(parts), read));
}

std::shared_ptr<Sleep> ScriptEditorSession::defaultSleep() {
    return std::make_shared<BoottimeSleep>();
}

ScriptEditorSession::ScriptEditorSession(std::string label, ScriptEditorParts parts, const Read& read)
    : label_(std::move(label)), displayLabel_(DisplayText::plain(label_, 200)), parts_(std::move(parts)) {
    if (!parts_.tasks) {
        parts_.tasks = TaskRunner::files();
    }
    lines_ = std::make_unique<ValueListModel<NumberedLine>>(std::vector<ValueListModel<NumberedLine>::Role>{
        {QByteArray("number"),
         [](const NumberedLine& line) { return QVariant(static_cast<qlonglong>(line.number)); }},
        textRole("text", &NumberedLine::text),
    });
    watch_ = new PathWatch(parts_.watchTasks, nullptr, this);
    // Every change of the file or of its folder (an editor that saves by
    // renaming a new file over it) asks for a check.
    if (parts_.watchDisk) {
        connect(watch_, &PathWatch::changed, this, [this] { checkDisk(); });
    }
    apply(read.loaded, read.job.identity);
}

ScriptEditorSession::~ScriptEditorSession() = default;

void ScriptEditorSession::apply(Loaded loaded, const FileIdentity& jobIdentity) {
    setSource(std::move(loaded.source));
    if (text_ != loaded.text) {
        text_ = loaded.text;
        Q_EMIT textChanged();
        rebuildLines();
    }
    setOriginal(std::move(loaded.text));
    setReadOnlyReason(std::move(loaded.readOnlyReason));
    setWarnings(std::move(loaded.warnings));
    fileBaseline_ = std::move(loaded.fileIdentity);
    jobBaseline_ = jobIdentity;
    watchSource();
    Q_EMIT changed();
}

void ScriptEditorSession::watchSource() {
    // The file and its folder may lie on a mount that does not answer: the
    // watch looks them up on its own task.
    std::vector<std::string> wanted;
    if (const auto* file = source_.as<Source::File>()) {
        const std::string& path = file->path;
        const std::size_t slash = path.rfind('/');
        wanted = {path, slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash)};
    }
    watch_->watch(std::move(wanted));
}

// ---- loading ----

QFuture<bool> ScriptEditorSession::reloadOrReport() {
    requireMainThread("ScriptEditorSession::reloadOrReport");
    if (reloading_ && !reloading_->isFinished()) {
        // One reload out: a second click waits for it.
        return *reloading_;
    }
    ++diskGeneration_;
    struct Reloaded {
        std::optional<JobStore::ReadResult> job;
        Loaded loaded;
        std::optional<std::string> failure;
    };
    auto work = [store = parts_.editor->store(), label = label_, files = parts_.files,
                 resolver = parts_.resolver, policy = parts_.policy] {
        Reloaded reloaded;
        try {
            reloaded.job = store.readWithIdentity(label);
            reloaded.loaded = ScriptEditorLoad::load(reloaded.job->job, files, resolver, policy);
        } catch (const JobStoreError& error) {
            reloaded.failure = DisplayText::plain(label + ": " + jobStoreErrorDisplayText(error), 400);
        } catch (...) {
            reloaded.failure = DisplayText::plain(label + ": " + describe(std::current_exception()), 300);
        }
        return reloaded;
    };
    QFuture<bool> answered =
        queuedThen(detached(*parts_.tasks, std::move(work)), this, [this](Reloaded reloaded) {
            if (reloaded.failure) {
                setMessage(std::move(reloaded.failure));
                return false;
            }
            ++diskGeneration_;
            apply(std::move(reloaded.loaded), reloaded.job->identity);
            setConflict(std::nullopt);
            setMessage(std::nullopt);
            return true;
        });
    reloading_ = answered;
    return answered;
}

void ScriptEditorSession::requestReload() {
    requireMainThread("ScriptEditorSession::requestReload");
    reloadOrReport();
}

QFuture<void> ScriptEditorSession::loadRepoInfo() {
    requireMainThread("ScriptEditorSession::loadRepoInfo");
    const auto* file = source_.as<Source::File>();
    if (file == nullptr) {
        setRepoLine(std::nullopt);
        Q_EMIT repoInfoLoaded();
        return readyVoid();
    }
    return queuedThen(
        detached(*parts_.tasks, [files = parts_.files, path = file->path] { return files.repoInfo(path); }),
        this, [this](const ScriptFile::RepoInfo& info) {
            setRepoLine(DisplayText::plain(ScriptEditorTexts::repoLineText(info), 400));
            Q_EMIT repoInfoLoaded();
        });
}

QFuture<void> ScriptEditorSession::openInExternalEditor() {
    requireMainThread("ScriptEditorSession::openInExternalEditor");
    const auto* file = source_.as<Source::File>();
    if (file == nullptr) {
        setMessage(std::string("Only file scripts can be opened in an external editor."));
        Q_EMIT openFinished();
        return readyVoid();
    }
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file->path));
    // The settings are a file: read on the task runner, like the lookup.
    auto editorID = detached(*parts_.tasks, parts_.editorBundleID);
    auto opened = [opener = parts_.externalOpener, url](QFuture<std::string> asked) {
        std::string id = std::string(RunnerSettings::defaultEditorBundleID);
        try {
            id = asked.result();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the default editor then
        }
        return opener->open(url, id).then([id](QFuture<EditorOpening> done) {
            try {
                return done.result();
            } catch (...) {
                return EditorOpening{id, describe(std::current_exception()), {}};
            }
        });
    };
    return queuedThen(
        queuedThen(std::move(editorID), this, std::move(opened)).unwrap(), this,
        [this](const EditorOpening& opening) {
            const std::string& application = opening.shownName();
            setMessage(
                opening.failure
                    ? DisplayText::plain("Could not open in " + application + ": " + *opening.failure, 400)
                    : DisplayText::plain("Opened in " + application + ".", 200));
            Q_EMIT openFinished();
        });
}

QFuture<void> ScriptEditorSession::checkDisk() {
    requireMainThread("ScriptEditorSession::checkDisk");
    if (checking_) {
        checkAgain_ = true;
        return *checking_;
    }
    return startCheck();
}

void ScriptEditorSession::requestCheckDisk() {
    requireMainThread("ScriptEditorSession::requestCheckDisk");
    checkDisk();
}

QFuture<void> ScriptEditorSession::startCheck() {
    checkAgain_ = false;
    struct Found {
        std::optional<JobStore::ReadResult> job;
        Loaded loaded;
    };
    const std::int64_t token = diskGeneration_;
    auto work = [store = parts_.editor->store(), label = label_, files = parts_.files,
                 resolver = parts_.resolver, policy = parts_.policy] {
        Found found;
        try {
            found.job = store.readWithIdentity(label);
            found.loaded = ScriptEditorLoad::load(found.job->job, files, resolver, policy);
        } catch (...) {  // NOLINT(bugprone-empty-catch): a job that cannot be read is left to Save
        }
        return found;
    };
    QFuture<void> done =
        queuedThen(detached(*parts_.tasks, std::move(work)), this, [this, token](Found found) {
            checking_.reset();
            if (saving_) {
                // The save's end asks again.
                checkAgain_ = true;
                return;
            }
            const bool current = token == diskGeneration_;
            if (current && found.job) {
                const bool changed = found.job->identity != jobBaseline_ || found.loaded.text != original_ ||
                                     found.loaded.fileIdentity != fileBaseline_ ||
                                     !(found.loaded.source == source_);
                const auto* file = source_.as<Source::File>();
                const std::string where = file != nullptr ? file->path : label_ + "'s job file";
                if (changed && !isModified()) {
                    apply(std::move(found.loaded), found.job->identity);
                    setConflict(std::nullopt);
                    setMessage(
                        DisplayText::plain(where + " changed on disk; this shows it as it is now.", 400));
                } else if (changed && !conflict_) {
                    setConflict(DisplayText::plain(
                        where +
                            " changed since you opened it, in another editor perhaps; your edits here cannot "
                            "be saved over it. Reload to see the current file (your edits are discarded), or "
                            "Cancel.",
                        500));
                }
            }
            watchSource();
            if (checkAgain_ || !current) {
                checkDisk();
            }
        });
    checking_ = done;
    return done;
}

// ---- saving ----

QFuture<bool> ScriptEditorSession::save() {
    requireMainThread("ScriptEditorSession::save");
    if (saving_) {
        Q_EMIT saveFinished(false);
        return readyFuture(false);
    }
    if (text_ == original_) {
        Q_EMIT saveFinished(true);
        return readyFuture(true);
    }
    if (!canEdit()) {
        setMessage(std::string("This script cannot be saved here; nothing was written."));
        Q_EMIT saveFinished(false);
        return readyFuture(false);
    }
    if (conflict_) {
        Q_EMIT saveFinished(false);
        return readyFuture(false);
    }
    setSaving(true);
    ++diskGeneration_;
    setMessage(std::nullopt);
    const std::string saved = text_;
    if (const auto* file = source_.as<Source::File>()) {
        return saveFile(saved, *file);
    }
    if (const auto* code = source_.as<Source::Inline>()) {
        return saveInline(saved, *code);
    }
    return finishSave(false);
}

QFuture<bool> ScriptEditorSession::finishSave(bool saved) {
    // A check that began during the save saw the file before it was known
    // as this sheet's: it is asked for again.
    ++diskGeneration_;
    setSaving(false);
    if (checkAgain_) {
        checkDisk();
    }
    Q_EMIT saveFinished(saved);
    return readyFuture(saved);
}

QFuture<bool> ScriptEditorSession::saveFile(const std::string& saved, const Source::File& file) {
    if (!fileBaseline_) {
        setMessage(std::string(kNoBaselineText));
        return finishSave(false);
    }
    auto work = [files = parts_.files, saved, path = file.path, expecting = *fileBaseline_,
                 interpreter = file.interpreter] { return files.save(saved, path, expecting, interpreter); };
    auto written = [this, saved, path = file.path](QFuture<ScriptFile::SaveResult> done) -> QFuture<bool> {
        try {
            const ScriptFile::SaveResult result = done.result();
            // Written either way; without the file's identity there is no
            // baseline, and the next save asks for a reload first.
            if (result.identityRead) {
                fileBaseline_ = result.identity;
            } else {
                fileBaseline_.reset();
            }
            setOriginal(saved);
            std::vector<std::string> warnings;
            for (const ScriptWarning& warning : parts_.policy.warnings(path)) {
                warnings.push_back(DisplayText::plain(warning.message(), 400));
            }
            if (auto hidden = ScriptEditorTexts::invisibleCharacterWarning(saved)) {
                warnings.push_back(std::move(*hidden));
            }
            setWarnings(std::move(warnings));
            setMessage(DisplayText::plain(
                "Saved; " + ScriptEditorTexts::checkText(result.check) +
                    (result.identityRead ? "" : std::string("; ") + std::string(kIdentityUnreadText)),
                400));
            return finishSave(true);
        } catch (const ScriptFile::Failure& failure) {
            if (failure.as<ScriptFile::Failure::Changed>() != nullptr) {
                setConflict(DisplayText::plain(path + " changed since you opened it; nothing was "
                                                      "written. Reload to see the current "
                                                      "file (your edits are discarded), or Cancel.",
                                               500));
            } else {
                setMessage(DisplayText::plain("Not saved: " + ScriptEditorTexts::failureText(failure), 500));
            }
        } catch (...) {
            setMessage(DisplayText::plain("Not saved: " + describe(std::current_exception()), 300));
        }
        return finishSave(false);
    };
    // Queued: a write that is over before this is attached still ends the
    // save after save() has returned.
    return queuedThen(detached(*parts_.tasks, std::move(work)), this, std::move(written)).unwrap();
}

QFuture<bool> ScriptEditorSession::saveInline(const std::string& saved, const Source::Inline& code) {
    auto work = [files = parts_.files, saved, interpreter = code.interpreter,
                 displayPath = label_ + " " + code.fieldPath] {
        return files.checkSyntax(saved, interpreter, displayPath);
    };
    auto checked = [this, saved, code](QFuture<ScriptFile::CheckResult> done) -> QFuture<bool> {
        std::optional<ScriptFile::CheckResult> check;
        try {
            check = done.result();
        } catch (const ScriptFile::Failure& failure) {
            setMessage(DisplayText::plain("Not saved: " + ScriptEditorTexts::failureText(failure), 500));
        } catch (...) {
            setMessage(DisplayText::plain("Not saved: " + describe(std::current_exception()), 300));
        }
        if (!check) {
            return finishSave(false);
        }
        return writeInline(saved, code, *check);
    };
    // Queued: a check that is over before this is attached still goes on
    // (and ends the save) after save() has returned.
    return queuedThen(detached(*parts_.tasks, std::move(work)), this, std::move(checked)).unwrap();
}

QFuture<bool> ScriptEditorSession::writeInline(const std::string& saved, const Source::Inline& code,
                                               const ScriptFile::CheckResult& check) {
    QFuture<EditResult> applied;
    try {
        applied = parts_.editor->applyArgument(saved, code.argvIndex, label_, jobBaseline_);
    } catch (const JobEditFailure& failure) {
        setMessage(DisplayText::plain(label_ + ": " + failure.message, 500));
        return finishSave(false);
    } catch (...) {
        setMessage(DisplayText::plain(label_ + ": " + describe(std::current_exception()), 300));
        return finishSave(false);
    }
    return queuedThen(
               applied, this,
               [this, saved, index = code.argvIndex, check](QFuture<EditResult> done) -> QFuture<bool> {
                   std::optional<EditResult> result;
                   try {
                       result = done.result();
                   } catch (...) {
                       setMessage(
                           DisplayText::plain(label_ + ": " + describe(std::current_exception()), 300));
                       return finishSave(false);
                   }
                   if (const auto* failure = std::get_if<JobEditFailure>(&*result)) {
                       if (failure->isConflict) {
                           setConflict(DisplayText::plain(
                               label_ +
                                   ": the job file changed since you opened the editor; nothing was written. "
                                   "Reload to see the current file (your edits are discarded), or Cancel.",
                               500));
                       } else {
                           setMessage(DisplayText::plain(label_ + ": " + failure->message, 500));
                       }
                       return finishSave(false);
                   }
                   const AppliedEdit edit = std::get<AppliedEdit>(*result);
                   // The new baseline only when the file still holds what was
                   // written: a change by another writer meanwhile must meet the
                   // conflict check of the next save. Read on the task runner.
                   auto reread = detached(*parts_.tasks,
                                          [store = parts_.editor->store(),
                                           label = label_]() -> std::optional<JobStore::ReadResult> {
                                              try {
                                                  return store.readWithIdentity(label);
                                              } catch (...) {
                                                  return std::nullopt;
                                              }
                                          });
                   return queuedThen(
                              std::move(reread), this,
                              [this, saved, index, check, edit](std::optional<JobStore::ReadResult> again) {
                                  if (again && index >= 0 &&
                                      index < static_cast<std::int64_t>(again->job.argv.size()) &&
                                      again->job.argv[static_cast<std::size_t>(index)] == saved) {
                                      jobBaseline_ = again->identity;
                                  }
                                  setOriginal(saved);
                                  std::vector<std::string> warnings;
                                  if (auto hidden = ScriptEditorTexts::invisibleCharacterWarning(saved)) {
                                      warnings.push_back(std::move(*hidden));
                                  }
                                  setWarnings(std::move(warnings));
                                  const std::string outcome =
                                      edit.awaitsApproval
                                          ? awaitingApprovalText(label_)
                                          : label_ + ": " +
                                                std::string(
                                                    ScriptEditorTexts::reloadOutcomeText(edit.reload));
                                  setMessage(DisplayText::plain(
                                      outcome + "; " + ScriptEditorTexts::checkText(check), 400));
                                  return finishSave(true);
                              })
                       .unwrap();
               })
        .unwrap();
}

void ScriptEditorSession::requestSave() {
    requireMainThread("ScriptEditorSession::requestSave");
    save();
}

void ScriptEditorSession::requestOpenInExternalEditor() {
    requireMainThread("ScriptEditorSession::requestOpenInExternalEditor");
    openInExternalEditor();
}

void ScriptEditorSession::requestLoadRepoInfo() {
    requireMainThread("ScriptEditorSession::requestLoadRepoInfo");
    loadRepoInfo();
}

// ---- published state ----

void ScriptEditorSession::setSource(Source source) {
    if (source_ == source) {
        return;
    }
    source_ = std::move(source);
    Q_EMIT sourceChanged();
    Q_EMIT changed();
}

void ScriptEditorSession::setOriginal(std::string original) {
    original_ = std::move(original);
    Q_EMIT originalChanged();
    Q_EMIT changed();
}

void ScriptEditorSession::setReadOnlyReason(std::optional<std::string> reason) {
    readOnlyReason_ = std::move(reason);
    Q_EMIT readOnlyReasonChanged();
    Q_EMIT changed();
}

void ScriptEditorSession::setWarnings(std::vector<std::string> warnings) {
    warnings_ = std::move(warnings);
    Q_EMIT warningsChanged();
}

void ScriptEditorSession::setRepoLine(std::optional<std::string> line) {
    repoLine_ = std::move(line);
    Q_EMIT repoLineChanged();
}

void ScriptEditorSession::setMessage(std::optional<std::string> message) {
    message_ = std::move(message);
    Q_EMIT messageChanged();
}

void ScriptEditorSession::setConflict(std::optional<std::string> conflict) {
    conflict_ = std::move(conflict);
    Q_EMIT conflictChanged();
    Q_EMIT changed();
}

void ScriptEditorSession::setSaving(bool saving) {
    saving_ = saving;
    Q_EMIT savingChanged();
    Q_EMIT changed();
}

void ScriptEditorSession::setTextValue(std::string text) {
    requireMainThread("ScriptEditorSession::setTextValue");
    if (text == text_) {
        return;
    }
    text_ = std::move(text);
    Q_EMIT textChanged();
    rebuildLines();
    Q_EMIT changed();
}

void ScriptEditorSession::rebuildLines() {
    std::vector<NumberedLine> lines = ScriptEditorTexts::numberedLines(text_);
    std::size_t widest = 0;
    const NumberedLine* longest = nullptr;
    for (const NumberedLine& line : lines) {
        const std::size_t width = columns(line.text);
        if (longest == nullptr || width > widest) {
            widest = width;
            longest = &line;
        }
    }
    longestLine_ = longest != nullptr ? std::string(widest, 'M') : std::string();
    lines_->assignByPosition(std::move(lines));
}

// ---- accessors ----

QString ScriptEditorSession::label() const {
    requireMainThread("ScriptEditorSession::label");
    return QString::fromStdString(label_);
}

QString ScriptEditorSession::displayLabel() const {
    requireMainThread("ScriptEditorSession::displayLabel");
    return QString::fromStdString(displayLabel_);
}

QString ScriptEditorSession::sourceKind() const {
    requireMainThread("ScriptEditorSession::sourceKind");
    return QString::fromUtf8(source_.kindName());
}

QString ScriptEditorSession::text() const {
    requireMainThread("ScriptEditorSession::text");
    return QString::fromStdString(text_);
}

void ScriptEditorSession::setText(const QString& text) {
    requireMainThread("ScriptEditorSession::setText");
    setTextValue(text.toStdString());
}

QString ScriptEditorSession::original() const {
    requireMainThread("ScriptEditorSession::original");
    return QString::fromStdString(original_);
}

QString ScriptEditorSession::readOnlyReason() const {
    requireMainThread("ScriptEditorSession::readOnlyReason");
    return qText(readOnlyReason_);
}

QStringList ScriptEditorSession::warnings() const {
    requireMainThread("ScriptEditorSession::warnings");
    QStringList list;
    for (const std::string& warning : warnings_) {
        list.append(QString::fromStdString(warning));
    }
    return list;
}

QString ScriptEditorSession::repoLine() const {
    requireMainThread("ScriptEditorSession::repoLine");
    return qText(repoLine_);
}

QString ScriptEditorSession::message() const {
    requireMainThread("ScriptEditorSession::message");
    return qText(message_);
}

QString ScriptEditorSession::conflict() const {
    requireMainThread("ScriptEditorSession::conflict");
    return qText(conflict_);
}

bool ScriptEditorSession::saving() const {
    requireMainThread("ScriptEditorSession::saving");
    return saving_;
}

bool ScriptEditorSession::isModified() const {
    requireMainThread("ScriptEditorSession::isModified");
    return text_ != original_;
}

bool ScriptEditorSession::canEdit() const {
    requireMainThread("ScriptEditorSession::canEdit");
    return !readOnlyReason_ && source_.as<Source::None>() == nullptr;
}

bool ScriptEditorSession::canSave() const {
    requireMainThread("ScriptEditorSession::canSave");
    return canEdit() && isModified() && !saving_ && !conflict_;
}

bool ScriptEditorSession::canOpenInExternalEditor() const {
    requireMainThread("ScriptEditorSession::canOpenInExternalEditor");
    return source_.as<Source::File>() != nullptr;
}

QString ScriptEditorSession::locationLine() const {
    requireMainThread("ScriptEditorSession::locationLine");
    return QString::fromStdString(source_.locationLine());
}

QString ScriptEditorSession::longestLine() const {
    requireMainThread("ScriptEditorSession::longestLine");
    return QString::fromStdString(longestLine_);
}

ValueListModelBase* ScriptEditorSession::numberedLinesModel() const {
    requireMainThread("ScriptEditorSession::numberedLinesModel");
    return lines_.get();
}

const std::string& ScriptEditorSession::labelText() const {
    requireMainThread("ScriptEditorSession::labelText");
    return label_;
}

const ScriptSource& ScriptEditorSession::source() const {
    requireMainThread("ScriptEditorSession::source");
    return source_;
}

const std::string& ScriptEditorSession::textValue() const {
    requireMainThread("ScriptEditorSession::textValue");
    return text_;
}

const std::string& ScriptEditorSession::originalText() const {
    requireMainThread("ScriptEditorSession::originalText");
    return original_;
}

const std::optional<std::string>& ScriptEditorSession::readOnlyReasonText() const {
    requireMainThread("ScriptEditorSession::readOnlyReasonText");
    return readOnlyReason_;
}

const std::vector<std::string>& ScriptEditorSession::warningTexts() const {
    requireMainThread("ScriptEditorSession::warningTexts");
    return warnings_;
}

const std::optional<std::string>& ScriptEditorSession::repoLineText() const {
    requireMainThread("ScriptEditorSession::repoLineText");
    return repoLine_;
}

const std::optional<std::string>& ScriptEditorSession::messageText() const {
    requireMainThread("ScriptEditorSession::messageText");
    return message_;
}

const std::optional<std::string>& ScriptEditorSession::conflictText() const {
    requireMainThread("ScriptEditorSession::conflictText");
    return conflict_;
}

const std::vector<NumberedLine>& ScriptEditorSession::numberedLines() const {
    requireMainThread("ScriptEditorSession::numberedLines");
    return lines_->values();
}

const std::optional<FileIdentity>& ScriptEditorSession::fileBaseline() const {
    requireMainThread("ScriptEditorSession::fileBaseline");
    return fileBaseline_;
}

std::vector<std::string> ScriptEditorSession::watchedPaths() const {
    requireMainThread("ScriptEditorSession::watchedPaths");
    return watch_->watched();
}

const FileIdentity& ScriptEditorSession::jobBaseline() const {
    requireMainThread("ScriptEditorSession::jobBaseline");
    return jobBaseline_;
}

JobEditor& ScriptEditorSession::editor() const {
    requireMainThread("ScriptEditorSession::editor");
    return *parts_.editor;
}

}  // namespace marnow::ui
