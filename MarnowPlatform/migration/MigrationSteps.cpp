// The step engine of MigrationExecutor: what each MigrationStep does to
// launchd, the runner's copy of the job, the native plist and the label's
// record, and the first-run verification after a cutover.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <set>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/migration/MigrationExecutor.hpp"
#include "core/crypto/SHA256.hpp"
#include "core/ledger/LedgerError.hpp"

namespace marnow {
namespace {

// Upper bound for a plist that gets hashed, applied to the lstat size and again to the read
// itself; exactly 1048576 bytes is accepted.
constexpr std::int64_t kMaxHashedBytes = 1048576;

// Uses lstat, so a symbolic link is not a regular file even when its target is one. Any lstat
// error also yields false.
bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Drops the fraction toward zero: 2.5 becomes 2.
std::int64_t wholeSeconds(double seconds) {
    return static_cast<std::int64_t>(std::trunc(seconds));
}

}  // namespace

// Two kinds of failure leave here: plistMissing when lstat fails or finds something other than a
// regular file, and MigrationAdapterError when the file is too large or cannot be read. setState
// catches both; the other steps let them end the step.
std::string MigrationExecutor::fileSha256(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw MigrationRefusal::plistMissing(path);
    }
    if (info.st_size > kMaxHashedBytes) {
        throw MigrationAdapterError("cannot read " + path);
    }
    // The limit and the link refusal are repeated here because the path may name a different file
    // by the time it is opened.
    const FileRead file = readRegularFile(path, static_cast<std::size_t>(kMaxHashedBytes), Links::refuse);
    if (!file) {
        throw MigrationAdapterError("cannot read " + path);
    }
    return SHA256::hex(file.bytes);
}

// Changes an existing record under the ledger lock. A label without a record throws inside the
// update body, which leaves the ledger file unwritten. The time is taken before the lock is
// requested, so updatedAt can lie slightly before the actual write.
void MigrationExecutor::updateRecord(const std::string& label,
                                     const std::function<void(MigrationRecord&)>& change) const {
    const auto stamp = static_cast<std::int64_t>(std::floor(now().secondsSince1970()));
    ledgerFile().update([&](MigrationLedger& ledger) {
        std::optional<MigrationRecord> record = ledger.record(label);
        if (!record) {
            throw MigrationAdapterError("the ledger has no record of " + label);
        }
        change(*record);
        record->updatedAt = stamp;
        ledger.upsert(std::move(*record));
    });
}

void MigrationExecutor::setBackup(const std::string& label, const std::optional<std::string>& path) const {
    updateRecord(label, [&](MigrationRecord& record) { record.backup = path; });
}

void MigrationExecutor::ensureBackupDir() const {
    const std::string folder = backupDir();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            throw MigrationAdapterError("cannot create " + folder + ": " + errnoText(errno));
        }
        // EEXIST is accepted because another process may have made the folder since the lstat.
        // What it made still has to pass the checks below.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            throw MigrationAdapterError("cannot create " + folder + ": " + errnoText(errno));
        }
        if (::lstat(folder.c_str(), &info) != 0) {
            throw MigrationAdapterError("cannot inspect " + folder);
        }
    }
    // lstat does not follow links, so a link to a directory fails S_ISDIR. The mask 022 covers the
    // group and other write bits: mode 0755 passes, 0775 is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        throw MigrationAdapterError(folder + " is not a directory of yours that others cannot write");
    }
}

// renameExclusive returns its error number instead of leaving it in errno. An existing destination
// is refused, not replaced, which keeps an earlier backup or a newly installed plist intact.
void MigrationExecutor::movePlist(const std::string& from, const std::string& to) {
    const int error = renameExclusive(from, to);
    if (error == EEXIST) {
        throw MigrationRefusal::destinationExists(to);
    }
    if (error != 0) {
        throw MigrationAdapterError("cannot move " + from + " to " + to + ": " + errnoText(error));
    }
}

// Returns at the first check that no longer lists the label. If the list cannot be read, the step
// is refused, since an unknown state must not pass for unloaded.
void MigrationExecutor::waitForUnload(const std::string& label) const {
    for (int check = 1; check <= bootoutPolls; ++check) {
        const auto loaded = launchctl->loadedLabels();
        if (!loaded) {
            throw MigrationRefusal::launchdUnobserved();
        }
        if (loaded->count(label) == 0) {
            return;
        }
        // No sleep follows the last check: with 3 polls there are 3 checks and 2 sleeps.
        if (check < bootoutPolls) {
            sleep(bootoutPollInterval);
        }
    }
    throw MigrationAdapterError("launchd still has " + label + " loaded " +
                                std::to_string(wholeSeconds(bootoutPolls * bootoutPollInterval)) +
                                " s after bootout");
}

std::int64_t MigrationExecutor::logBytes(const JobDefinition& job) {
    // A set, so a job that sends stdout and stderr to the same path has that file counted once:
    // 100 bytes give 100, not 200.
    std::set<std::string> files;
    for (const auto& path : {job.stdoutPath, job.stderrPath}) {
        if (path) {
            files.insert(*path);
        }
    }
    std::int64_t total = 0;
    for (const std::string& file : files) {
        struct stat info {};
        // A log that does not exist yet adds nothing, so its later creation with content shows up
        // as growth.
        if (::stat(file.c_str(), &info) == 0) {
            total += info.st_size;
        }
    }
    return total;
}

// Carries out one step completely or throws. A throw does not undo what the step has already done,
// so the order of actions inside each case decides what the ledger says after an interruption.
void MigrationExecutor::runStep(const MigrationStep& step, Context& context) const {
    const std::string& label = context.label;
    log.info("migration.step", {{"label", label}, {"step", step.name()}});
    const auto stamp = [&] { return static_cast<std::int64_t>(std::floor(now().secondsSince1970())); };
    const auto requireRecord = [&] {
        std::optional<MigrationRecord> record = readRecord(label);
        if (!record) {
            throw MigrationAdapterError("the ledger has no record of " + label);
        }
        return std::move(*record);
    };
    switch (step.kind()) {
        case MigrationStep::Kind::recordIntent: {
            // Hashed before the ledger is touched: without a readable plist no intent is recorded.
            // Later steps compare the plist and its backup with this hash.
            const std::string sha = fileSha256(context.plist);
            const std::int64_t at = stamp();
            ledgerFile().update([&](MigrationLedger& ledger) {
                MigrationRecord record = ledger.record(label).value_or(
                    MigrationRecord{label, context.facts.state, context.plist, sha, std::nullopt, false,
                                    false, std::nullopt, 0});
                record.plist = context.plist;
                record.sha256 = sha;
                // Only a cutover notes whether launchd had the job loaded. Any other intent keeps
                // the value already recorded, because by then the job may have been unloaded by
                // the migration itself.
                if (step.intent() == "cutover") {
                    record.wasLoaded = context.loadedNow;
                }
                record.pending = step.intent();
                record.updatedAt = at;
                ledger.upsert(std::move(record));
            });
            return;
        }
        case MigrationStep::Kind::setState: {
            std::string sha;
            // The plist may be gone from its native place, for instance after movePlistToBackup,
            // and the state must still be recorded. The hash is used only when a new record is
            // created; an existing record keeps its own.
            try {
                sha = fileSha256(context.plist);
            } catch (const std::exception&) {
                sha.clear();
            }
            const std::int64_t at = stamp();
            const std::string copy = backupPath(label);
            ledgerFile().update([&](MigrationLedger& ledger) {
                MigrationRecord record = ledger.record(label).value_or(MigrationRecord{
                    label, step.state(), context.plist, sha, std::nullopt, false, false, std::nullopt, 0});
                record.state = step.state();
                // Clears the intent written by recordIntent, which marks the operation as
                // finished.
                record.pending.reset();
                // Forgets a backup when no regular file stands at the backup path, so the record
                // does not point to a copy that is gone.
                if (record.backup && !isRegularFile(copy)) {
                    record.backup.reset();
                }
                record.updatedAt = at;
                ledger.upsert(std::move(record));
            });
            // Updated only after the ledger write succeeded, so the context does not run ahead of
            // the file.
            context.facts.state = step.state();
            return;
        }
        case MigrationStep::Kind::bootout: {
            // An error from bootout is only logged, because the observed state decides. If the
            // label is not loaded anyway, waitForUnload returns at its first check; if it stays
            // loaded, that call throws.
            try {
                launchctl->bootout(label);
            } catch (const std::exception& error) {
                log.warning("migration.bootout.error", {{"label", label}, {"error", error.what()}});
            }
            waitForUnload(label);
            return;
        }
        case MigrationStep::Kind::disableNative: {
            // Recorded before launchd is told. An interruption between the two then leaves a
            // record that claims a disable which may not have happened, instead of a disabled job
            // that the ledger knows nothing about.
            updateRecord(label, [](MigrationRecord& record) { record.launchdDisabled = true; });
            launchctl->disable(label);
            // The change is read back from launchd, so a disable call that returns without effect
            // still fails the step.
            const auto disabled = launchctl->disabledLabels();
            if (!disabled) {
                throw MigrationRefusal::launchdUnobserved();
            }
            if (disabled->count(label) == 0) {
                throw MigrationAdapterError("launchd does not list " + label +
                                            " as disabled after launchctl disable");
            }
            return;
        }
        case MigrationStep::Kind::runnerEnable: {
            // Counterpart of the check in bootstrap: each side is started only after the other is
            // seen to be off, so that the job does not run twice. An unreadable list stops the
            // step too.
            const auto loaded = launchctl->loadedLabels();
            if (!loaded) {
                throw MigrationRefusal::launchdUnobserved();
            }
            if (loaded->count(label) > 0) {
                throw MigrationRefusal::bothEnabled("launchd has " + label +
                                                    " loaded; the runner's copy is not enabled beside it");
            }
            runner->enable(label);
            return;
        }
        case MigrationStep::Kind::verifyFirstRun:
            verifyFirstRunStep(context);
            return;
        case MigrationStep::Kind::runnerDisable: {
            runner->disable(label);
            if (runner->isEnabled(label)) {
                throw MigrationAdapterError("the runner's copy of " + label +
                                            " is still enabled after disable");
            }
            return;
        }
        case MigrationStep::Kind::verifyBackupSha: {
            const std::optional<MigrationRecord> record = readRecord(label);
            // An empty hash can come from setState, which creates a record even when the plist
            // cannot be hashed. There is nothing to compare the copy with in that case.
            if (!record || record->sha256.empty()) {
                throw MigrationAdapterError("the ledger has no hash for " + label);
            }
            const std::string copy = backupPath(label);
            const std::string actual = fileSha256(copy);
            if (actual != record->sha256) {
                throw MigrationRefusal::shaMismatch(record->sha256, actual, copy);
            }
            return;
        }
        case MigrationStep::Kind::movePlistToBackup: {
            const MigrationRecord record = requireRecord();
            ensureBackupDir();
            const std::string copy = backupPath(label);
            // Hashed on both sides of the move. The first check keeps a plist edited since
            // recordIntent where it is; the second catches a change made between that check and
            // the rename.
            const std::string before = fileSha256(context.plist);
            if (before != record.sha256) {
                throw MigrationRefusal::shaMismatch(record.sha256, before, context.plist);
            }
            movePlist(context.plist, copy);
            const std::string after = fileSha256(copy);
            if (after != record.sha256) {
                throw MigrationRefusal::shaMismatch(record.sha256, after, copy);
            }
            // Set last, so the record names a backup only once the moved copy has matched the
            // hash.
            setBackup(label, copy);
            return;
        }
        case MigrationStep::Kind::movePlistBack: {
            const MigrationRecord record = requireRecord();
            // The destination is the path in the record, not context.plist, so the file returns to
            // where it was recorded. The hash is checked after the move, and on a mismatch the
            // backup entry stays set.
            movePlist(backupPath(label), record.plist);
            const std::string actual = fileSha256(record.plist);
            if (actual != record.sha256) {
                throw MigrationRefusal::shaMismatch(record.sha256, actual, record.plist);
            }
            setBackup(label, std::nullopt);
            return;
        }
        case MigrationStep::Kind::enableNative: {
            // The reverse of the order in disableNative: the flag is cleared only after launchd
            // accepted the enable, so a failure leaves the disable on record.
            launchctl->enable(label);
            updateRecord(label, [](MigrationRecord& record) { record.launchdDisabled = false; });
            return;
        }
        case MigrationStep::Kind::bootstrap: {
            if (runner->isEnabled(label)) {
                throw MigrationRefusal::bothEnabled(
                    "the runner's copy of " + label +
                    " is enabled; the native job is not bootstrapped beside it");
            }
            launchctl->bootstrap(context.plist);
            const auto loaded = launchctl->loadedLabels();
            // An unreadable list counts as failure here as well, since the job cannot be confirmed
            // as loaded.
            if (!loaded || loaded->count(label) == 0) {
                throw MigrationAdapterError("launchd does not list " + label + " after bootstrap");
            }
            return;
        }
    }
}

// Passes only when two things hold: the run ended with an accepted exit code or the job is still
// up under one pid, and its logs grew beyond their size before the run. The runner's answer
// selects the branch; the growth test at the end applies to both.
void MigrationExecutor::verifyFirstRunStep(Context& context) const {
    const std::string& label = context.label;
    const std::int64_t budget = wholeSeconds(verifyTimeout);
    const std::int64_t uptime = wholeSeconds(verifyUptime);
    auto fail = [](std::string reason) {
        return MigrationError::verifyFailed(std::move(reason), false, std::nullopt);
    };

    // Measured before the runner is asked, so output written during the first run counts as
    // growth.
    const std::int64_t before = logBytes(context.job);
    const FirstRun result = runner->verifyFirstRun(label, verifyTimeout);
    const std::int64_t after = logBytes(context.job);
    std::int64_t size = after;
    if (const auto* exited = std::get_if<FirstRun::Exited>(&result.value)) {
        if (acceptedExitCodes.count(exited->code) == 0) {
            throw fail("exit code " + std::to_string(exited->code));
        }
    } else if (const auto* failed = std::get_if<FirstRun::Failed>(&result.value)) {
        throw fail(failed->reason);
    } else if (std::holds_alternative<FirstRun::TimedOut>(result.value)) {
        throw fail("no result within " + std::to_string(budget) + " s");
    } else {
        // Reached when the runner reports neither an exit, a failure nor a timeout, so the job is
        // treated as running. This pid is the reference for all later checks.
        const std::optional<std::int64_t> first = runner->runningPid(label);
        std::int64_t remaining = budget;
        // No output yet, so wait for it. The budget is counted in polls: with a budget of 30 and
        // growth seen at the fourth poll, 26 remain for the uptime check. Without growth nothing
        // remains, that check is skipped, and the step fails at the pid comparison or at the final
        // size test.
        if (before >= after && budget > 0) {
            std::int64_t sleeps = 0;
            bool grew = false;
            while (sleeps < budget) {
                sleep(verifyLogPollInterval);
                ++sleeps;
                size = logBytes(context.job);
                if (size > before) {
                    grew = true;
                    break;
                }
            }
            remaining = grew ? budget - sleeps : 0;
        }
        const auto pidText = [](const std::optional<std::int64_t>& pid) {
            return pid ? std::to_string(*pid) : std::string("none");
        };
        if (remaining > 0) {
            // At least one check, and no more than the budget has left. An uptime of 5 with 26
            // remaining gives 5 checks with 4 sleeps between them; with 3 remaining it gives 3
            // checks.
            const std::int64_t checks = std::min(std::max<std::int64_t>(uptime, 1), remaining);
            for (std::int64_t check = 1; check <= checks; ++check) {
                const std::optional<std::int64_t> pid = runner->runningPid(label);
                // A job that crashed and was restarted has a new pid, so it fails here even though
                // something is running.
                if (!pid || !first || *pid != *first) {
                    throw fail("the job did not stay up " + std::to_string(uptime) +
                               " s after its first output (pid " + pidText(first) + " changed or exited)");
                }
                if (check < checks) {
                    sleep(1);
                }
            }
        }
        // Compared once more outside the loop, because the loop does not run when no budget
        // remains.
        const std::optional<std::int64_t> last = runner->runningPid(label);
        if (!first || !last || *first != *last) {
            throw fail("the job did not stay up while it started (pid " + pidText(first) + " -> " +
                       pidText(last) + ")");
        }
    }
    // size is the last measurement: the one after the run, or the latest poll. A job with neither
    // log path measures 0 both times and therefore fails, even with an accepted exit code.
    if (before < size) {
        return;
    }
    throw fail("the log did not grow (" + std::to_string(before) + " -> " + std::to_string(size) + " bytes)");
}

}  // namespace marnow
