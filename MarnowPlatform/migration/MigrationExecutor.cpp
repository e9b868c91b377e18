/*
 * Plans and carries out the move of one launchd agent between migration states, and undoes the
 * move when a step fails. Planning turns the job file, the ledger, launchd and the runner into
 * facts without taking the operation lock; execution does the same again under that lock and goes
 * on only if the steps come out equal. The steps run in order through one shared context, and the
 * first failure ends the move. What follows depends on how far it got: nothing to undo, an
 * automatic rollback, or an error asking the user to run the rollback again.
 */
#include "MarnowPlatform/migration/MigrationExecutor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "MarnowPlatform/safety/LaunchPermissionProbe.hpp"
#include "MarnowPlatform/store/JobStore.hpp"
#include "MarnowPlatform/time/SystemClock.hpp"
#include "core/Product.hpp"
#include "core/ipc/IPCCodec.hpp"
#include "core/ledger/LedgerError.hpp"
#include "core/store/JobStoreError.hpp"

namespace marnow {
namespace {

constexpr double kJobStoreTrashRetention = 2592000;

const std::string kRolledBackSuffix = "; rolled back automatically, the native job is as it was";

// Ends the message of a failed step or verification. When rolledBack is false the caller should
// pass the rollback's error; without one the text says "unknown".
std::string rollbackSuffix(bool rolledBack, const std::optional<std::string>& rollbackError) {
    if (rolledBack) {
        return kRolledBackSuffix;
    }
    return "; the automatic rollback did NOT finish (" + rollbackError.value_or("unknown") +
           "): run 'rollback' for this job";
}

std::string stepNames(const std::vector<MigrationStep>& steps) {
    std::string joined;
    for (const MigrationStep& step : steps) {
        if (!joined.empty()) {
            joined += ',';
        }
        joined += step.name();
    }
    return joined;
}

// Gives the digits without a leading zero, which the caller adds. A 32-bit value needs at most 11
// octal digits, so the buffer has room for them and the terminator.
std::string octal(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%o", value);
    return buffer;
}

// Works on the text alone and looks at no file: "/a/b.plist" gives "/a", "/b.plist" gives "/" and
// "b.plist" gives ".".
std::string parentFolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Fills the job slot of a Context when only the label matters, so that reconcileNativeDisable
// needs no readable job file.
JobDefinition placeholderJob(const std::string& label) {
    return JobDefinition(label, {}, false, {}, std::nullopt, JobEnvironment(), std::nullopt, std::nullopt,
                         Triggers(), Limits(), Policy(), std::nullopt);
}

// lstat does not follow links, so a symbolic link to a plist counts as absent, and so does a path
// that cannot be examined.
bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// ---- MigrationError ----

MigrationError::MigrationError(Value value) : value_(std::move(value)) {
    // The text is built once, here, so what() can return a pointer that stays valid as long as the
    // error itself. The last branch serves Busy alone: a new alternative in Value needs its own
    // branch, or it would take the busy text.
    std::visit(
        [this](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, MigrationRefusal>) {
                message_ = v.message();
            } else if constexpr (std::is_same_v<T, StepFailed>) {
                message_ = v.step + " failed: " + v.message + rollbackSuffix(v.rolledBack, v.rollbackError);
            } else if constexpr (std::is_same_v<T, VerifyFailed>) {
                message_ = "the first run did not verify (" + v.reason + ")" +
                           rollbackSuffix(v.rolledBack, v.rollbackError);
            } else if constexpr (std::is_same_v<T, RollbackFailed>) {
                message_ = "rollback stopped at " + v.step + ": " + v.message +
                           "; fix that and run 'rollback' again";
            } else if constexpr (std::is_same_v<T, ReconcileFailed>) {
                message_ =
                    v.step + " failed: " + v.message + "; run 'migrate --reconcile-native' again to retry";
            } else if constexpr (std::is_same_v<T, Ledger>) {
                message_ = "the migration ledger cannot be trusted: " + v.text;
            } else {
                message_ = "another migration is running on this support directory";
            }
        },
        value_);
}

// A refusal keeps its own code. Step, rollback and reconcile failures share "migrationFailed", so
// only the message tells them apart.
std::string MigrationError::code() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, MigrationRefusal>) {
                return std::string(v.code());
            } else if constexpr (std::is_same_v<T, VerifyFailed>) {
                return "verifyFailed";
            } else if constexpr (std::is_same_v<T, Ledger>) {
                return "unapproved";
            } else if constexpr (std::is_same_v<T, Busy>) {
                return "busy";
            } else {
                return "migrationFailed";
            }
        },
        value_);
}

// ---- The executor ----

MigrationExecutor::MigrationExecutor(std::string supportDirIn, std::string homeIn,
                                     std::shared_ptr<LaunchctlControl> launchctlIn,
                                     std::shared_ptr<RunnerControl> runnerIn, std::function<Date()> nowIn,
                                     std::function<void(double)> sleepIn, double verifyTimeoutIn,
                                     double verifyUptimeIn, std::map<std::string, std::string> environmentIn)
    : supportDir(std::move(supportDirIn)),
      home(std::move(homeIn)),
      launchctl(std::move(launchctlIn)),
      runner(std::move(runnerIn)),
      now(std::move(nowIn)),
      sleep(std::move(sleepIn)),
      verifyTimeout(verifyTimeoutIn),
      verifyUptime(verifyUptimeIn),
      environment(std::move(environmentIn)),
      log(makeModuleLogger("migration")),
      scheduleClock(std::make_shared<SystemClock>()),
      jobUid(static_cast<std::uint32_t>(::geteuid())) {}

std::string MigrationExecutor::agentsDir() const {
    return home + "/Library/LaunchAgents";
}

std::string MigrationExecutor::backupDir() const {
    return supportDir + "/migrated-plists";
}

std::string MigrationExecutor::backupPath(const std::string& label) const {
    return backupDir() + "/" + label + ".plist";
}

MigrationLedgerFile MigrationExecutor::ledgerFile() const {
    return MigrationLedgerFile(supportDir);
}

// An empty result means that no record was found. A corrupt ledger must throw instead, because
// gather treats a label without a record as imported and would plan from the wrong state.
std::optional<MigrationRecord> MigrationExecutor::readRecord(const std::string& label) const {
    const auto loaded = ledgerFile().read();
    if (const std::string* corrupt = loaded.ifCorrupt()) {
        throw MigrationError::ledger(*corrupt);
    }
    if (const MigrationLedger* ledger = loaded.ifOk()) {
        return ledger->record(label);
    }
    return std::nullopt;
}

// Collects everything a plan depends on. The refusals about the label, the job and its plist come
// before launchd and the runner are asked, so a job that cannot migrate costs no launchctl call.
MigrationExecutor::Gathered MigrationExecutor::gather(const std::string& label) const {
    auto refuse = [](std::string text) {
        return MigrationError::refused(MigrationRefusal::notMigratable(std::move(text)));
    };
    // Comes first because the label becomes part of file paths, as in backupPath. The message
    // quotes at most 60 characters, since a rejected label can have any length.
    if (!IPCCodec::isValidLabel(label)) {
        throw refuse("'" + label.substr(0, 60) + "' is not a valid job label");
    }
    const JobStore store(supportDir, kJobStoreTrashRetention);
    JobDefinition job = [&] {
        try {
            return store.readWithIdentity(label).job;
        } catch (const JobStoreError& error) {
            if (error.kind() == JobStoreError::Kind::notFound) {
                throw refuse("no job file for '" + label + "'");
            }
            throw refuse("the job file of '" + label +
                         "' cannot be used: " + failureText(std::current_exception()).first);
        }
    }();
    if (job.policy.keepNative) {
        throw refuse(label + " stays under launchd (" + *job.policy.keepNative + ")");
    }
    if (job.policy.runAs == RunAs::root) {
        throw refuse(label + " is a root job; migration moves user agents only");
    }
    const std::optional<MigrationRecord> record = readRecord(label);
    std::string plist;
    // The path in the ledger wins over the job's origin, so a migration under way keeps to the
    // plist it began with even if the job file is edited. With neither, plist stays empty and is
    // refused below.
    if (record) {
        plist = record->plist;
    } else if (job.origin && job.origin->importedFrom) {
        plist = *job.origin->importedFrom;
    }
    if (plist.empty() || plist.front() != '/') {
        throw refuse(label + " was not imported from a plist, so it has no native copy to migrate");
    }
    // A comparison of text, which accepts direct children only. With home "/Users/me",
    // "/Users/me/Library/LaunchAgents/a.plist" passes and
    // "/Users/me/Library/LaunchAgents/old/a.plist" is refused.
    if (parentFolderOf(plist) != agentsDir()) {
        throw refuse("the plist of " + label + " is not in " + agentsDir());
    }
    // Either answer can be missing. The facts below then hold nullopt and not false, so that "not
    // known" stays distinct from "not loaded" or "not disabled".
    const auto loaded = launchctl->loadedLabels();
    const auto disabled = launchctl->disabledLabels();

    MigrationFacts facts;
    facts.label = label;
    facts.state = record ? record->state : OwnedLabelState::imported;
    facts.record = record;
    facts.plistAtOrigin = isRegularFile(plist);
    facts.plistInBackup = isRegularFile(backupPath(label));
    facts.nativeLoaded = loaded ? std::optional<bool>(loaded->count(label) > 0) : std::nullopt;
    facts.runnerEnabled = runner->isEnabled(label);
    facts.runnerReachable = runner->isReachable();
    // Without a record there is no hash to contradict, so the origin counts as matching. A record
    // with an empty hash, or a plist whose hash cannot be computed, counts as a mismatch and not
    // as an error.
    if (!record) {
        facts.originMatchesRecord = true;
    } else if (record->sha256.empty()) {
        facts.originMatchesRecord = false;
    } else {
        try {
            facts.originMatchesRecord = fileSha256(plist) == record->sha256;
        } catch (const std::exception&) {
            facts.originMatchesRecord = false;
        }
    }
    facts.nativeDisabled = disabled ? std::optional<bool>(disabled->count(label) > 0) : std::nullopt;
    return Gathered{std::move(facts), std::move(job), std::move(plist)};
}

// The result describes one moment only. execute gathers and plans again, and from this value it
// uses the label, target, steps, rollback flag, warnings and shadow report, but not the plist
// path.
MigrationExecutor::Prepared MigrationExecutor::prepare(const std::string& label, OwnedLabelState to) const {
    Gathered gathered = gather(label);
    Prepared prepared;
    try {
        prepared.plan = Migration::plan(to, gathered.facts);
    } catch (const MigrationRefusal& refusal) {
        throw MigrationError::refused(refusal);
    }
    // A permission problem is only a warning here, so the cutover can still go ahead. The mask
    // drops the file type bits: a mode of 0100664 is shown as "mode 0664".
    if (to == OwnedLabelState::cutover) {
        if (const auto problem = LaunchPermissionProbe::check(gathered.job, home, environment, jobUid)) {
            prepared.warnings.push_back("unsafePermissions: " + problem->path + " is " + problem->why +
                                        " (mode 0" + octal(problem->mode & 07777) + ", uid " +
                                        std::to_string(problem->uid) +
                                        "); the runner will not start this job until that is fixed");
        }
    }
    // Computed from this first gathering; execute copies the report into the outcome without
    // refreshing it.
    if (to == OwnedLabelState::shadow) {
        prepared.shadow = Migration::shadowReport(gathered.job, 5, *scheduleClock);
    }
    prepared.plist = gathered.plist;
    prepared.rollback = false;
    return prepared;
}

MigrationExecutor::Prepared MigrationExecutor::prepareRollback(const std::string& label) const {
    Gathered gathered = gather(label);
    Prepared prepared;
    try {
        // These arguments must stay the same as those in executeLocked. If they differed, the two
        // step lists could differ too, and the rollback would be refused as changed.
        prepared.plan = Migration::rollbackPlan(OwnedLabelState::imported, gathered.facts, true);
    } catch (const MigrationRefusal& refusal) {
        throw MigrationError::refused(refusal);
    }
    prepared.plist = gathered.plist;
    prepared.rollback = true;
    return prepared;
}

namespace {

// Runs `body` under migration.lock with one attempt; maps the lock's errors.
template <typename Body>
decltype(auto) underOperationLock(const MigrationLedgerFile& file, Body&& body,
                                  const std::function<void()>& onBusy) {
    try {
        return file.exclusive(std::forward<Body>(body));
    } catch (const LedgerError& error) {
        // Only the lock's own errors reach here: every error of the body is
        // a MigrationError or passes as its own type.
        if (error.kind() == LedgerError::Kind::lockTimeout) {
            // Called before the throw so that the caller can log which label was turned away; Busy
            // itself carries no data.
            onBusy();
            throw MigrationError::busy();
        }
        if (error.kind() == LedgerError::Kind::corrupt) {
            throw MigrationError::ledger(error.message());
        }
        throw;
    }
}

}  // namespace

MigrationOutcome MigrationExecutor::execute(const Prepared& prepared) const {
    // The lock error and the body's LedgerError must stay apart: the body's
    // ledger errors are turned into step failures inside, so any LedgerError
    // that leaves exclusive() comes from the lock itself.
    return underOperationLock(
        ledgerFile(), [&] { return executeLocked(prepared); },
        [&] {
            log.warning("migration.busy", {{"label", prepared.plan.label}});
        });
}

MigrationOutcome MigrationExecutor::executeLocked(const Prepared& prepared) const {
    const std::string& label = prepared.plan.label;
    // A LedgerError leaving this body would be taken for one of the operation lock's own, and a
    // timeout on the ledger's lock would then be reported as a busy migration. It is therefore
    // converted here.
    Gathered gathered = [&] {
        try {
            return gather(label);
        } catch (const LedgerError& error) {
            throw MigrationError::ledger(error.message());
        }
    }();
    MigrationPlan plan;
    try {
        plan = prepared.rollback ? Migration::rollbackPlan(OwnedLabelState::imported, gathered.facts, true)
                                 : Migration::plan(prepared.plan.to, gathered.facts);
    } catch (const MigrationRefusal& refusal) {
        throw MigrationError::refused(refusal);
    }
    // Only the steps are compared. If they are equal, the new plan and the new facts are the ones
    // used, even where other facts have changed since prepare.
    if (plan.steps != prepared.plan.steps) {
        throw MigrationError::refused(MigrationRefusal::invalidTransition(
            label + " changed since it was checked; run the command again"));
    }
    log.info("migration.begin", {{"label", label},
                                 {"from", std::string(rawValue(plan.from))},
                                 {"to", std::string(rawValue(plan.to))},
                                 {"steps", stepNames(plan.steps)}});

    // One context serves the whole run: a setState step updates facts.state in it, and the later
    // steps see the new state.
    Context context{label, gathered.job, gathered.plist, gathered.facts, plan.loadedNow};
    // Stays false until a step that needs undoing has completed. It decides below whether a
    // failure can be reported at once or something must first be put back.
    bool undo = false;
    std::vector<std::string> done;
    for (const MigrationStep& step : plan.steps) {
        try {
            runStep(step, context);
        } catch (...) {
            // Keeps the exception alive so that it can be turned into text here and thrown again
            // below to find its type.
            const std::exception_ptr error = std::current_exception();
            const auto [text, verification] = failureText(error);
            log.error("migration.step.failed", {{"label", label}, {"step", step.name()}, {"error", text}});
            // A rollback that fails is not undone in turn; the error names the step where it
            // stopped so that the user can run it again.
            if (prepared.rollback) {
                // If nothing has been changed yet, a refusal keeps its own code instead of
                // becoming "migrationFailed". The error thrown in the first handler is not caught
                // by the catch-all next to it, because handlers of one try block do not cover each
                // other.
                if (!undo) {
                    try {
                        std::rethrow_exception(error);
                    } catch (const MigrationRefusal& refusal) {
                        throw MigrationError::refused(refusal);
                    } catch (...) {
                    }
                }
                throw MigrationError::rollbackFailed(step.name(), text);
            }
            // rolledBack is passed as true although no rollback ran: no completed step needs
            // undoing.
            if (!undo) {
                throw MigrationError::stepFailed(step.name(), text, true, std::nullopt);
            }
            std::optional<std::string> rollbackError;
            // A failed move to retired runs no rollback plan. It only clears the record's pending
            // mark, and rollbackError is set if even that fails.
            if (plan.to == OwnedLabelState::retired) {
                try {
                    updateRecord(label, [](MigrationRecord& record) { record.pending.reset(); });
                } catch (...) {
                    rollbackError = failureText(std::current_exception()).first;
                    log.error("migration.rollback.failed", {{"label", label}, {"error", *rollbackError}});
                }
            } else {
                // Goes back to the state the move started from, not always to imported: a failed
                // move from shadow to cutover returns to shadow.
                rollbackError = automaticRollback(label, plan.from);
            }
            // A first run that did not verify has its own error code, so it is kept apart from the
            // other step failures.
            if (verification) {
                throw MigrationError::verifyFailed(text, !rollbackError, rollbackError);
            }
            throw MigrationError::stepFailed(step.name(), text, !rollbackError, rollbackError);
        }
        done.push_back(step.name());
        // Reached only when the step returned normally. recordIntent counts although it touches
        // neither launchd nor the runner, because it leaves a pending mark in the ledger that has
        // to be cleared.
        const auto kind = step.kind();
        if (step.touchesNative() || kind == MigrationStep::Kind::runnerEnable ||
            kind == MigrationStep::Kind::recordIntent) {
            undo = true;
        }
    }
    log.info("migration.done", {{"label", label}, {"to", std::string(rawValue(plan.to))}});

    // The move is complete by now, so an unreadable ledger must not turn it into a failure. The
    // outcome then lacks the backup path and the hash, and wasLoaded falls back to what the plan
    // saw.
    std::optional<MigrationRecord> record;
    try {
        record = readRecord(label);
    } catch (...) {
        record.reset();
    }
    MigrationOutcome outcome;
    outcome.label = label;
    outcome.from = plan.from;
    outcome.to = plan.to;
    outcome.steps = std::move(done);
    outcome.warnings = prepared.warnings;
    outcome.wasLoaded = record ? record->wasLoaded : plan.loadedNow;
    outcome.plist = gathered.plist;
    if (record) {
        outcome.backup = record->backup;
        outcome.sha256 = record->sha256;
    }
    outcome.shadow = prepared.shadow;
    return outcome;
}

// Returns nullopt on success and the error text on failure, so that the caller can report it
// together with the error that caused the rollback. It runs while execute holds the operation lock
// and does not take that lock itself.
std::optional<std::string> MigrationExecutor::automaticRollback(const std::string& label,
                                                                OwnedLabelState to) const {
    auto fail = [&](const std::string& text) {
        log.error("migration.rollback.failed", {{"label", label}, {"error", text}});
        return std::optional<std::string>(text);
    };
    try {
        // The completed steps have changed the facts, so the rollback is planned from what is
        // there now and not from the facts of the failed move.
        Gathered gathered = gather(label);
        const MigrationPlan plan = Migration::rollbackPlan(to, gathered.facts, false);
        Context context{label, gathered.job, gathered.plist, gathered.facts, false};
        bool bootstrapped = false;
        for (const MigrationStep& step : plan.steps) {
            runStep(step, context);
            bootstrapped = bootstrapped || step.kind() == MigrationStep::Kind::bootstrap;
        }
        const std::optional<MigrationRecord> record = readRecord(label);
        // The plan had no bootstrap step, yet the agent was loaded before the migration. An unload
        // that was already requested may still finish after the plan was made, so the label is
        // watched and loaded again if it disappears.
        if (!bootstrapped && record && record->wasLoaded) {
            // Looks 60 times with 0.5 seconds between looks and no sleep after the last, so 59
            // sleeps or 29.5 seconds. A label that is still loaded at the end counts as success.
            for (int poll = 1; poll <= bootoutPolls; ++poll) {
                const auto loaded = launchctl->loadedLabels();
                if (!loaded) {
                    // Without an answer from launchd the agent cannot be said to be back. The
                    // catch-all below turns this refusal into the returned text.
                    throw MigrationRefusal::launchdUnobserved();
                }
                if (loaded->count(label) == 0) {
                    // afterPolls counts the looks that still found the label: 0 if it was gone at
                    // the first look, 2 if at the third.
                    log.warning("migration.rollback.reloaded",
                                {{"label", label}, {"afterPolls", std::to_string(poll - 1)}});
                    Gathered again = gather(label);
                    Context reload{label, again.job, again.plist, again.facts, false};
                    runStep(MigrationStep::bootstrap(), reload);
                    break;
                }
                if (poll < bootoutPolls) {
                    sleep(bootoutPollInterval);
                }
            }
        }
    } catch (...) {
        return fail(failureText(std::current_exception()).first);
    }
    log.warning("migration.rolledBack", {{"label", label}, {"to", std::string(rawValue(to))}});
    return std::nullopt;
}

std::vector<std::string> MigrationExecutor::rollbackCandidates() const {
    const auto loaded = ledgerFile().read();
    if (const std::string* corrupt = loaded.ifCorrupt()) {
        throw MigrationError::ledger(*corrupt);
    }
    std::vector<std::string> labels;
    if (const MigrationLedger* ledger = loaded.ifOk()) {
        for (const MigrationRecord& record : ledger->records) {
            // An imported label is listed too if it has a pending mark, since a move that was
            // begun and not finished may have left changes behind.
            if (record.state != OwnedLabelState::imported || record.pending) {
                labels.push_back(record.label);
            }
        }
    }
    return labels;
}

std::vector<Migration::NativeDisableGap> MigrationExecutor::nativeDisableGaps() const {
    const auto loaded = ledgerFile().read();
    if (const std::string* corrupt = loaded.ifCorrupt()) {
        throw MigrationError::ledger(*corrupt);
    }
    const MigrationLedger* ledger = loaded.ifOk();
    // With no cutover or retired record there can be no gap, so the method returns before asking
    // launchctl and works even when launchd cannot be observed.
    if (ledger == nullptr ||
        std::none_of(ledger->records.begin(), ledger->records.end(), [](const MigrationRecord& record) {
            return record.state == OwnedLabelState::cutover || record.state == OwnedLabelState::retired;
        })) {
        return {};
    }
    const auto disabled = launchctl->disabledLabels();
    // Must be an error: an empty list would tell the caller that no disable is missing.
    if (!disabled) {
        throw MigrationError::refused(MigrationRefusal::launchdUnobserved());
    }
    return Migration::nativeDisableGaps(*ledger, *disabled, Product::agentLabel);
}

// Runs the disable step alone, with no plan and no undo. On success it returns the step's name, in
// the same form as the steps of a MigrationOutcome.
std::vector<std::string> MigrationExecutor::reconcileNativeDisable(const std::string& label) const {
    return underOperationLock(
        ledgerFile(),
        [&]() -> std::vector<std::string> {
            // A launchd disable on this label would hit the agent that runs the migrated jobs.
            if (label == Product::agentLabel) {
                throw MigrationError::refused(
                    MigrationRefusal::notMigratable(label + " is the runner's own agent"));
            }
            // Read under the operation lock, so that another migration cannot move the label out
            // of cutover or retired between this check and the disable.
            const std::optional<MigrationRecord> record = readRecord(label);
            if (!record ||
                (record->state != OwnedLabelState::cutover && record->state != OwnedLabelState::retired)) {
                throw MigrationError::refused(MigrationRefusal::notMigratable(
                    label + " is not cutover or retired in the migration ledger"));
            }
            MigrationFacts facts;
            facts.label = label;
            facts.state = record->state;
            facts.record = record;
            // The disable step reads nothing of the job.
            Context context{label, placeholderJob(label), record->plist, facts, false};
            try {
                runStep(MigrationStep::disableNative(), context);
            } catch (...) {
                const std::string text = failureText(std::current_exception()).first;
                log.error("migration.reconcile.failed", {{"label", label}, {"error", text}});
                throw MigrationError::reconcileFailed("launchctl-disable", text);
            }
            log.info("migration.reconcile",
                     {{"label", label}, {"state", std::string(rawValue(record->state))}});
            return {"launchctl-disable"};
        },
        [] {});
}

// Must be given a captured exception, not a null pointer. The handlers go from specific to
// general: MigrationError derives from std::exception and would lose its special treatment if that
// handler came first.
std::pair<std::string, bool> MigrationExecutor::failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MigrationError& e) {
        // Returns the bare reason because the caller wraps it in a new VerifyFailed; message()
        // would repeat the introduction and add a second rollback suffix.
        if (const auto* verify = std::get_if<MigrationError::VerifyFailed>(&e.value())) {
            return {verify->reason, true};
        }
        return {e.message(), false};
    } catch (const MigrationRefusal& e) {
        return {e.message(), false};
    } catch (const MigrationAdapterError& e) {
        return {e.message(), false};
    } catch (const JobStoreError& e) {
        std::string payload;
        // An invalid job file can have several complaints, which are joined into one line: "a" and
        // "b" give the kind's name followed by ("a; b").
        if (e.kind() == JobStoreError::Kind::invalid) {
            for (const std::string& line : e.lines()) {
                payload += payload.empty() ? line : "; " + line;
            }
        } else {
            payload = e.text();
        }
        return {std::string(jobStoreErrorKindName(e.kind())) + "(\"" + payload + "\")", false};
    } catch (const LedgerError& e) {
        return {e.describe(), false};
    } catch (const std::exception& e) {
        return {e.what(), false};
    } catch (...) {
        return {"unknown error", false};
    }
}

}  // namespace marnow
