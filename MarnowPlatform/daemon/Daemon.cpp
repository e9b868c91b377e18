#include "MarnowPlatform/daemon/Daemon.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>

#include "MarnowPlatform/daemon/DaemonOffload.hpp"
#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/store/JobStore.hpp"
#include "MarnowPlatform/time/SystemClock.hpp"
#include "core/Product.hpp"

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

Daemon::Entry::Entry(JobDefinition defIn, std::optional<SHA256::Digest> fileDigestIn)
    : def(std::move(defIn)), fileDigest(fileDigestIn), sup(SupervisorConfig(def)) {
    sup.held = !def.enabled || def.policy.keepNative.has_value() || def.policy.runAs == RunAs::root;
}

OwnedLabelState Daemon::MigrationSnapshot::stateOf(const std::string& label) const {
    if (const auto it = states.find(label); it != states.end()) {
        return it->second;
    }
    return fallback ? fallback(label) : OwnedLabelState::imported;
}

std::shared_ptr<Daemon> Daemon::create(asio::io_context& io, DaemonConfig config, DaemonDependencies deps,
                                       std::shared_ptr<DaemonClock> clock) {
    return std::shared_ptr<Daemon>(new Daemon(io, std::move(config), std::move(deps), std::move(clock)));
}

Daemon::Daemon(asio::io_context& io, DaemonConfig config, DaemonDependencies deps,
               std::shared_ptr<DaemonClock> clock)
    : io_(io),
      config_(std::move(config)),
      deps_(std::move(deps)),
      clock_(std::move(clock)),
      fs_(std::make_shared<LocalStateFileSystem>()),
      store_(config_.supportDir, fs_, 5'000'000, 3),
      log_(makeModuleLogger("daemon")),
      governor_(DaemonSettings().governorSettings),
      bootID_(config_.bootSessionID ? *config_.bootSessionID : bootSessionCurrent()),
      startedAt_(deps_.now()),
      keychainPool_(static_cast<std::size_t>(config_.effectiveKeychainWidth())),
      launchPool_(static_cast<std::size_t>(config_.effectiveLaunchWidth())),
      probePool_(4),
      monotonicBaseWall_(deps_.now()),
      monotonicBaseUptime_(clock_->uptimeNanos()),
      notices_(config_.supportDir, config_.maxAbsorbedNotices, log_) {
    makeExternalPlists();
}

Daemon::~Daemon() {
    // Work not yet begun is dropped. asio's thread_pool then joins its
    // threads, so work already running (a Keychain read, which cannot be
    // interrupted) is waited for: a read that never returns keeps this
    // destructor waiting. marnowd never gets here; it leaves with _exit.
    keychainPool_.stop();
    launchPool_.stop();
    probePool_.stop();
}

Date Daemon::monotonicNow() const {
    const auto elapsed = static_cast<double>(clock_->uptimeNanos() - monotonicBaseUptime_) / 1e9;
    return monotonicBaseWall_ + elapsed;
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
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    auto result = Supervisor::transition(it->second.sup, event, monotonicNow());
    it->second.sup = result.state;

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
            checkLaunchGates(label);
        } else if (effect.as<SupervisorEffect::CancelStartRequest>()) {
            governor_.cancel(label);
            dispatchGovernor();
        }
    }
    afterTransition(label, event, result.effects);
}

void Daemon::afterTransition(const std::string& label, const SupervisorEvent& event,
                             const std::vector<SupervisorEffect>& effects) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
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
    Entry& entry = it->second;
    if (const auto* spawned = event.as<SupervisorEvent::Spawned>(); spawned && handled) {
        entry.stoppedByOwner = false;
        const Date startedAt = entry.run ? entry.run->startedAt : deps_.now();
        RunInProgress run{entry.run ? entry.run->trigger : entry.triggerHint, startedAt, spawned->pid,
                          entry.queuedMs, std::nullopt};
        entry.run = run;
        entry.lastStart = startedAt;
        saveState(label);
    } else if (const auto* failed = event.as<SupervisorEvent::SpawnFailed>(); failed && handled) {
        handleExit(label, std::nullopt, ExitKind::status(127), failed->errorNumber);
    } else if (event.as<SupervisorEvent::StartSkipped>() && handled) {
        entry.restartAfterStop = false;
        dispatchGovernor();
    } else if (const auto* exited = event.as<SupervisorEvent::Exited>(); exited && handled) {
        handleExit(label, exited->pid, exited->status, std::nullopt);
    } else if (event.as<SupervisorEvent::Adopted>() && handled) {
        saveState(label);
    } else if (event.as<SupervisorEvent::StopRequested>()) {
        saveState(label);
    } else if (event.as<SupervisorEvent::Admitted>() && !hasSpawn) {
        governor_.release(label);
        dispatchGovernor();
    }

    it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    const auto& phase = it->second.sup.phase;
    if (!phase.is<SupervisorPhase::Backoff>() && !phase.is<SupervisorPhase::CrashLoop>()) {
        cancelTimer(it->second.throttleTimer);
    }
    if (!phase.is<SupervisorPhase::Stopping>()) {
        cancelTimer(it->second.exitTimer);
    }
    if (it->second.removing && phase.is<SupervisorPhase::Idle>()) {
        removeJob(label);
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
        if (const auto it = jobs_.find(label); it != jobs_.end()) {
            const auto& entry = it->second;
            appendRun(RunRecord(label, entry.triggerHint, deps_.now(),
                                entry.run ? std::optional<std::int32_t>(entry.run->pid) : std::nullopt, 0,
                                true));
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
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    recordMarkers(label, it->second);
    const Entry& entry = it->second;
    try {
        store_.save(JobRuntimeState::snapshot(label, entry.sup, bootID_, entry.lastExit, entry.nextDue,
                                              entry.stoppedByOwner, entry.forcedEnable, entry.lastStart,
                                              entry.consecutiveFailures));
    } catch (const std::exception& e) {
        log_.error("state.save.failed", {{"label", label}, {"error", e.what()}});
    }
}

void Daemon::admitStart(const std::string& label, StartReason reason) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    const Date now = monotonicNow();
    const Date due = it->second.dueForGovernor.value_or(now);
    it->second.dueForGovernor.reset();
    auto decision = governor_.admit(it->second.def, due, now, deps_.load());
    if (const auto* deferral = std::get_if<DeferReason>(&decision);
        deferral != nullptr && deferral->kind == DeferReason::Kind::alreadyRunning) {
        log_.error("governor.slot.leak", {{"label", label}});
        governor_.release(label);
        decision = governor_.admit(it->second.def, due, now, deps_.load());
    }
    if (const auto* deferral = std::get_if<DeferReason>(&decision)) {
        log_.info("governor.deferred", {{"label", label},
                                        {"kind", std::string(rawValue(deferral->kind))},
                                        {"message", deferral->message}});
        send(label, SupervisorEvent::deferred());
    } else {
        const auto& admission = std::get<Admission>(decision);
        it = jobs_.find(label);
        if (it != jobs_.end()) {
            it->second.queuedMs = admission.queuedMs();
            if (reason == StartReason::keepAlive) {
                it->second.triggerHint = "keepAlive";
            } else if (reason == StartReason::condition) {
                it->second.triggerHint = "condition";
            }
        }
        send(label, SupervisorEvent::admitted());
    }
    dispatchGovernor();
}

void Daemon::dispatchGovernor() {
    for (const auto& admission : governor_.dispatch(monotonicNow(), deps_.load())) {
        if (auto it = jobs_.find(admission.label); it != jobs_.end()) {
            it->second.queuedMs = admission.queuedMs();
        }
        send(admission.label, SupervisorEvent::admitted());
    }
}

void Daemon::armTimer(const std::string& label, SupervisorTimer timer, double after) {
    std::weak_ptr<Daemon> weak = weak_from_this();
    auto handle = clock_->after(io_, DaemonClock::roundedUpMilliseconds(after), [weak, label, timer] {
        auto self = weak.lock();
        if (!self || self->stopped_) {
            return;
        }
        self->send(label, timer == SupervisorTimer::throttle ? SupervisorEvent::throttleElapsed()
                                                             : SupervisorEvent::exitTimeoutElapsed());
    });
    if (auto it = jobs_.find(label); it != jobs_.end()) {
        auto& slot = timer == SupervisorTimer::throttle ? it->second.throttleTimer : it->second.exitTimer;
        cancelTimer(slot);
        slot = std::move(handle);
    }
}

// ---- Exits ----

void Daemon::handleExit(const std::string& label, std::optional<std::int32_t> pid, ExitKind kind,
                        std::optional<std::int32_t> spawnErrno) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    Entry& entry = it->second;
    const Date now = deps_.now();
    RecordedExit recorded = RecordedExit::unknown(now);
    bool replaced = false;
    switch (kind.kind()) {
        case ExitKind::Case::status:
            recorded = RecordedExit("status", kind.value(), now);
            break;
        case ExitKind::Case::signal:
            if (entry.restartAfterStop && (kind.value() == 15 || kind.value() == 9)) {
                recorded = RecordedExit::replacedBySignal(kind.value(), now);
                replaced = true;
            } else {
                recorded = RecordedExit("signal", kind.value(), now);
            }
            break;
        case ExitKind::Case::unknown:
            break;
    }
    entry.lastExit = recorded;
    if (kind.isStatus()) {
        const auto& benign = entry.def.policy.benignExitCodes;
        const bool isBenign = std::find(benign.begin(), benign.end(), kind.value()) != benign.end();
        entry.consecutiveFailures = kind.value() == 0 || isBenign ? 0 : entry.consecutiveFailures + 1;
    } else if (kind.isSignal() && !replaced) {
        entry.consecutiveFailures += 1;
    }
    if (spawnErrno != ECANCELED) {
        std::optional<std::int32_t> recordPid = pid;
        if (!recordPid && entry.run) {
            recordPid = entry.run->pid;
        }
        appendRun(RunRecord(label, entry.run ? entry.run->trigger : entry.triggerHint,
                            entry.run ? entry.run->startedAt : now, recordPid,
                            entry.run ? entry.run->queuedMs : entry.queuedMs, false, recorded));
    }
    entry.run.reset();
    if (pid) {
        ownChildren_.erase(*pid);
        adoptedChildren_.erase(*pid);
    }
    removeSpawnRecord(label);
    saveState(label);
    dispatchGovernor();

    it = jobs_.find(label);
    if (it != jobs_.end() && it->second.restartAfterStop) {
        it->second.restartAfterStop = false;
        if (eligible(it->second)) {
            it->second.triggerHint = "manual";
            send(label, SupervisorEvent::startRequested());
        }
    }
}

void Daemon::removeSpawnRecord(const std::string& label) {
    try {
        StateStore::validate(label);
        fs_->remove(config_.supportDir + "/state/spawn/" + label + ".json");
    } catch (const std::exception&) {
    }
}

void Daemon::reapChildren() {
    const auto children = ownChildren_;  // ascending pid order
    for (const auto& [pid, label] : children) {
        const ChildWait wait = deps_.waitChild(pid);
        if (wait.state == ChildWait::State::exited) {
            ownChildren_.erase(pid);
            const int status = wait.status;
            ExitKind kind = ExitKind::unknown();
            if ((status & 0x7f) == 0) {
                kind = ExitKind::status((status >> 8) & 0xff);
            } else if ((status & 0x7f) != 0x7f) {
                kind = ExitKind::signal(status & 0x7f);
            }
            send(label, SupervisorEvent::exited(pid, kind));
        } else if (wait.state == ChildWait::State::noChild) {
            ownChildren_.erase(pid);
            send(label, SupervisorEvent::exited(pid, ExitKind::unknown()));
        }
    }
}

// ---- Tick loop ----

bool Daemon::isRunnable(const JobDefinition& def) const {
    if (def.policy.runAs == RunAs::user) {
        return true;
    }
    return deps_.rootHelper != nullptr && !def.triggers.keepAlive.isActive();
}

bool Daemon::eligible(const Entry& entry) const {
    return entry.def.enabled && !entry.gate && !entry.def.policy.keepNative && isRunnable(entry.def) &&
           !entry.removing;
}

bool Daemon::schedulable(const Entry& entry) const {
    const auto& t = entry.def.triggers;
    return eligible(entry) && ((t.interval && *t.interval >= 1) || !t.calendar.empty());
}

void Daemon::runTickPass() {
    if (stopped_) {
        return;
    }
    if (watchdog_) {
        watchdog_->beat();
    }
    ++tickCount_;
    reapChildren();
    pollAdoptedChildren();
    dispatchGovernor();
    fireDueSchedules();
    tickHousekeeping();
    pruneTrashProofs(false);
    retryLedgerKey();
    writeHeartbeat();
    scheduleTick(nextTickDelay());
}

void Daemon::scheduleTick(double delay) {
    std::weak_ptr<Daemon> weak = weak_from_this();
    cancelTimer(tickTask_);
    tickTask_ = clock_->after(io_, DaemonClock::truncatedMilliseconds(delay, 0), [weak] {
        if (auto self = weak.lock()) {
            self->runTickPass();
        }
    });
}

void Daemon::restartTickLoop() {
    if (!ready_ || stopped_) {
        return;
    }
    cancelTimer(tickTask_);
    auto handle = std::make_shared<DaemonTimer>();
    tickTask_ = handle;
    std::weak_ptr<Daemon> weak = weak_from_this();
    asio::post(io_, [weak, handle] {
        auto self = weak.lock();
        if (self && !handle->cancelled()) {
            self->runTickPass();
        }
    });
}

double Daemon::nextTickDelay() const {
    std::vector<Date> due;
    for (const auto& [label, entry] : jobs_) {
        if (eligible(entry) && entry.nextDue) {
            due.push_back(*entry.nextDue);
        }
    }
    return DaemonRules::nextTickDelay(deps_.now(), due, config_.maxTickInterval);
}

void Daemon::pruneTrashProofs(bool force) {
    const Date now = deps_.now();
    if (!force && lastTrashProofPrune_ && now - *lastTrashProofPrune_ < 86400) {
        return;
    }
    lastTrashProofPrune_ = now;
    const JobStore jobStore(config_.supportDir, static_cast<double>(settings_.trashRetentionDays) * 86400);
    const auto at =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(now.secondsSince1970())));
    if (const int dropped = jobStore.pruneExpiredTrashProofs(at); dropped > 0) {
        log_.info("trash.proofs.pruned", {{"dropped", std::to_string(dropped)}});
    }
}

void Daemon::retryLedgerKey() {
    if (!verdicts_.ledgerKeyUnreadable || !ready_ || stopped_) {
        return;
    }
    const Date now = deps_.now();
    if (lastLedgerKeyRetry_ && now - *lastLedgerKeyRetry_ < config_.ledgerKeyRetryInterval) {
        return;
    }
    lastLedgerKeyRetry_ = now;
    const auto signer = LedgerFile(config_.supportDir, deps_.ledgerSigner).signer();
    if (signer && signer->sign("").has_value()) {
        log_.info("ledger.key.readable", {{"held", std::to_string(verdicts_.unsignedLedgerLabels.size())}});
        reloadJobs(false);
    }
}

void Daemon::writeHeartbeat() {
    try {
        store_.writeHeartbeat(
            Heartbeat(deps_.now(), static_cast<std::int32_t>(::getpid()), bootID_, tickCount_));
    } catch (const std::exception& e) {
        log_.error("heartbeat.write.failed", {{"error", e.what()}});
    }
}

void Daemon::tickHousekeeping() {
    const Date now = deps_.now();
    std::vector<std::string> cleared;
    for (const auto& [label, entry] : jobs_) {
        if (entry.consecutiveFailures < 1 || !entry.sup.phase.is<SupervisorPhase::Running>() || !entry.run) {
            continue;
        }
        const auto threshold =
            DaemonRules::healthyRunThreshold(entry.def.triggers, entry.sup.config.throttleSeconds);
        if (threshold && now - entry.run->startedAt >= *threshold) {
            cleared.push_back(label);
        }
    }
    for (const auto& label : cleared) {
        jobs_.at(label).consecutiveFailures = 0;
        saveState(label);
    }
}

// ---- Schedules ----

namespace {

// The schedule engine's clock: the daemon's wall clock in the system's
// current time zone.
class DaemonScheduleClock final : public ScheduleClock {
  public:
    explicit DaemonScheduleClock(std::function<Date()> now) : now_(std::move(now)) {}
    Date now() const override { return now_(); }
    TimeZone timeZone() const override { return system_.timeZone(); }

  private:
    std::function<Date()> now_;
    SystemClock system_;
};

}  // namespace

void Daemon::anchor(Entry& entry, Date now) const {
    if (!schedulable(entry)) {
        entry.scheduleAnchor.reset();
        entry.anchorSignature.reset();
        return;
    }
    const TimeSignature current(entry.def.triggers);
    if (!entry.scheduleAnchor || !entry.anchorSignature || !(*entry.anchorSignature == current)) {
        entry.scheduleAnchor = now;
        entry.anchorSignature = current;
    }
}

std::optional<Date> Daemon::nextFire(const Entry& entry, Date after) const {
    if (!schedulable(entry)) {
        return std::nullopt;
    }
    const DaemonScheduleClock clock(deps_.now);
    return ScheduleEngine::nextFire(after, entry.def.triggers, entry.scheduleAnchor, clock);
}

void Daemon::recomputeNextDue(const std::string& label, Date now) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    Entry copy = it->second;
    anchor(copy, now);
    it->second.scheduleAnchor = copy.scheduleAnchor;
    it->second.anchorSignature = copy.anchorSignature;
    it->second.nextDue = nextFire(copy, now);
    it->second.catchUpDue = false;
}

void Daemon::fireDueSchedules() {
    const Date now = deps_.now();
    const std::vector<std::string> labels = jobLabels();
    for (const auto& label : labels) {
        auto it = jobs_.find(label);
        if (it == jobs_.end()) {
            continue;
        }
        Entry& entry = it->second;
        if (!schedulable(entry)) {
            if (entry.scheduleAnchor) {
                entry.scheduleAnchor.reset();
                entry.anchorSignature.reset();
            }
            continue;
        }
        if (!entry.nextDue) {
            recomputeNextDue(label, now);
            continue;
        }
        if (*entry.nextDue > now) {
            continue;
        }
        const Date due = *entry.nextDue;
        entry.scheduleAnchor = now;
        entry.dueForGovernor = monotonicNow() + (due - now);
        // Only the start the catch-up pass made due is a catch-up.
        entry.triggerHint = entry.catchUpDue ? "catchUp" : "schedule";
        entry.catchUpDue = false;
        entry.nextDue = nextFire(entry, now);
        if (entry.def.policy.runAs == RunAs::root) {
            requestStart(label, entry.triggerHint);  // root jobs start through the privileged helper only
            continue;
        }
        send(label, SupervisorEvent::startRequested());
    }
}

std::vector<std::string> Daemon::jobLabels() const {
    std::vector<std::string> labels;
    labels.reserve(jobs_.size());
    for (const auto& [label, entry] : jobs_) {
        labels.push_back(label);
    }
    return labels;
}

void Daemon::fireAtStart() {
    const std::vector<std::string> labels = jobLabels();
    for (const auto& label : labels) {
        auto it = jobs_.find(label);
        if (it == jobs_.end() || !eligible(it->second) || !it->second.def.triggers.runsAtLoad()) {
            continue;
        }
        if (restoredHeld_.contains(label)) {
            continue;  // the owner stopped it before the restart
        }
        if (it->second.def.policy.runAs == RunAs::root) {
            requestStart(label, "atStart");
            continue;
        }
        if (!it->second.sup.phase.is<SupervisorPhase::Idle>()) {
            continue;
        }
        it->second.triggerHint = "atStart";
        send(label, SupervisorEvent::startRequested());
    }
}

void Daemon::catchUp() {
    const Date now = deps_.now();
    const DaemonScheduleClock clock(deps_.now);
    for (auto& [label, entry] : jobs_) {
        if (!eligible(entry)) {
            continue;
        }
        Entry copy = entry;
        anchor(copy, now);
        copy.nextDue = nextFire(copy, now);
        if (schedulable(copy) && previousHeartbeat_) {
            const auto fire = ScheduleEngine::catchUpFire(previousHeartbeat_->at, copy.def.triggers,
                                                          std::nullopt, copy.def.policy, clock);
            if (fire) {
                copy.nextDue = now;
                copy.catchUpDue = true;
            }
        }
        entry.scheduleAnchor = copy.scheduleAnchor;
        entry.anchorSignature = copy.anchorSignature;
        entry.nextDue = copy.nextDue;
        entry.catchUpDue = copy.catchUpDue;
    }
}

}  // namespace marnow
