#include "MarnowPlatform/daemon/ScheduleTicker.hpp"

#include <unistd.h>

#include <asio/post.hpp>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/store/JobStore.hpp"
#include "MarnowPlatform/time/SystemClock.hpp"

namespace marnow {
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

// ---- The tick ----

void ScheduleTicker::tick() {
    Daemon& d = daemon_;
    if (d.stopped()) {
        return;
    }
    d.beatWatchdog();
    ++count_;
    d.children().reap();
    d.adoption().pollAdopted();
    d.dispatchGovernor();
    fireDueSchedules();
    clearHealthyRuns();
    pruneTrashProofs(false);
    retryLedgerKey();
    writeHeartbeat();
    arm(nextDelay());
}

void ScheduleTicker::arm(double delay) {
    cancelTimer(task_);
    task_ = daemon_.after(DaemonClock::truncatedMilliseconds(delay, 0), [](Daemon& d) { d.ticker().tick(); });
}

void ScheduleTicker::restart() {
    Daemon& d = daemon_;
    if (!d.ready() || d.stopped()) {
        return;
    }
    cancelTimer(task_);
    auto handle = std::make_shared<DaemonTimer>();
    task_ = handle;
    std::weak_ptr<Daemon> weak = d.weak_from_this();
    asio::post(d.io(), [weak, handle] {
        auto self = weak.lock();
        if (self && !handle->cancelled()) {
            self->ticker().tick();
        }
    });
}

double ScheduleTicker::nextDelay() const {
    std::vector<Date> due;
    for (const auto& [label, entry] : daemon_.jobs().entries()) {
        if (daemon_.jobs().eligible(entry) && entry.schedule.nextDue) {
            due.push_back(*entry.schedule.nextDue);
        }
    }
    return DaemonRules::nextTickDelay(daemon_.now(), due, daemon_.config().maxTickInterval);
}

void ScheduleTicker::pruneTrashProofs(bool force) {
    Daemon& d = daemon_;
    const Date now = d.now();
    if (!force && lastTrashProofPrune_ && now - *lastTrashProofPrune_ < 86400) {
        return;
    }
    if (pruning_) {
        return;
    }
    lastTrashProofPrune_ = now;
    pruning_ = true;
    const auto at =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(now.secondsSince1970())));
    // The store waits up to 10 s for ledger.lock: on the ledger pool.
    d.pools().offload(
        d.pools().ledger(),
        [supportDir = d.config().supportDir, signer = d.deps().ledgerSigner,
         retention = static_cast<double>(d.settings().trashRetentionDays) * 86400, at]() -> std::string {
            try {
                // The daemon's ledger signer, as for every ledger file it opens.
                const JobStore store(supportDir, retention, {}, {}, JobStoreSeams{nullptr, signer});
                return std::to_string(store.pruneExpiredTrashProofs(at));
            } catch (const std::exception& e) {
                return std::string("error: ") + e.what();
            }
        },
        [&d](const std::string& outcome) {
            d.ticker().pruning_ = false;
            if (outcome.rfind("error: ", 0) == 0) {
                d.log().error("trash.proofs.prune.failed", {{"error", outcome.substr(7)}});
            } else if (outcome != "0") {
                d.log().info("trash.proofs.pruned", {{"dropped", outcome}});
            }
        });
}

void ScheduleTicker::retryLedgerKey() {
    Daemon& d = daemon_;
    if (!d.jobs().verdicts().ledgerKeyUnreadable || !d.ready() || d.stopped()) {
        return;
    }
    const Date now = d.now();
    if (lastLedgerKeyRetry_ && now - *lastLedgerKeyRetry_ < d.config().ledgerKeyRetryInterval) {
        return;
    }
    lastLedgerKeyRetry_ = now;
    const auto signer = LedgerFile(d.config().supportDir, d.deps().ledgerSigner).signer();
    if (signer && signer->sign("").has_value()) {
        d.log().info("ledger.key.readable",
                     {{"held", std::to_string(d.jobs().verdicts().unsignedLedgerLabels.size())}});
        d.jobs().reload(false);
    }
}

void ScheduleTicker::readPreviousHeartbeat() {
    previousHeartbeat_ = daemon_.store().readHeartbeat();
}

void ScheduleTicker::writeHeartbeat() {
    Daemon& d = daemon_;
    try {
        d.store().writeHeartbeat(
            Heartbeat(d.now(), static_cast<std::int32_t>(::getpid()), d.bootID(), count_));
    } catch (const std::exception& e) {
        d.log().error("heartbeat.write.failed", {{"error", e.what()}});
    }
}

void ScheduleTicker::clearHealthyRuns() {
    Daemon& d = daemon_;
    const Date now = d.now();
    std::vector<std::string> cleared;
    for (auto& [label, entry] : d.jobs().entries()) {
        if (entry.sup.phase.is<SupervisorPhase::Running>() &&
            entry.book.clearAfterHealthyRun(now, entry.def.triggers, entry.sup.config.throttleSeconds)) {
            cleared.push_back(label);
        }
    }
    for (const auto& label : cleared) {
        d.saveState(label);
    }
}

// ---- Schedules ----

bool ScheduleTicker::schedulable(const JobEntry& entry) const {
    const auto& t = entry.def.triggers;
    return daemon_.jobs().eligible(entry) && ((t.interval && *t.interval >= 1) || !t.calendar.empty());
}

void ScheduleTicker::anchor(JobEntry& entry, Date now) const {
    if (!schedulable(entry)) {
        entry.schedule.dropAnchor();
        return;
    }
    const TimeSignature current(entry.def.triggers);
    if (!entry.schedule.anchor || !entry.schedule.anchorSignature ||
        !(*entry.schedule.anchorSignature == current)) {
        entry.schedule.anchor = now;
        entry.schedule.anchorSignature = current;
    }
}

std::optional<Date> ScheduleTicker::nextFire(const JobEntry& entry, Date after) const {
    if (!schedulable(entry)) {
        return std::nullopt;
    }
    const DaemonScheduleClock clock(daemon_.deps().now);
    return ScheduleEngine::nextFire(after, entry.def.triggers, entry.schedule.anchor, clock);
}

void ScheduleTicker::recomputeNextDue(const std::string& label, Date now) {
    JobEntry* entry = daemon_.jobs().find(label);
    if (entry == nullptr) {
        return;
    }
    JobEntry copy = *entry;
    anchor(copy, now);
    entry->schedule.anchor = copy.schedule.anchor;
    entry->schedule.anchorSignature = copy.schedule.anchorSignature;
    entry->schedule.nextDue = nextFire(copy, now);
    entry->schedule.catchUpDue = false;
}

void ScheduleTicker::fireDueSchedules() {
    Daemon& d = daemon_;
    const Date now = d.now();
    for (const auto& label : d.jobs().labels()) {
        JobEntry* entry = d.jobs().find(label);
        if (entry == nullptr) {
            continue;
        }
        if (!schedulable(*entry)) {
            if (entry->schedule.anchor) {
                entry->schedule.dropAnchor();
            }
            continue;
        }
        if (!entry->schedule.nextDue) {
            recomputeNextDue(label, now);
            continue;
        }
        if (*entry->schedule.nextDue > now) {
            continue;
        }
        const Date due = *entry->schedule.nextDue;
        entry->schedule.anchor = now;
        entry->schedule.dueForGovernor = d.monotonicNow() + (due - now);
        // Only the start the catch-up pass made due is a catch-up.
        entry->trigger = entry->schedule.catchUpDue ? RunTrigger::catchUp : RunTrigger::schedule;
        entry->schedule.catchUpDue = false;
        entry->schedule.nextDue = nextFire(*entry, now);
        if (entry->def.policy.runAs == RunAs::root) {
            d.rootJobs().requestStart(label, entry->trigger);  // root jobs start through the helper only
            continue;
        }
        d.send(label, SupervisorEvent::startRequested());
    }
}

void ScheduleTicker::fireAtStart() {
    Daemon& d = daemon_;
    for (const auto& label : d.jobs().labels()) {
        JobEntry* entry = d.jobs().find(label);
        // Keep-alive conditions alone start the job through their
        // observations, when one holds.
        if (entry == nullptr || !d.jobs().eligible(*entry) ||
            !Supervisor::startsAtLoad(entry->def.triggers)) {
            continue;
        }
        if (d.adoption().restoredHeld(label)) {
            continue;  // the owner stopped it before the restart
        }
        if (entry->def.policy.runAs == RunAs::root) {
            d.rootJobs().requestStart(label, RunTrigger::atStart);
            continue;
        }
        if (!entry->sup.phase.is<SupervisorPhase::Idle>()) {
            continue;
        }
        entry->trigger = RunTrigger::atStart;
        d.send(label, SupervisorEvent::startRequested());
    }
}

void ScheduleTicker::catchUp() {
    Daemon& d = daemon_;
    const Date now = d.now();
    const DaemonScheduleClock clock(d.deps().now);
    for (auto& [label, entry] : d.jobs().entries()) {
        if (!d.jobs().eligible(entry)) {
            continue;
        }
        JobEntry copy = entry;
        anchor(copy, now);
        copy.schedule.nextDue = nextFire(copy, now);
        if (schedulable(copy) && previousHeartbeat_) {
            const auto fire = ScheduleEngine::catchUpFire(previousHeartbeat_->at, copy.def.triggers,
                                                          std::nullopt, copy.def.policy, clock);
            if (fire) {
                copy.schedule.nextDue = now;
                copy.schedule.catchUpDue = true;
            }
        }
        entry.schedule.anchor = copy.schedule.anchor;
        entry.schedule.anchorSignature = copy.schedule.anchorSignature;
        entry.schedule.nextDue = copy.schedule.nextDue;
        entry.schedule.catchUpDue = copy.schedule.catchUpDue;
    }
}

}  // namespace marnow
