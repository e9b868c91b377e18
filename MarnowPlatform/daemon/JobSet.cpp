#include "MarnowPlatform/daemon/JobSet.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cerrno>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/launch/SpawnRecordFile.hpp"

namespace marnow {
namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        out += (out.empty() ? "" : std::string(separator)) + part;
    }
    return out;
}

}  // namespace

JobEntry::JobEntry(JobDefinition defIn, std::optional<SHA256::Digest> fileDigestIn)
    : def(std::move(defIn)), fileDigest(fileDigestIn), sup(SupervisorConfig(def)) {
    sup.held = !def.enabled || def.policy.keepNative.has_value() || def.policy.runAs == RunAs::root;
}

JobEntry* JobSet::find(const std::string& label) {
    const auto it = entries_.find(label);
    return it == entries_.end() ? nullptr : &it->second;
}

const JobEntry* JobSet::find(const std::string& label) const {
    const auto it = entries_.find(label);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> JobSet::labels() const {
    std::vector<std::string> labels;
    labels.reserve(entries_.size());
    for (const auto& [label, entry] : entries_) {
        labels.push_back(label);
    }
    return labels;
}

std::int64_t JobSet::invalidCount() const {
    auto invalid = static_cast<std::int64_t>(invalidFiles_.size());
    for (const auto& [label, entry] : entries_) {
        invalid += entry.invalidReasons.empty() ? 0 : 1;
    }
    return invalid;
}

bool JobSet::isRunnable(const JobDefinition& def) const {
    if (def.policy.runAs == RunAs::user) {
        return true;
    }
    return daemon_.deps().rootHelper != nullptr && !def.triggers.keepAlive.isActive();
}

bool JobSet::eligible(const JobEntry& entry) const {
    return entry.def.enabled && !entry.gate && !entry.def.policy.keepNative && isRunnable(entry.def) &&
           !entry.removing;
}

// ---- Reload ----

void JobSet::reload(bool initial) {
    Daemon& d = daemon_;
    const LedgerFile ledgerFile(d.config().supportDir, d.deps().ledgerSigner);
    if (d.ledgerWork().reconcileRequired()) {
        d.ledgerWork().apply(0);
    }
    auto scan = scanJobFiles(d.config().supportDir, ledgerFile, d.files(), d.log(),
                             d.ledgerWork().reconcileRequired());
    if (!scan) {
        return;
    }
    // A changed file waits while the approved version it replaces stays.
    noteApprovedVersions(*scan, [this](const std::string& label) {
        const JobEntry* entry = find(label);
        if (entry == nullptr || entry->removing) {
            return UnapprovedFile::ApprovedVersion::none;
        }
        return entry->def.enabled ? UnapprovedFile::ApprovedVersion::runs
                                  : UnapprovedFile::ApprovedVersion::off;
    });
    LedgerVerdictContext context{d.config().supportDir,
                                 [this](const std::string& label) -> std::optional<bool> {
                                     const JobEntry* entry = find(label);
                                     return entry == nullptr ? std::nullopt
                                                             : std::optional<bool>(entry->forcedEnable);
                                 },
                                 ledgerFile.signer(), d.now().wholeSecondsSince1970()};
    applyLedgerVerdicts(verdicts_, *scan, context, d.health().notices(), d.log());

    for (const auto& [label, file] : scan->invalid) {
        const auto logged = loggedInvalid_.find(label);
        if (logged != loggedInvalid_.end() && logged->second == file.fingerprint) {
            continue;
        }
        loggedInvalid_[label] = file.fingerprint;
        d.log().error("job.invalid", {{"file", label}, {"reasons", joined(file.reasons, "; ")}});
    }
    std::erase_if(loggedInvalid_, [&](const auto& item) { return !scan->invalid.contains(item.first); });
    invalidFiles_.clear();
    for (const auto& [label, file] : scan->invalid) {
        firstMissAt_.erase(label);
        if (JobEntry* entry = find(label)) {
            entry->invalidReasons = file.reasons;
        } else {
            invalidFiles_[label] = file.reasons;
        }
    }

    for (const auto& [label, job] : scan->valid) {
        firstMissAt_.erase(label);
        JobEntry* entry = find(label);
        if (entry == nullptr) {
            entries_.emplace(label, JobEntry(job.def, job.digest));
            d.log().info("job.loaded", {{"label", label}, {"enabled", job.def.enabled ? "true" : "false"}});
            if (!initial) {
                d.adoption().resumeDeferred(label);
                applyDefinitionChange(label, false);
            }
            continue;
        }
        if (entry->fileDigest == job.digest && entry->invalidReasons.empty() && !entry->removing) {
            continue;
        }
        const bool wasRemoving = entry->removing;
        const bool active = eligible(*entry);
        entry->def = job.def;
        entry->fileDigest = job.digest;
        entry->invalidReasons.clear();
        entry->removing = false;
        entry->sup.config = SupervisorConfig(job.def);
        if (entry->book.forgiveBenignExit(job.def.policy)) {
            d.saveState(label);
        }
        d.log().info("job.reloaded", {{"label", label}, {"wasRemoving", wasRemoving ? "true" : "false"}});
        entry = find(label);
        if (wasRemoving && job.def.triggers.runsAtLoad() && !entry->sup.phase.is<SupervisorPhase::Idle>()) {
            entry->restartAfterStop = true;
        }
        if (!initial) {
            applyDefinitionChange(label, wasRemoving ? false : active);
        }
    }

    bool rescan = false;
    for (const auto& label : labels()) {
        JobEntry* entry = find(label);
        if (entry == nullptr || scan->valid.contains(label) || scan->invalid.contains(label) ||
            entry->removing) {
            continue;
        }
        struct stat st {};
        if (::lstat(d.layout().jobFile(label).c_str(), &st) == 0 || errno != ENOENT) {
            continue;
        }
        const Date now = d.now();
        const auto miss = firstMissAt_.find(label);
        if (miss == firstMissAt_.end()) {
            firstMissAt_[label] = now;
            rescan = true;
            continue;
        }
        if (now - miss->second < d.config().removalConfirmInterval) {
            rescan = true;
            continue;
        }
        firstMissAt_.erase(label);
        d.log().info("job.removed", {{"label", label}});
        entry->removing = true;
        entry->schedule.nextDue.reset();
        entry->schedule.dropAnchor();
        entry->restartAfterStop = false;
        if (entry->def.policy.runAs == RunAs::root) {
            d.rootJobs().stop(label);
        }
        d.send(label, SupervisorEvent::stopRequested());
        entry = find(label);
        if (entry != nullptr && entry->sup.phase.is<SupervisorPhase::Idle>()) {
            remove(label);
        }
    }
    if (rescan) {
        scheduleRescan();
    }
    if (!initial) {
        d.watchers().refreshPaths();
        d.externalPlists().writeOwnedLabels();
        d.ticker().restart();
    }
}

void JobSet::scheduleRescan() {
    cancelTimer(rescanTask_);
    rescanTask_ =
        daemon_.after(DaemonClock::truncatedMilliseconds(daemon_.config().removalConfirmInterval + 0.060, 50),
                      [](Daemon& d) {
                          if (d.ready() && !d.stopped()) {
                              d.jobs().reload(false);
                          }
                      });
}

void JobSet::remove(const std::string& label) {
    Daemon& d = daemon_;
    d.ledgerWork().removeLabel(label);
    if (JobEntry* entry = find(label)) {
        cancelTimer(entry->throttleTimer);
        cancelTimer(entry->exitTimer);
    }
    d.launches().forget(label);
    d.governor().cancel(label);
    entries_.erase(label);
    try {
        d.files().remove(d.layout().stateFile(label));
    } catch (const std::exception&) {
    }
    removeSpawnRecord(label);
    announceEnabledState(label);
    d.watchers().refreshPaths();
    d.externalPlists().writeOwnedLabels();
}

void JobSet::removeSpawnRecord(const std::string& label, std::optional<std::int32_t> pid) {
    try {
        StateStore::validate(label);
        const std::string path = daemon_.layout().spawnRecord(label);
        if (pid) {
            const auto record = SpawnRecordFile::read(path);
            if (!record || record->pid != *pid) {
                return;
            }
        }
        daemon_.files().remove(path);
    } catch (const std::exception&) {
    }
}

void JobSet::recordMarkers(const std::string& label) {
    if (const JobEntry* entry = find(label)) {
        daemon_.ledgerWork().recordMarkers(label, Markers{entry->forcedEnable, entry->stoppedByOwner});
    }
}

std::string JobSet::writeJobFile(const JobDefinition& def) {
    return rewriteApprovedJobFile(def, daemon_.layout(), daemon_.deps().ledgerSigner, daemon_.files());
}

// ---- Definition changes ----

void JobSet::applyDefinitionChange(const std::string& label, bool wasActiveBefore) {
    Daemon& d = daemon_;
    JobEntry* entry = find(label);
    if (entry == nullptr) {
        return;
    }
    if (!entry->def.enabled) {
        entry->gate.reset();
        entry->forcedEnable = false;
    }
    const bool gatePassed = entry->gatePassed;
    entry->gatePassed = false;
    const auto snapshot = d.launchd().migrationSnapshot();
    bool active = false;
    if (entry->def.enabled && !entry->gate) {
        if (!gatePassed && !wasActiveBefore && d.launchd().needsCheck(*entry, snapshot) &&
            !entry->def.policy.keepNative && isRunnable(entry->def)) {
            // Held at "checking" until the launchd check answers.
            entry->gate = JobGate::checking;
            entry->sup.held = true;
            entry->schedule.nextDue.reset();
            entry->schedule.dropAnchor();
            d.launchd().startCheck(label, snapshot);
            d.saveState(label);
            return;
        }
        if (!entry->def.policy.keepNative && isRunnable(entry->def) && !entry->removing) {
            if (wasActiveBefore) {
                deliverInitialObservations(label);
            } else {
                activate(label);
            }
            active = true;
        }
    }
    if (!active && wasActiveBefore) {
        if (entry->def.policy.runAs == RunAs::root) {
            d.rootJobs().stop(label);  // the helper runs it; the supervisor's stop alone ends nothing
        }
        d.send(label, SupervisorEvent::stopRequested());
    }
    d.ticker().recomputeNextDue(label, d.now());
    if (wasActiveBefore != active) {
        announceEnabledState(label);
    }
    d.saveState(label);
}

void JobSet::activate(const std::string& label) {
    JobEntry* entry = find(label);
    if (entry == nullptr) {
        return;
    }
    // Keep-alive conditions alone start the job through their observations,
    // when one holds.
    const bool runsAtLoad = Supervisor::startsAtLoad(entry->def.triggers);
    const bool idle = entry->sup.phase.is<SupervisorPhase::Idle>();
    const bool root = entry->def.policy.runAs == RunAs::root;
    entry->sup.held = false;
    entry->stoppedByOwner = false;
    deliverInitialObservations(label);
    if (runsAtLoad && idle && !root) {
        if (JobEntry* again = find(label)) {
            again->trigger = RunTrigger::atStart;
            daemon_.send(label, SupervisorEvent::startRequested());
        }
    } else if (runsAtLoad && root) {
        daemon_.rootJobs().requestStart(label, RunTrigger::atStart);
    }
}

void JobSet::deliverInitialObservations(const std::string& label) {
    const JobEntry* entry = find(label);
    if (entry == nullptr) {
        return;
    }
    const auto& keepAlive = entry->def.triggers.keepAlive;
    std::vector<std::string> paths;
    for (const auto& [path, wanted] : keepAlive.pathState) {  // ascending
        paths.push_back(path);
    }
    // The other jobs' state is the daemon's own: told at once. The paths are
    // asked on the files pool and told as they answer; one that does not
    // answer is told nothing (its watcher tells it once it answers).
    std::vector<std::pair<std::string, bool>> others;
    for (const auto& [other, wanted] : keepAlive.otherJobEnabled) {  // ascending
        const JobEntry* found = find(other);
        others.emplace_back(other, found != nullptr && found->def.enabled);
    }
    for (const auto& [other, enabled] : others) {
        daemon_.send(label, SupervisorEvent::otherJobEnabledChanged(other, enabled));
    }
    if (paths.empty()) {
        return;
    }
    asio::co_spawn(
        daemon_.io(),
        [weak = daemon_.weak_from_this(), label, paths]() -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            auto checking = self->pathChecks().exist(paths);
            self.reset();  // a path that never answers must not keep the daemon
            const std::vector<PathChecks::Answer> answers = co_await std::move(checking);
            auto again = weak.lock();
            for (std::size_t i = 0; again && !again->stopped() && i < paths.size(); ++i) {
                const JobEntry* job = again->jobs().find(label);
                if (job == nullptr) {
                    co_return;
                }
                if (answers[i] == PathChecks::Answer::notAnswering ||
                    !job->def.triggers.keepAlive.pathState.contains(paths[i])) {
                    continue;
                }
                again->send(label, SupervisorEvent::pathStateChanged(
                                       paths[i], answers[i] == PathChecks::Answer::exists));
            }
        },
        asio::detached);
}

void JobSet::announceEnabledState(const std::string& label) {
    const JobEntry* entry = find(label);
    const bool enabled = entry != nullptr && entry->def.enabled && !entry->removing;
    std::vector<std::string> watchers;
    for (const auto& [other, e] : entries_) {
        if (other != label && e.def.triggers.keepAlive.otherJobEnabled.contains(label)) {
            watchers.push_back(other);
        }
    }
    for (const auto& other : watchers) {
        daemon_.send(other, SupervisorEvent::otherJobEnabledChanged(label, enabled));
    }
}

void JobSet::releaseGate(const std::string& label) {
    JobEntry* entry = find(label);
    if (entry == nullptr) {
        return;
    }
    entry->gate.reset();
    if (entry->stoppedByOwner) {
        daemon_.saveState(label);
        return;
    }
    activate(label);
    daemon_.ticker().recomputeNextDue(label, daemon_.now());
    announceEnabledState(label);
    daemon_.saveState(label);
    daemon_.ticker().restart();
}

void JobSet::checkStateFolders() const {
    for (const std::string& path : {daemon_.layout().root(), daemon_.layout().jobsFolder()}) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
            throw ControlServerError::notOurs(
                path + " is not a real directory owned by this user (a symlink is refused)");
        }
    }
}

}  // namespace marnow
