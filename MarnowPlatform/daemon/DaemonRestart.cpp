// After a restart: the saved runtime state of every job is brought back and
// the job processes that outlived the previous daemon are adopted, from
// their saved state or from the spawn record the exec shim wrote. Adopted
// processes are not our children: their ends come from the exit watcher (a
// pidfd each; the status of a non-child cannot be read, so it is "unknown"),
// or, where it cannot watch, from polling the process table on every tick.
#include <sys/wait.h>

#include <algorithm>

#include <asio/post.hpp>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/launch/SpawnRecordFile.hpp"
#include "core/state/Adoption.hpp"

namespace marnow {
namespace {

bool sameStart(const ProcessStartTime& a, const ProcessStartTime& b) {
    return a.seconds == b.seconds && a.microseconds == b.microseconds;
}

// A daemon built without a process table knows no process: nothing is
// adopted and every recorded run counts as ended.
class NoProcessTable final : public ProcessTable {
  public:
    std::optional<ProcessStartTime> startTime(std::int32_t) const override { return std::nullopt; }
};

const ProcessTable& tableOf(const DaemonDependencies& deps) {
    static const NoProcessTable none;
    return deps.processTable ? *deps.processTable : none;
}

}  // namespace

// ---- Restore and adopt ----

void Daemon::restoreAndAdopt() {
    const Date now = deps_.now();
    std::vector<JobRuntimeState> states;
    try {
        auto report = store_.loadAll(now);
        for (const auto& q : report.quarantined) {
            log_.error("state.quarantined",
                       {{"file", q.fileName}, {"reason", q.reason}, {"movedTo", q.movedTo.value_or("-")}});
        }
        states = std::move(report.states);
    } catch (const std::exception& e) {
        log_.error("state.load.failed", {{"error", e.what()}});
    }
    std::map<std::string, JobRuntimeState> saved;
    for (const auto& state : states) {
        saved[state.label] = state;
    }

    // Start times are boot-relative here; adoption turns them into dates
    // with the current boot-to-wall-clock offset.
    const double offset = deps_.startDate ? deps_.startDate(ProcessStartTime{0, 0}).secondsSince1970() : 0.0;
    const auto outcomes = adopt(states, tableOf(deps_), bootID_, now, offset);
    std::set<std::string> adoptedFromState;

    for (const auto& outcome : outcomes) {
        const std::string& label = outcome.label();
        const JobRuntimeState& s = outcome.state();
        const auto savedIt = saved.find(label);
        const JobRuntimeState* savedState = savedIt == saved.end() ? nullptr : &savedIt->second;
        auto it = jobs_.find(label);

        if (it == jobs_.end()) {
            if (const auto* adopted = outcome.as<AdoptedChild>()) {
                const ProcessStartTime start = s.pidStartTime.value_or(adopted->processStartTime);
                pendingAdoptions_[label] = PendingAdoption{adopted->pid, start, "state"};
                log_.error("adopt.deferred", {{"label", label},
                                              {"pid", std::to_string(adopted->pid)},
                                              {"reason", "job file invalid or missing"}});
            } else if (!invalidFiles_.contains(label)) {
                // The job file is gone: its saved state goes with it. The
                // state of a file that exists but cannot be used stays.
                try {
                    fs_->remove(store_.statePath(label));
                } catch (const std::exception&) {
                }
            }
            continue;
        }

        Entry& entry = it->second;
        entry.sup.hasRun = s.hasRun;
        entry.lastExit = s.lastExit;
        entry.consecutiveFailures = s.consecutiveFailures.value_or(0);
        bool resaveFailures = false;
        if (entry.consecutiveFailures > 0 && s.lastExit) {
            const auto kind = s.lastExit->kind();
            if (kind && kind->isStatus()) {
                const auto& benign = entry.def.policy.benignExitCodes;
                if (std::find(benign.begin(), benign.end(), kind->value()) != benign.end()) {
                    entry.consecutiveFailures = 0;
                    resaveFailures = true;
                }
            }
        }
        entry.lastStart = s.lastStart;
        if (s.forcedEnable.value_or(false)) {
            const auto cached = verdicts_.cachedMarkers.find(label);
            if (cached != verdicts_.cachedMarkers.end() && cached->second.forcedEnable) {
                entry.forcedEnable = true;
            } else {
                log_.warning("state.force.ignored",
                             {{"label", label}, {"reason", "not recorded in the ledger"}});
            }
        }
        if (s.stoppedByOwner.value_or(false)) {
            entry.sup.held = true;
            entry.stoppedByOwner = true;
            restoredHeld_.insert(label);
        }

        if (const auto* adopted = outcome.as<AdoptedChild>()) {
            const ProcessStartTime start = s.pidStartTime.value_or(adopted->processStartTime);
            adoptChild(label, adopted->pid, start, "state");
            adoptedFromState.insert(label);
        } else if (const auto* orphan = outcome.as<OrphanedChild>()) {
            log_.warning("adopt.pid.reused",
                         {{"label", label}, {"pid", std::to_string(orphan->recordedPid)}});
            recordLostRun(label, savedState, now);
        } else if (const auto* gone = outcome.as<GoneChild>()) {
            if (gone->reason != GoneChild::Reason::noChild) {
                recordLostRun(label, savedState, now);
            }
        }
        if (resaveFailures) {
            saveState(label);
        }
    }

    // Spawn records: a child the previous daemon started but never recorded.
    const std::string spawnDir = config_.supportDir + "/state/spawn";
    std::vector<std::string> names;
    try {
        names = fs_->list(spawnDir);
    } catch (const std::exception&) {
    }
    std::sort(names.begin(), names.end());
    const auto removeQuietly = [this](const std::string& path) {
        try {
            fs_->remove(path);
        } catch (const std::exception&) {
        }
    };
    for (const auto& name : names) {
        if (name.size() <= 5 || !name.ends_with(".json") || name.front() == '.') {
            continue;
        }
        const std::string label = name.substr(0, name.size() - 5);
        const std::string path = spawnDir + "/" + name;
        const auto record = SpawnRecordFile::read(path);
        if (!record || record->label != label) {
            removeQuietly(path);
            continue;
        }
        if (adoptedFromState.contains(label)) {
            continue;  // it belongs to the run adopted above
        }
        const auto current = tableOf(deps_).startTime(record->pid);
        if (!current || !sameStart(*current, record->pidStartTime)) {
            removeQuietly(path);
            continue;
        }
        if (jobs_.contains(label)) {
            adoptChild(label, record->pid, record->pidStartTime, "sidecar");
            adoptedFromState.insert(label);
        } else {
            pendingAdoptions_[label] = PendingAdoption{record->pid, record->pidStartTime, "sidecar"};
            log_.warning("adopt.deferred", {{"label", label},
                                            {"pid", std::to_string(record->pid)},
                                            {"reason", "job file invalid or missing"}});
        }
    }
}

void Daemon::adoptChild(const std::string& label, std::int32_t pid, ProcessStartTime start,
                        const std::string& source) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    governor_.adopt(it->second.def);
    adoptedChildren_[pid] = label;
    const Date startDate = deps_.startDate ? deps_.startDate(start) : Date(start.asSeconds());
    send(label, SupervisorEvent::adopted(pid, start, startDate));
    it = jobs_.find(label);
    if (it != jobs_.end()) {
        it->second.run = RunInProgress{"adopted", startDate, pid, 0, start};
        it->second.lastStart = startDate;
    }
    log_.info("adopt.child", {{"label", label}, {"pid", std::to_string(pid)}, {"source", source}});
    if (exitWatcher_) {
        switch (exitWatcher_->watch(pid)) {
            case ExitWatchResult::watching:
                return;
            case ExitWatchResult::gone:
                adoptedChildren_.erase(pid);
                send(label, SupervisorEvent::exited(pid, ExitKind::unknown()));
                return;
            case ExitWatchResult::failed:
                break;
        }
    }
    log_.warning("adopt.unwatched",
                 {{"label", label}, {"pid", std::to_string(pid)}, {"fallback", "polling"}});
    polledChildren_[pid] = start;
}

void Daemon::resumeDeferredAdoption(const std::string& label) {
    const auto found = pendingAdoptions_.find(label);
    if (found == pendingAdoptions_.end()) {
        return;
    }
    const PendingAdoption pending = found->second;
    pendingAdoptions_.erase(found);
    const auto current = tableOf(deps_).startTime(pending.pid);
    if (current && sameStart(*current, pending.start)) {
        adoptChild(label, pending.pid, pending.start, pending.source + " (deferred)");
        return;
    }
    log_.info("adopt.deferred.gone", {{"label", label}, {"pid", std::to_string(pending.pid)}});
    removeSpawnRecord(label);
}

void Daemon::recordLostRun(const std::string& label, const JobRuntimeState* saved, Date now) {
    // A start time only means something in the boot that recorded it; from
    // another boot the previous daemon's own start date stands in for it.
    Date startedAt = now;
    if (saved != nullptr && saved->pidStartTime) {
        if (saved->bootSessionID == bootID_ && deps_.startDate) {
            startedAt = deps_.startDate(*saved->pidStartTime);
        } else if (saved->lastStart) {
            startedAt = *saved->lastStart;
        }
    }
    appendRun(RunRecord(label, "lost", startedAt, saved != nullptr ? saved->pid : std::nullopt, 0, false,
                        RecordedExit::unknown(now)));
}

// ---- Exits of adopted children ----

void Daemon::installExitWatcher() {
    if (!deps_.makeExitWatcher) {
        log_.error("exit.watcher.unavailable", {{"error", "no exit watcher in this build"}});
        return;
    }
    std::weak_ptr<Daemon> weak = weak_from_this();
    try {
        exitWatcher_ = deps_.makeExitWatcher([weak, &io = io_](std::int32_t pid, ExitKind kind) {
            asio::post(io, [weak, pid, kind] {
                if (auto self = weak.lock()) {
                    self->watchedChildExited(pid, kind);
                }
            });
        });
    } catch (const std::exception& e) {
        log_.error("exit.watcher.unavailable", {{"error", e.what()}});
        exitWatcher_.reset();
    }
}

void Daemon::watchedChildExited(std::int32_t pid, ExitKind kind) {
    const auto found = adoptedChildren_.find(pid);
    if (found == adoptedChildren_.end()) {
        return;
    }
    const std::string label = found->second;
    adoptedChildren_.erase(found);
    polledChildren_.erase(pid);
    if (deps_.waitChild) {
        (void)deps_.waitChild(pid);  // reaps it in case it is our child after all
    }
    send(label, SupervisorEvent::exited(pid, kind));
}

void Daemon::pollAdoptedChildren() {
    if (exitWatcher_ && !exitWatcher_->isHealthy()) {
        for (const auto& [pid, label] : adoptedChildren_) {
            if (polledChildren_.contains(pid)) {
                continue;
            }
            const auto it = jobs_.find(label);
            if (it != jobs_.end() && it->second.run && it->second.run->startTimeRecord) {
                polledChildren_[pid] = *it->second.run->startTimeRecord;
            }
        }
    }
    const auto polled = polledChildren_;  // ascending pid order
    for (const auto& [pid, start] : polled) {
        const auto current = tableOf(deps_).startTime(pid);
        if (current && sameStart(*current, start)) {
            continue;
        }
        polledChildren_.erase(pid);
        const auto adopted = adoptedChildren_.find(pid);
        if (adopted != adoptedChildren_.end()) {
            const std::string label = adopted->second;
            adoptedChildren_.erase(adopted);
            send(label, SupervisorEvent::exited(pid, ExitKind::unknown()));
        }
    }
}

}  // namespace marnow
