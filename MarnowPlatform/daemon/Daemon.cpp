#include "MarnowPlatform/daemon/Daemon.hpp"

#include "MarnowPlatform/daemon/ExternalPlistHost.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cerrno>
#include <fstream>

namespace marnow {
namespace {

std::string bootSessionCurrent() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    if (!id.empty()) {
        return id;
    }
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (line.rfind("btime ", 0) == 0) {
            return "boottime-" + line.substr(6) + "-0";
        }
    }
    return "unknown-boot";
}

}  // namespace

// ---- Construction ----

std::shared_ptr<Daemon> Daemon::create(asio::io_context& io, DaemonConfig config, DaemonDependencies deps,
                                       std::shared_ptr<DaemonClock> clock) {
    auto daemon =
        std::shared_ptr<Daemon>(new Daemon(io, std::move(config), std::move(deps), std::move(clock)));
    daemon->pools_.setOwner(daemon);
    return daemon;
}

Daemon::Daemon(asio::io_context& io, DaemonConfig config, DaemonDependencies deps,
               std::shared_ptr<DaemonClock> clock)
    : io_(io),
      config_(std::move(config)),
      deps_(std::move(deps)),
      clock_(std::move(clock)),
      layout_(config_.supportDir),
      fs_(std::make_shared<LocalStateFileSystem>()),
      store_(config_.supportDir, fs_, 5'000'000, 3),
      log_(makeModuleLogger("daemon")),
      governor_(DaemonSettings().governorSettings),
      bootID_(config_.bootSessionID ? *config_.bootSessionID : bootSessionCurrent()),
      startedAt_(deps_.now()),
      monotonicBaseWall_(deps_.now()),
      monotonicBaseUptime_(clock_->uptimeNanos()),
      pools_(io, clock_, static_cast<std::size_t>(config_.effectiveKeychainWidth()),
             static_cast<std::size_t>(config_.effectiveLaunchWidth()),
             VolumeCalls::Options{16, config_.pathCheckTimeout, deps_.statPath, deps_.mounts, nullptr,
                                  "marnow.paths"}),
      pathChecks_(*this),
      jobs_(*this),
      launches_(*this),
      ticker_(*this),
      children_(*this),
      adoption_(*this),
      ledgerWork_(*this),
      launchd_(*this),
      network_(*this),
      rootJobs_(*this),
      verbs_(*this),
      setAside_(jobs_, layout_, deps_.ledgerSigner, log_, [this] { return now(); }),
      health_(*this),
      plists_(std::make_unique<ExternalPlists>(makeExternalPlistHost(*this), config_, settings_, *fs_, log_)),
      watchers_(*this) {}

// Pool threads may still be blocked in a read that never returns; they hold
// no reference to the daemon and are never waited for.
Daemon::~Daemon() = default;

Date Daemon::monotonicNow() const {
    const auto elapsed = static_cast<double>(clock_->uptimeNanos() - monotonicBaseUptime_) / 1e9;
    return monotonicBaseWall_ + elapsed;
}

DaemonTimerHandle Daemon::after(DaemonClock::Duration delay, std::function<void(Daemon&)> fire) {
    std::weak_ptr<Daemon> weak = weak_from_this();
    return clock_->after(io_, delay, [weak, fire = std::move(fire)] {
        if (auto self = weak.lock()) {
            fire(*self);
        }
    });
}

bool Daemon::loadSettings() {
    if (!loadDaemonSettings(config_.supportDir, settings_, log_)) {
        return false;
    }
    governor_.settings = settings_.governorSettings;
    return true;
}

// ---- Events ----

void Daemon::send(const std::string& label, SupervisorEvent event) {
    queue_.emplace_back(label, std::move(event));
    if (draining_) {
        return;
    }
    draining_ = true;
    while (!queue_.empty()) {
        auto [nextLabel, nextEvent] = std::move(queue_.front());
        queue_.pop_front();
        transition(nextLabel, nextEvent);
    }
    draining_ = false;
}

void Daemon::transition(const std::string& label, const SupervisorEvent& event) {
    JobEntry* entry = jobs_.find(label);
    if (entry == nullptr) {
        return;
    }
    auto result = Supervisor::transition(entry->sup, event, monotonicNow());
    entry->sup = result.state;

    const auto* firstLog = [&]() -> const SupervisorEffect::Log* {
        for (const auto& effect : result.effects) {
            if (const auto* log = effect.as<SupervisorEffect::Log>()) {
                return log;
            }
        }
        return nullptr;
    }();
    if ((event.as<SupervisorEvent::SpawnFailed>() || event.as<SupervisorEvent::StartSkipped>() ||
         event.as<SupervisorEvent::Exited>()) &&
        firstLog != nullptr && firstLog->record.disposition == SupervisorDisposition::handled) {
        governor_.release(label);
    }

    for (const auto& effect : result.effects) {
        if (const auto* request = effect.as<SupervisorEffect::RequestStart>()) {
            admitStart(label, request->reason);
        } else if (const auto* sig = effect.as<SupervisorEffect::Signal>()) {
            try {
                if (!deps_.launcher->signal(sig->pgid, sig->signal)) {
                    log_.debug("signal.group.gone", {{"label", label}, {"pgid", std::to_string(sig->pgid)}});
                }
            } catch (const std::exception& e) {
                log_.error("signal.failed",
                           {{"label", label}, {"pgid", std::to_string(sig->pgid)}, {"error", e.what()}});
            }
        } else if (const auto* timer = effect.as<SupervisorEffect::ScheduleTimer>()) {
            armTimer(label, timer->timer, timer->after);
        } else if (const auto* log = effect.as<SupervisorEffect::Log>()) {
            logTransition(label, log->record);
        } else if (effect.as<SupervisorEffect::Spawn>()) {
            launches_.begin(label);
        } else if (effect.as<SupervisorEffect::CancelStartRequest>()) {
            governor_.cancel(label);
            dispatchGovernor();
        }
    }
    afterTransition(label, event, result.effects);
}

void Daemon::afterTransition(const std::string& label, const SupervisorEvent& event,
                             const std::vector<SupervisorEffect>& effects) {
    JobEntry* entry = jobs_.find(label);
    if (entry == nullptr) {
        return;
    }
    bool handled = false;
    bool hasSpawn = false;
    for (const auto& effect : effects) {
        if (const auto* log = effect.as<SupervisorEffect::Log>()) {
            handled = log->record.disposition == SupervisorDisposition::handled;
        }
        hasSpawn = hasSpawn || effect.as<SupervisorEffect::Spawn>() != nullptr;
    }
    if (const auto* spawned = event.as<SupervisorEvent::Spawned>(); spawned && handled) {
        entry->stoppedByOwner = false;
        const auto& run = entry->book.run;
        const Date startedAt = run ? run->startedAt : deps_.now();
        entry->book.started(RunInProgress{run ? run->trigger : entry->trigger, startedAt, spawned->pid,
                                          entry->queuedMs, std::nullopt});
        saveState(label);
    } else if (const auto* failed = event.as<SupervisorEvent::SpawnFailed>(); failed && handled) {
        runEnded(label, std::nullopt, ExitKind::status(static_cast<std::int32_t>(kLaunchFailedStatus)),
                 failed->errorNumber);
    } else if (event.as<SupervisorEvent::StartSkipped>() && handled) {
        entry->restartAfterStop = false;
        dispatchGovernor();
    } else if (const auto* exited = event.as<SupervisorEvent::Exited>(); exited && handled) {
        runEnded(label, exited->pid, exited->status, std::nullopt);
    } else if (event.as<SupervisorEvent::Adopted>() && handled) {
        saveState(label);
    } else if (event.as<SupervisorEvent::StopRequested>()) {
        saveState(label);
    } else if (event.as<SupervisorEvent::Admitted>() && !hasSpawn) {
        governor_.release(label);
        dispatchGovernor();
    }

    entry = jobs_.find(label);
    if (entry == nullptr) {
        return;
    }
    const auto& phase = entry->sup.phase;
    if (!phase.is<SupervisorPhase::Backoff>() && !phase.is<SupervisorPhase::CrashLoop>()) {
        cancelTimer(entry->throttleTimer);
    }
    if (!phase.is<SupervisorPhase::Stopping>()) {
        cancelTimer(entry->exitTimer);
    }
    if (entry->removing && phase.is<SupervisorPhase::Idle>()) {
        jobs_.remove(label);
    }
}

void Daemon::logTransition(const std::string& label, const SupervisorLogRecord& record) {
    LogFields fields(record.fields.begin(), record.fields.end());
    fields["label"] = label;
    fields["event"] = record.event;
    fields["from"] = record.from;
    fields["to"] = record.to;
    fields["disposition"] = std::string(rawValue(record.disposition));
    fields["message"] = record.message;
    switch (record.level) {
        case SupervisorLogRecord::Level::debug:
            log_.debug("supervisor.transition", fields);
            break;
        case SupervisorLogRecord::Level::info:
            log_.info("supervisor.transition", fields);
            break;
        case SupervisorLogRecord::Level::warning:
            log_.warning("supervisor.transition", fields);
            break;
        case SupervisorLogRecord::Level::error:
            log_.error("supervisor.transition", fields);
            break;
    }
    if (record.skippedOverlap()) {
        if (const JobEntry* entry = jobs_.find(label)) {
            const auto& run = entry->book.run;
            appendRun(RunRecord(label, entry->trigger, deps_.now(),
                                run ? std::optional<std::int32_t>(run->pid) : std::nullopt, 0, true));
        }
    }
}

void Daemon::appendRun(const RunRecord& record) {
    try {
        store_.appendRun(record);
    } catch (const std::exception& e) {
        log_.error("runs.append.failed", {{"label", record.label}, {"error", e.what()}});
    }
}

void Daemon::saveState(const std::string& label) {
    jobs_.recordMarkers(label);
    const JobEntry* entry = jobs_.find(label);
    if (entry == nullptr) {
        return;
    }
    try {
        store_.save(JobRuntimeState::snapshot(
            label, entry->sup, bootID_, entry->book.lastExit, entry->schedule.nextDue, entry->stoppedByOwner,
            entry->forcedEnable, entry->book.lastStart, entry->book.consecutiveFailures));
    } catch (const std::exception& e) {
        log_.error("state.save.failed", {{"label", label}, {"error", e.what()}});
    }
}

void Daemon::admitStart(const std::string& label, StartReason reason) {
    JobEntry* entry = jobs_.find(label);
    if (entry == nullptr) {
        return;
    }
    // The reason is the run's trigger, also when the governor admits the
    // start only later (dispatchGovernor).
    if (reason == StartReason::keepAlive) {
        entry->trigger = RunTrigger::keepAlive;
    } else if (reason == StartReason::condition) {
        entry->trigger = RunTrigger::condition;
    }
    const Date now = monotonicNow();
    const Date due = entry->schedule.dueForGovernor.value_or(now);
    entry->schedule.dueForGovernor.reset();
    auto decision = governor_.admit(entry->def, due, now, deps_.load());
    if (const auto* deferral = std::get_if<DeferReason>(&decision);
        deferral != nullptr && deferral->kind == DeferReason::Kind::alreadyRunning) {
        log_.error("governor.slot.leak", {{"label", label}});
        governor_.release(label);
        decision = governor_.admit(entry->def, due, now, deps_.load());
    }
    if (const auto* deferral = std::get_if<DeferReason>(&decision)) {
        log_.info("governor.deferred", {{"label", label},
                                        {"kind", std::string(rawValue(deferral->kind))},
                                        {"message", deferral->message}});
        send(label, SupervisorEvent::deferred());
    } else {
        const auto& admission = std::get<Admission>(decision);
        if (JobEntry* again = jobs_.find(label)) {
            again->queuedMs = admission.queuedMs();
        }
        send(label, SupervisorEvent::admitted());
    }
    dispatchGovernor();
}

void Daemon::dispatchGovernor() {
    for (const auto& admission : governor_.dispatch(monotonicNow(), deps_.load())) {
        if (JobEntry* entry = jobs_.find(admission.label)) {
            entry->queuedMs = admission.queuedMs();
        }
        send(admission.label, SupervisorEvent::admitted());
    }
}

void Daemon::armTimer(const std::string& label, SupervisorTimer timer, double after) {
    auto handle = this->after(DaemonClock::roundedUpMilliseconds(after), [label, timer](Daemon& self) {
        if (self.stopped_) {
            return;
        }
        self.send(label, timer == SupervisorTimer::throttle ? SupervisorEvent::throttleElapsed()
                                                            : SupervisorEvent::exitTimeoutElapsed());
    });
    if (JobEntry* entry = jobs_.find(label)) {
        auto& slot = timer == SupervisorTimer::throttle ? entry->throttleTimer : entry->exitTimer;
        cancelTimer(slot);
        slot = std::move(handle);
    }
}

// ---- The end of a run ----

void Daemon::runEnded(const std::string& label, std::optional<std::int32_t> pid, ExitKind kind,
                      std::optional<std::int32_t> spawnErrno) {
    JobEntry* entry = jobs_.find(label);
    if (entry == nullptr) {
        return;
    }
    const Date now = deps_.now();
    const RecordedExit recorded =
        entry->book.recordExit(kind, entry->restartAfterStop, entry->def.policy, now);
    if (spawnErrno != ECANCELED) {
        const auto& run = entry->book.run;
        std::optional<std::int32_t> recordPid = pid;
        if (!recordPid && run) {
            recordPid = run->pid;
        }
        appendRun(RunRecord(label, run ? run->trigger : entry->trigger, run ? run->startedAt : now, recordPid,
                            run ? run->queuedMs : entry->queuedMs, false, recorded));
    }
    entry->book.run.reset();
    if (pid) {
        children_.forget(*pid);
        adoption_.forget(*pid);
    }
    jobs_.removeSpawnRecord(label);
    saveState(label);
    dispatchGovernor();

    entry = jobs_.find(label);
    if (entry != nullptr && entry->restartAfterStop) {
        entry->restartAfterStop = false;
        if (jobs_.eligible(*entry)) {
            entry->trigger = RunTrigger::manual;
            send(label, SupervisorEvent::startRequested());
        }
    }
}

}  // namespace marnow
