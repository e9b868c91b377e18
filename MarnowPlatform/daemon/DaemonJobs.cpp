// The job set: reload against the jobs folder and the ledger, definition
// changes, activation, removal, ledger markers and job-file rewrites.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/daemon/DaemonAtomicWrite.hpp"
#include "MarnowPlatform/migration/MigrationLedgerFile.hpp"
#include "core/launch/InitialObservations.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow {

namespace {

// The separator goes in only once the result is non-empty, so with "; " the parts {"a", "b"} give
// "a; b", {"", "a"} gives plain "a", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        out += (out.empty() ? "" : std::string(separator)) + part;
    }
    return out;
}

}  // namespace

bool Daemon::wasActive(const Entry& entry) const {
    return eligible(entry);
}

// Works in a fixed order: queued ledger work, scan, ledger verdicts, invalid files, valid files,
// then jobs whose file is gone. With initial set, new jobs are only entered in jobs_: nothing is
// activated, and the path watchers, owned labels and tick loop are not refreshed here.
void Daemon::reloadJobs(bool initial) {
    const LedgerFile ledgerFile(config_.supportDir, deps_.ledgerSigner);
    // Queued ledger changes are attempted before the scan, because the scan is handed the same
    // ledger file.
    if (ledgerReconcileRequired_) {
        applyPendingLedgerWork(0);
    }
    const auto scan = scanJobFiles(config_.supportDir, ledgerFile, *fs_, log_, ledgerReconcileRequired_);
    // Without a scan result the job set stays as it is: nothing is loaded or changed, and no job
    // is counted as missing.
    if (!scan) {
        return;
    }
    // The lookup has three answers: empty for a label that is not loaded, otherwise the loaded
    // job's forcedEnable as true or false.
    LedgerVerdictContext context{config_.supportDir,
                                 [this](const std::string& label) -> std::optional<bool> {
                                     const auto it = jobs_.find(label);
                                     return it == jobs_.end() ? std::nullopt
                                                              : std::optional<bool>(it->second.forcedEnable);
                                 },
                                 ledgerFile.signer(), deps_.now().wholeSecondsSince1970()};
    applyLedgerVerdicts(verdicts_, *scan, context, notices_, log_);

    for (const auto& [label, file] : scan->invalid) {
        // A broken file is logged once per fingerprint, so repeated reloads stay quiet until the
        // file changes.
        const auto logged = loggedInvalid_.find(label);
        if (logged != loggedInvalid_.end() && logged->second == file.fingerprint) {
            continue;
        }
        loggedInvalid_[label] = file.fingerprint;
        log_.error("job.invalid", {{"file", label}, {"reasons", joined(file.reasons, "; ")}});
    }
    // Forgetting labels that are no longer invalid means a file that breaks again later is logged
    // again, even with the same fingerprint.
    std::erase_if(loggedInvalid_, [&](const auto& item) { return !scan->invalid.contains(item.first); });
    invalidFiles_.clear();
    for (const auto& [label, file] : scan->invalid) {
        // An invalid file is still a present file, so a removal countdown that had begun for it is
        // dropped.
        firstMissAt_.erase(label);
        // A loaded job keeps its last good definition and only carries the reasons. A label with
        // no job has no entry to hold them, so they go to invalidFiles_.
        if (auto it = jobs_.find(label); it != jobs_.end()) {
            it->second.invalidReasons = file.reasons;
        } else {
            invalidFiles_[label] = file.reasons;
        }
    }

    for (const auto& [label, job] : scan->valid) {
        firstMissAt_.erase(label);
        auto it = jobs_.find(label);
        if (it == jobs_.end()) {
            jobs_.emplace(label, Entry(job.def, job.digest));
            log_.info("job.loaded", {{"label", label}, {"enabled", job.def.enabled ? "true" : "false"}});
            // A job found after start-up was not active before, hence the false. Deferred adoption
            // is resumed first, before the definition change can activate the job.
            if (!initial) {
                resumeDeferredAdoption(label);
                applyDefinitionChange(label, false);
            }
            continue;
        }
        Entry& entry = it->second;
        // An equal digest is not enough to skip the job. A file restored to its old bytes must
        // still clear the invalid reasons, and a file put back during removal must still cancel
        // that removal.
        if (entry.fileDigest == job.digest && entry.invalidReasons.empty() && !entry.removing) {
            continue;
        }
        // Both values describe the old state and must be read before the entry is overwritten
        // below.
        const bool wasRemoving = entry.removing;
        const bool active = wasActive(entry);
        // (The list is named in the capture: clang 14 cannot capture a
        // structured binding.)
        const bool resetFailures = [&entry, &benign = job.def.policy.benignExitCodes] {
            // The failure count is dropped when the new definition makes the last exit benign.
            // With 3 failures, a last exit of kind "status" with code 75 and a new benign list
            // holding 75, the count returns to 0; an exit of another kind leaves it alone.
            if (entry.consecutiveFailures < 1 || !entry.lastExit || entry.lastExit->exitKind != "status" ||
                !entry.lastExit->code) {
                return false;
            }
            return std::find(benign.begin(), benign.end(), *entry.lastExit->code) != benign.end();
        }();
        entry.def = job.def;
        entry.fileDigest = job.digest;
        entry.invalidReasons.clear();
        entry.removing = false;
        entry.sup.config = SupervisorConfig(job.def);
        if (resetFailures) {
            entry.consecutiveFailures = 0;
            saveState(label);
        }
        log_.info("job.reloaded", {{"label", label}, {"wasRemoving", wasRemoving ? "true" : "false"}});
        it = jobs_.find(label);
        // The job came back while its old run was still winding down. activateEntry asks the
        // supervisor for a load start only from Idle, so the flag keeps the wish for a start until
        // the stop is done.
        if (wasRemoving && job.def.triggers.runsAtLoad() &&
            !it->second.sup.phase.is<SupervisorPhase::Idle>()) {
            it->second.restartAfterStop = true;
        }
        if (!initial) {
            // A job rescued from removal counts as inactive before, so applyDefinitionChange
            // activates it in full instead of only refreshing its conditions.
            applyDefinitionChange(label, wasRemoving ? false : active);
        }
    }

    bool rescan = false;
    // The loop walks a copy of the labels, because removeJob erases from jobs_ on the way.
    const std::vector<std::string> labels = jobLabels();
    for (const auto& label : labels) {
        auto it = jobs_.find(label);
        if (it == jobs_.end() || scan->valid.contains(label) || scan->invalid.contains(label) ||
            it->second.removing) {
            continue;
        }
        struct stat st {};
        const std::string path = config_.supportDir + "/jobs/" + label + ".json";
        // Only ENOENT counts as missing. Any other error leaves the job alone, and since lstat
        // does not follow links, a dangling symlink still counts as present.
        if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
            continue;
        }
        const Date now = deps_.now();
        // A job goes only after its file has been missing for the whole confirm interval, so a
        // file briefly absent while it is replaced does no harm. With an interval of 2 s, a first
        // miss at t=10 is noted, a scan at t=11 waits on, and a scan at t=12 removes the job.
        const auto miss = firstMissAt_.find(label);
        if (miss == firstMissAt_.end()) {
            firstMissAt_[label] = now;
            rescan = true;
            continue;
        }
        if (now - miss->second < config_.removalConfirmInterval) {
            rescan = true;
            continue;
        }
        firstMissAt_.erase(label);
        log_.info("job.removed", {{"label", label}});
        Entry& entry = it->second;
        // The schedule and the pending restart are cleared before the stop is sent, so neither
        // still asks for a start while the job winds down.
        entry.removing = true;
        entry.nextDue.reset();
        entry.scheduleAnchor.reset();
        entry.anchorSignature.reset();
        entry.restartAfterStop = false;
        if (entry.def.policy.runAs == RunAs::root) {
            stopRootJob(label);
        }
        send(label, SupervisorEvent::stopRequested());
        // The entry is looked up again after the event. An idle job is removed at once; one in
        // another phase stays in jobs_ with removing set.
        it = jobs_.find(label);
        if (it != jobs_.end() && it->second.sup.phase.is<SupervisorPhase::Idle>()) {
            removeJob(label);
        }
    }
    if (rescan) {
        scheduleRescan();
    }
    if (!initial) {
        refreshPathWatchers();
        writeOwnedLabels();
        restartTickLoop();
    }
}

// Keeps a single rescan timer by cancelling the earlier one. The extra 60 ms make the next scan
// land after the confirm interval rather than just short of it, and the weak pointer keeps the
// timer from holding the daemon alive.
void Daemon::scheduleRescan() {
    cancelTimer(rescanTask_);
    std::weak_ptr<Daemon> weak = weak_from_this();
    rescanTask_ = clock_->after(
        io_, DaemonClock::truncatedMilliseconds(config_.removalConfirmInterval + 0.060, 50), [weak] {
            auto self = weak.lock();
            if (self && self->ready_ && !self->stopped_) {
                self->reloadJobs(false);
            }
        });
}

// Takes the label out of the ledger, the caches, the timers, the governor and the job set, then
// deletes its files. A ledger that cannot be updated does not hold this up: a busy one has the
// removal queued, a failing one is logged.
void Daemon::removeJob(const std::string& label) {
    const LedgerFile ledgerFile(config_.supportDir, deps_.ledgerSigner);
    try {
        if (!ledgerFile.tryUpdate([&](HashLedger& ledger) { ledger.remove(label); })) {
            pendingLedgerRemovals_.insert(label);
            // Queued markers are dropped along with queuing the removal, since they belong to an
            // entry that is about to go.
            pendingMarkers_.erase(label);
            persistPendingLedgerWork();
            scheduleLedgerRetry();
        }
    } catch (const std::exception& e) {
        log_.error("ledger.remove.failed", {{"label", label}, {"error", e.what()}});
    }
    verdicts_.cachedMarkers.erase(label);
    // When no removal is queued, leftover markers must go here, or a later retry would still hold
    // markers for a label that no longer exists.
    if (!pendingLedgerRemovals_.contains(label) && pendingMarkers_.erase(label) > 0) {
        persistPendingLedgerWork();
    }
    // The timers are cancelled while the entry still holds their handles; the erase below drops
    // them.
    if (auto it = jobs_.find(label); it != jobs_.end()) {
        cancelTimer(it->second.throttleTimer);
        cancelTimer(it->second.exitTimer);
        cancelTimer(it->second.readinessTask);
    }
    governor_.cancel(label);
    jobs_.erase(label);
    try {
        fs_->remove(config_.supportDir + "/state/" + label + ".json");
    } catch (const std::exception&) {
    }
    removeSpawnRecord(label);
    // Comes after the erase, so that announceEnabledState finds no entry and tells the watching
    // jobs that this one is disabled.
    announceEnabledState(label);
    refreshPathWatchers();
    writeOwnedLabels();
}

// Writes the two owner markers to the ledger only when they differ from the cached ones. The cache
// changes only after a successful update, so after a busy or failed attempt the next call still
// sees a difference and tries again.
void Daemon::recordMarkers(const std::string& label, const Entry& entry) {
    const Markers m{entry.forcedEnable, entry.stoppedByOwner};
    const auto cached = verdicts_.cachedMarkers.find(label);
    // A label without a cache entry stands for empty markers, which is why empty markers are
    // erased from the cache below instead of stored.
    const bool unchanged = cached != verdicts_.cachedMarkers.end() ? cached->second == m : m.isEmpty();
    if (unchanged) {
        // The cache already matches, so an older queued change is out of date. If forcedEnable was
        // queued while the ledger was busy and then switched off again, the queued value must not
        // be written later.
        if (pendingMarkers_.erase(label) > 0) {
            persistPendingLedgerWork();
        }
        return;
    }
    const LedgerFile ledgerFile(config_.supportDir, deps_.ledgerSigner);
    try {
        if (ledgerFile.tryUpdate([&](HashLedger& ledger) { ledger.setMarkers(label, m); })) {
            if (m.isEmpty()) {
                verdicts_.cachedMarkers.erase(label);
            } else {
                verdicts_.cachedMarkers[label] = m;
            }
            if (pendingMarkers_.erase(label) > 0) {
                persistPendingLedgerWork();
            }
        } else {
            pendingMarkers_[label] = m;
            persistPendingLedgerWork();
            scheduleLedgerRetry();
        }
    } catch (const std::exception& e) {
        log_.error("ledger.marker.failed", {{"label", label}, {"error", e.what()}});
    }
}

// Records the new hash in the ledger first and writes the file second, then returns the written
// bytes. A ledger that did not run the update is reported as busy, one that threw as unusable, and
// a refused file as foreign.
std::string Daemon::writeJobFile(const JobDefinition& def) {
    const std::string data = def.encoded();
    const std::string hash = LedgerHash::sha256Hex(data);
    const std::string path = config_.supportDir + "/jobs/" + def.label + ".json";
    std::optional<std::string> previous;
    bool foreign = false;
    const LedgerFile ledgerFile(config_.supportDir, deps_.ledgerSigner);
    bool ran = false;
    try {
        ran = ledgerFile.tryUpdate([&](HashLedger& ledger) {
            if (const auto found = ledger.jobs.find(def.label); found != ledger.jobs.end()) {
                // Kept outside the update so that the old hash can be put back if the file write
                // fails.
                previous = found->second;
            }
            std::optional<std::string> current;
            try {
                current = fs_->readAtMost(path, JobDefinition::maxFileBytes);
            } catch (const std::exception&) {
            }
            // Only the approved file on disk is ever rewritten, and only to
            // change `enabled`: a missing or unreadable file, one that is not
            // the approved bytes, and a definition that differs in more than
            // `enabled` are all refused as foreign, with nothing written.
            if (!current || !previous || LedgerHash::sha256Hex(*current) != *previous) {
                foreign = true;
                return;
            }
            try {
                JobDefinition onDisk = JobDefinition::decode(*current);
                JobDefinition wanted = def;
                // Both copies get the same enabled value, so the comparison sees every difference
                // except that one.
                onDisk.enabled = false;
                wanted.enabled = false;
                if (!(onDisk == wanted)) {
                    foreign = true;
                    return;
                }
            } catch (const std::exception&) {
                foreign = true;
                return;
            }
            ledger.record(def.label, data);
        });
    } catch (const std::exception& e) {
        throw DaemonLedgerError::unusable(e.what());
    }
    if (!ran) {
        throw DaemonLedgerError::busy();
    }
    if (foreign) {
        throw DaemonLedgerError::foreign();
    }
    try {
        daemonAtomicWrite(data, path);
    } catch (...) {
        try {
            ledgerFile.tryUpdate([&](HashLedger& ledger) {
                const auto found = ledger.jobs.find(def.label);
                // The old hash is restored only while the ledger still holds the hash recorded
                // above, so an entry changed by someone else in between is not overwritten. The
                // write error is passed on to the caller in either case.
                if (found != ledger.jobs.end() && found->second == hash) {
                    if (previous) {
                        ledger.recordSha256(def.label, *previous);
                    } else {
                        ledger.remove(def.label);
                    }
                }
            });
        } catch (const std::exception&) {
        }
        throw;
    }
    return data;
}

Daemon::MigrationSnapshot Daemon::migrationSnapshot() const {
    // A missing, oversized or corrupt ledger maps nothing; the first record
    // of a label counts, as MigrationLedger::record finds it.
    std::map<std::string, OwnedLabelState> states;
    const auto loaded = readBoundedStateFile(config_.supportDir + "/migration-ledger.json");
    if (const MigrationLedger* ledger = loaded.ifOk()) {
        for (const MigrationRecord& record : ledger->records) {
            states.emplace(record.label, record.state);
        }
    }
    return MigrationSnapshot{std::move(states), deps_.migrationState};
}

// Compares whether the job was active before with whether the new definition lets it be active
// now. Newly active means a full activation, still active means fresh condition values only, and
// no longer active means a stop.
void Daemon::applyDefinitionChange(const std::string& label, bool wasActiveBefore) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    // Disabling a job also ends a pending gate and a forced enable, so neither carries over when
    // it is enabled again.
    if (!it->second.def.enabled) {
        it->second.gate.reset();
        it->second.forcedEnable = false;
    }
    // gatePassed is good for one pass: it is read and cleared here, so a later activation may be
    // checked again.
    const bool gatePassed = it->second.gatePassed;
    it->second.gatePassed = false;
    const auto snapshot = migrationSnapshot();
    bool active = false;
    const Entry& entry = it->second;
    // An entry that already has a gate is not activated here; releaseGate does that once the gate
    // is lifted.
    if (entry.def.enabled && !entry.gate) {
        if (!gatePassed && !wasActiveBefore && needsLaunchdCheck(entry, snapshot) &&
            !entry.def.policy.keepNative && isRunnable(entry.def)) {
            // Held at "checking" until the launchd check answers.
            it->second.gate = "checking";
            // The supervisor is held and the schedule cleared for as long as the check runs.
            // activateEntry lifts the hold again.
            it->second.sup.held = true;
            it->second.nextDue.reset();
            it->second.scheduleAnchor.reset();
            it->second.anchorSignature.reset();
            startLaunchdCheck(label, snapshot);
            saveState(label);
            return;
        }
        if (!entry.def.policy.keepNative && isRunnable(entry.def) && !entry.removing) {
            if (wasActiveBefore) {
                deliverInitialObservations(label);
            } else {
                activateEntry(label);
            }
            active = true;
        }
    }
    if (!active && wasActiveBefore) {
        if (entry.def.policy.runAs == RunAs::root) {
            stopRootJob(label);  // the helper runs it; the supervisor's stop alone ends nothing
        }
        send(label, SupervisorEvent::stopRequested());
    }
    recomputeNextDue(label, deps_.now());
    // Watching jobs are told only when the active state flips, not after each edit.
    if (wasActiveBefore != active) {
        announceEnabledState(label);
    }
    saveState(label);
}

// Lifts the hold and the owner's stop, passes on the current conditions, then makes the load
// start. A root job goes through requestStart, because checkLaunchGates refuses to spawn one.
void Daemon::activateEntry(const std::string& label) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    const bool runsAtLoad = it->second.def.triggers.runsAtLoad();
    // The phase is read before the observations go out, since those are supervisor events that may
    // move it.
    const bool idle = it->second.sup.phase.is<SupervisorPhase::Idle>();
    const bool root = it->second.def.policy.runAs == RunAs::root;
    it->second.sup.held = false;
    it->second.stoppedByOwner = false;
    deliverInitialObservations(label);
    if (runsAtLoad && idle && !root) {
        if (auto again = jobs_.find(label); again != jobs_.end()) {
            again->second.triggerHint = "atStart";
            send(label, SupervisorEvent::startRequested());
        }
    } else if (runsAtLoad && root) {
        requestStart(label, "atStart");
    }
}

void Daemon::deliverInitialObservations(const std::string& label) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    // Asks for the current value of the conditions in keepAlive, so the supervisor need not wait
    // for a change to learn them. A path counts as present when stat succeeds, and a job that is
    // not loaded counts as not enabled.
    const auto events = InitialObservations::events(
        it->second.def.triggers.keepAlive,
        [](const std::string& path) {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0;
        },
        [this](const std::string& other) {
            const auto found = jobs_.find(other);
            return found != jobs_.end() && found->second.def.enabled;
        });
    for (const auto& event : events) {
        if (event.kind == ConditionObservation::Kind::pathState) {
            send(label, SupervisorEvent::pathStateChanged(event.subject, event.value));
        } else {
            send(label, SupervisorEvent::otherJobEnabledChanged(event.subject, event.value));
        }
    }
}

void Daemon::announceEnabledState(const std::string& label) {
    const auto it = jobs_.find(label);
    const bool enabled = it != jobs_.end() && it->second.def.enabled && !it->second.removing;
    // The watchers are collected before the first event is sent, so the loop over jobs_ is
    // finished by the time a supervisor reacts.
    std::vector<std::string> watchers;
    for (const auto& [other, entry] : jobs_) {
        if (other != label && entry.def.triggers.keepAlive.otherJobEnabled.contains(label)) {
            watchers.push_back(other);
        }
    }
    for (const auto& other : watchers) {
        send(other, SupervisorEvent::otherJobEnabledChanged(label, enabled));
    }
}

void Daemon::releaseGate(const std::string& label) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    it->second.gate.reset();
    // This check must come before activateEntry, which clears stoppedByOwner; otherwise lifting
    // the gate would start a job its owner had stopped.
    if (it->second.stoppedByOwner) {
        saveState(label);
        return;
    }
    activateEntry(label);
    recomputeNextDue(label, deps_.now());
    announceEnabledState(label);
    saveState(label);
    restartTickLoop();
}

// Throws at the first folder that fails, the support folder before its jobs folder. lstat looks at
// the link itself, so a symlink to a directory fails the directory test.
void Daemon::checkStateFolders() const {
    for (const std::string& path : {config_.supportDir, config_.supportDir + "/jobs"}) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
            throw ControlServerError::notOurs(
                path + " is not a real directory owned by this user (a symlink is refused)");
        }
    }
}

// The governor gets the new settings only after a successful load; on failure it keeps the ones it
// had.
bool Daemon::loadSettings() {
    if (!loadDaemonSettings(config_.supportDir, settings_, log_)) {
        return false;
    }
    governor_.settings = settings_.governorSettings;
    return true;
}

}  // namespace marnow
