// ScheduleTicker: the daemon's tick loop and the jobs' schedules.
//
// A tick beats the watchdog, reaps own children, polls adopted ones the
// exit watcher cannot see, lets the governor dispatch, fires the schedules
// that came due, clears the failure count of runs that have lasted long
// enough, prunes expired trash proofs (daily), retries an unreadable ledger
// key (every ledgerKeyRetryInterval) and writes the heartbeat. The next tick
// comes when the earliest eligible job is due, after at most maxTickInterval
// (10 s) and at least 0.05 s; restart() ticks at once, after a change that
// may move a due time.
//
// A scheduled job's interval counts from its anchor (taken when the job
// becomes schedulable or its triggers change); calendar entries are matched
// in the system's time zone. At start, jobs that run at load start
// ("atStart") and a run missed while the daemon was down is made up once
// ("catchUp") when the job's policy coalesces.
//
// On the daemon's executor only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "MarnowPlatform/daemon/JobEntry.hpp"
#include "core/state/Heartbeat.hpp"

namespace marnow {

class Daemon;

class ScheduleTicker {
  public:
    explicit ScheduleTicker(Daemon& daemon) : daemon_(daemon) {}

    // One tick, and the next one armed.
    void tick();
    void restart();
    void stop() { cancelTimer(task_); }

    void readPreviousHeartbeat();
    void fireAtStart();
    void catchUp();
    void recomputeNextDue(const std::string& label, Date now);
    // Prunes expired trash proofs on the ledger pool (the store waits for
    // ledger.lock); without `force` at most once a day, never twice at once.
    void pruneTrashProofs(bool force);

    std::int64_t count() const noexcept { return count_; }

  private:
    bool schedulable(const JobEntry& entry) const;
    void anchor(JobEntry& entry, Date now) const;
    std::optional<Date> nextFire(const JobEntry& entry, Date after) const;
    void fireDueSchedules();
    void clearHealthyRuns();
    void writeHeartbeat();
    void retryLedgerKey();
    double nextDelay() const;
    void arm(double delay);

    Daemon& daemon_;
    DaemonTimerHandle task_;
    std::int64_t count_ = 0;
    std::optional<Heartbeat> previousHeartbeat_;
    std::optional<Date> lastLedgerKeyRetry_;
    std::optional<Date> lastTrashProofPrune_;
    bool pruning_ = false;
};

}  // namespace marnow
