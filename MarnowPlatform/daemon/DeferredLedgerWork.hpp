// DeferredLedgerWork: the ledger changes the daemon makes on its own (a
// removed job's entry, a job's markers) when ledger.lock is held by another
// writer. They wait in memory and in the support folder's ledger.pending, and
// are applied by a retry (every 0.25 s while the lock is busy; when the
// ledger refuses the change, doubling up to 30 s, with one log line per
// distinct error), by the next start-up or by the last flush at stop (which
// waits up to 2 s for the lock, on a pool of its own; what still fails stays
// on disk for the next daemon).
//
// While a file of deferred changes could be neither applied nor reconciled
// (reconcileRequired()), later writes go to ledger.pending.next (or .next2
// when .next exists but cannot be read), never over the unapplied file, the
// job scan approves no job file at all, and the retry backs off from 0.25 s
// to at most 5 s.
//
// File form, all three files: {"markers":{"<label>":{"forcedEnable":b,
// "stoppedByOwner":b}},"removals":["<label>",...]}: compact, sorted keys,
// slashes plain, no final newline. A file is readable only when it is a
// regular file (not a link) under 1 MiB whose bytes decode to exactly that
// shape; anything else is set aside as <file>.corrupt-<seconds> after the
// ledger has been reconciled with the job files.
//
// On the daemon's executor only.
#pragma once

#include <asio/awaitable.hpp>

#include <map>
#include <set>
#include <string>

#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "core/ledger/HashLedger.hpp"

namespace marnow {

class Daemon;

class DeferredLedgerWork {
  public:
    explicit DeferredLedgerWork(Daemon& daemon) : daemon_(daemon) {}

    // Drops the label's ledger entry and markers; waits here while the lock
    // is held elsewhere.
    void removeLabel(const std::string& label);
    // Records `markers` for the label unless the ledger holds them already;
    // waits here while the lock is held elsewhere.
    void recordMarkers(const std::string& label, Markers markers);

    // Applies the deferred files of an earlier run (or of this one after a
    // failed reconcile), waiting up to `wait` seconds for the lock.
    void apply(double wait);
    // Writes what waits in memory to its file; false when it could not.
    bool persist();
    void scheduleRetry();
    // The last attempt at stop.
    asio::awaitable<void> flush();
    // The retry timer's work.
    void retry();
    void stop() { cancelTimer(retryTask_); }

    const std::set<std::string>& removals() const noexcept { return removals_; }
    const std::map<std::string, Markers>& markers() const noexcept { return markers_; }
    bool reconcileRequired() const noexcept { return reconcileRequired_; }

  private:
    void foldFollowUpFiles();
    // A marker the ledger refused: logged once per distinct error; the retry
    // backs off.
    void markerFailed(const std::string& label, const std::string& error);
    void reconcileUnreadable(const std::string& path, double wait);
    void raiseCorruptNotice(const std::string& text);

    Daemon& daemon_;
    std::map<std::string, Markers> markers_;
    std::set<std::string> removals_;
    bool reconcileRequired_ = false;
    DaemonTimerHandle retryTask_;
    double reconcileRetryDelay_ = 0.25;
    static constexpr double kFirstRetryDelay = 0.25;
    static constexpr double kMaxRetryDelay = 30;
    double retryDelay_ = kFirstRetryDelay;
    bool failedThisRound_ = false;
    // The error last logged for a marker; empty after a marker was written.
    std::string lastFailure_;
};

}  // namespace marnow
