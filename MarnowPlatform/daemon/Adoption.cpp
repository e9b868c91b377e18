#include "MarnowPlatform/daemon/Adoption.hpp"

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

void Adoption::restoreAndAdopt() {
    const Date now = daemon_.deps().now();
    std::vector<JobRuntimeState> states;
    try {
        auto report = daemon_.store().loadAll(now);
        for (const auto& q : report.quarantined) {
            daemon_.log().error(
                "state.quarantined",
                {{"file", q.fileName}, {"reason", q.reason}, {"movedTo", q.movedTo.value_or("-")}});
        }
        states = std::move(report.states);
    } catch (const std::exception& e) {
        daemon_.log().error("state.load.failed", {{"error", e.what()}});
    }
    std::map<std::string, JobRuntimeState> saved;
    for (const auto& state : states) {
        saved[state.label] = state;
    }

    // Start times are boot-relative here; adoption turns them into dates
    // with the current boot-to-wall-clock offset.
    const double offset =
        daemon_.deps().startDate ? daemon_.deps().startDate(ProcessStartTime{0, 0}).secondsSince1970() : 0.0;
    const auto outcomes = adopt(states, tableOf(daemon_.deps()), daemon_.bootID(), now, offset);
    std::set<std::string> adoptedFromState;

    for (const auto& outcome : outcomes) {
        const std::string& label = outcome.label();
        const JobRuntimeState& s = outcome.state();
        const auto savedIt = saved.find(label);
        const JobRuntimeState* savedState = savedIt == saved.end() ? nullptr : &savedIt->second;
        JobEntry* entry = daemon_.jobs().find(label);

        if (entry == nullptr) {
            if (const auto* adopted = outcome.as<AdoptedChild>()) {
                const ProcessStartTime start = s.pidStartTime.value_or(adopted->processStartTime);
                pending_[label] = Pending{adopted->pid, start, "state"};
                daemon_.log().error("adopt.deferred", {{"label", label},
                                                       {"pid", std::to_string(adopted->pid)},
                                                       {"reason", "job file invalid or missing"}});
            } else if (!daemon_.jobs().invalidFiles().contains(label)) {
                // The job file is gone: its saved state goes with it. The
                // state of a file that exists but cannot be used stays.
                try {
                    daemon_.files().remove(daemon_.store().statePath(label));
                } catch (const std::exception&) {
                }
            }
            continue;
        }

        entry->sup.hasRun = s.hasRun;
        entry->book.lastExit = s.lastExit;
        entry->book.consecutiveFailures = s.consecutiveFailures.value_or(0);
        const bool resaveFailures = entry->book.forgiveBenignExit(entry->def.policy);
        entry->book.lastStart = s.lastStart;
        if (s.forcedEnable.value_or(false)) {
            const auto cached = daemon_.verdicts().cachedMarkers.find(label);
            if (cached != daemon_.verdicts().cachedMarkers.end() && cached->second.forcedEnable) {
                entry->forcedEnable = true;
            } else {
                daemon_.log().warning("state.force.ignored",
                                      {{"label", label}, {"reason", "not recorded in the ledger"}});
            }
        }
        if (s.stoppedByOwner.value_or(false)) {
            entry->sup.held = true;
            entry->stoppedByOwner = true;
            restoredHeld_.insert(label);
        }

        if (const auto* adopted = outcome.as<AdoptedChild>()) {
            const ProcessStartTime start = s.pidStartTime.value_or(adopted->processStartTime);
            adoptProcess(label, adopted->pid, start, "state");
            adoptedFromState.insert(label);
        } else if (const auto* orphan = outcome.as<OrphanedChild>()) {
            daemon_.log().warning("adopt.pid.reused",
                                  {{"label", label}, {"pid", std::to_string(orphan->recordedPid)}});
            recordLostRun(label, savedState, now);
        } else if (const auto* gone = outcome.as<GoneChild>()) {
            if (gone->reason != GoneChild::Reason::noChild) {
                recordLostRun(label, savedState, now);
            }
        }
        if (resaveFailures) {
            daemon_.saveState(label);
        }
    }

    // Spawn records: a child the previous daemon started but never recorded.
    const std::string spawnDir = daemon_.layout().spawnFolder();
    std::vector<std::string> names;
    try {
        names = daemon_.files().list(spawnDir);
    } catch (const std::exception&) {
    }
    std::sort(names.begin(), names.end());
    const auto removeQuietly = [this](const std::string& path) {
        try {
            daemon_.files().remove(path);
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
        const auto current = tableOf(daemon_.deps()).startTime(record->pid);
        if (!current || !sameStart(*current, record->pidStartTime)) {
            removeQuietly(path);
            continue;
        }
        if (daemon_.jobs().contains(label)) {
            adoptProcess(label, record->pid, record->pidStartTime, "sidecar");
            adoptedFromState.insert(label);
        } else {
            pending_[label] = Pending{record->pid, record->pidStartTime, "sidecar"};
            daemon_.log().warning("adopt.deferred", {{"label", label},
                                                     {"pid", std::to_string(record->pid)},
                                                     {"reason", "job file invalid or missing"}});
        }
    }
}

void Adoption::adoptProcess(const std::string& label, std::int32_t pid, ProcessStartTime start,
                            const std::string& source) {
    JobEntry* entry = daemon_.jobs().find(label);
    if (entry == nullptr) {
        return;
    }
    daemon_.governor().adopt(entry->def);
    adopted_[pid] = label;
    const Date startDate =
        daemon_.deps().startDate ? daemon_.deps().startDate(start) : Date(start.asSeconds());
    daemon_.send(label, SupervisorEvent::adopted(pid, start, startDate));
    if (JobEntry* again = daemon_.jobs().find(label)) {
        again->book.started(RunInProgress{RunTrigger::adopted, startDate, pid, 0, start});
    }
    daemon_.log().info("adopt.child", {{"label", label}, {"pid", std::to_string(pid)}, {"source", source}});
    if (exitWatcher_) {
        switch (exitWatcher_->watch(pid)) {
            case ExitWatchResult::watching:
                return;
            case ExitWatchResult::gone:
                adopted_.erase(pid);
                daemon_.send(label, SupervisorEvent::exited(pid, ExitKind::unknown()));
                return;
            case ExitWatchResult::failed:
                break;
        }
    }
    daemon_.log().warning("adopt.unwatched",
                          {{"label", label}, {"pid", std::to_string(pid)}, {"fallback", "polling"}});
    polled_[pid] = start;
}

void Adoption::resumeDeferred(const std::string& label) {
    const auto found = pending_.find(label);
    if (found == pending_.end()) {
        return;
    }
    const Pending pending = found->second;
    pending_.erase(found);
    const auto current = tableOf(daemon_.deps()).startTime(pending.pid);
    if (current && sameStart(*current, pending.start)) {
        adoptProcess(label, pending.pid, pending.start, pending.source + " (deferred)");
        return;
    }
    daemon_.log().info("adopt.deferred.gone", {{"label", label}, {"pid", std::to_string(pending.pid)}});
    daemon_.jobs().removeSpawnRecord(label);
}

void Adoption::recordLostRun(const std::string& label, const JobRuntimeState* saved, Date now) {
    // A start time only means something in the boot that recorded it; from
    // another boot the previous daemon's own start date stands in for it.
    Date startedAt = now;
    if (saved != nullptr && saved->pidStartTime) {
        if (saved->bootSessionID == daemon_.bootID() && daemon_.deps().startDate) {
            startedAt = daemon_.deps().startDate(*saved->pidStartTime);
        } else if (saved->lastStart) {
            startedAt = *saved->lastStart;
        }
    }
    daemon_.appendRun(RunRecord(label, RunTrigger::lost, startedAt,
                                saved != nullptr ? saved->pid : std::nullopt, 0, false,
                                RecordedExit::unknown(now)));
}

// ---- Exits of adopted children ----

void Adoption::stop() {
    if (exitWatcher_) {
        exitWatcher_->stop();
    }
}

void Adoption::installExitWatcher() {
    if (!daemon_.deps().makeExitWatcher) {
        daemon_.log().error("exit.watcher.unavailable", {{"error", "no exit watcher in this build"}});
        return;
    }
    std::weak_ptr<Daemon> weak = daemon_.weak_from_this();
    try {
        exitWatcher_ = daemon_.deps().makeExitWatcher(
            daemon_.io(), [weak, &io = daemon_.io()](std::int32_t pid, ExitKind kind) {
                asio::post(io, [weak, pid, kind] {
                    if (auto self = weak.lock()) {
                        self->adoption().watchedChildExited(pid, kind);
                    }
                });
            });
    } catch (const std::exception& e) {
        daemon_.log().error("exit.watcher.unavailable", {{"error", e.what()}});
        exitWatcher_.reset();
    }
}

void Adoption::watchedChildExited(std::int32_t pid, ExitKind kind) {
    const auto found = adopted_.find(pid);
    if (found == adopted_.end()) {
        return;
    }
    const std::string label = found->second;
    adopted_.erase(found);
    polled_.erase(pid);
    if (daemon_.deps().waitChild) {
        (void)daemon_.deps().waitChild(pid);  // reaps it in case it is our child after all
    }
    daemon_.send(label, SupervisorEvent::exited(pid, kind));
}

void Adoption::pollAdopted() {
    if (exitWatcher_ && !exitWatcher_->isHealthy()) {
        for (const auto& [pid, label] : adopted_) {
            if (polled_.contains(pid)) {
                continue;
            }
            const JobEntry* entry = daemon_.jobs().find(label);
            if (entry != nullptr && entry->book.run && entry->book.run->startTimeRecord) {
                polled_[pid] = *entry->book.run->startTimeRecord;
            }
        }
    }
    const auto polled = polled_;  // ascending pid order
    for (const auto& [pid, start] : polled) {
        const auto current = tableOf(daemon_.deps()).startTime(pid);
        if (current && sameStart(*current, start)) {
            continue;
        }
        polled_.erase(pid);
        const auto adopted = adopted_.find(pid);
        if (adopted != adopted_.end()) {
            const std::string label = adopted->second;
            adopted_.erase(adopted);
            daemon_.send(label, SupervisorEvent::exited(pid, ExitKind::unknown()));
        }
    }
}

}  // namespace marnow
