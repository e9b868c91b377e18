// LaunchdGate: a job imported from a launchd property list keeps its label,
// and until its migration has passed "shadow" launchd may still have that
// label loaded; running the imported copy too would run the program twice.
// Such a job is held at its gate (JobGate) while launchd has the label, or
// while launchd cannot be read (then a retry asks again, first after
// gateRetryInterval, doubling up to gateRetryCap).
//
// The launchd queries block: they run on the probe pool, and every decision
// on their answer is taken back on the executor, on a fresh look at the job.
// A held job raises one notice ("heldNativeLoaded", "heldLaunchdUnobserved")
// until its gate changes.
//
// On the daemon's executor only.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "MarnowPlatform/daemon/JobEntry.hpp"
#include "core/daemon/OwnedLabelState.hpp"
#include "core/ipc/IPCErrorCode.hpp"

namespace marnow {

class Daemon;

// The migration state of every label, as migration-ledger.json gave it when
// read once for one decision (or one owned-labels write): a label's first
// record counts, and a label without one is at imported.
struct MigrationSnapshot {
    std::map<std::string, OwnedLabelState> states;
    OwnedLabelState stateOf(const std::string& label) const;
};

class LaunchdGate {
  public:
    explicit LaunchdGate(Daemon& daemon) : daemon_(daemon) {}

    MigrationSnapshot migrationSnapshot() const;
    // Whether the job was imported and its migration is at imported or shadow.
    bool needsCheck(const JobEntry& entry, const MigrationSnapshot& snapshot) const;
    // Whether launchd has the label of an imported job loaded: the refusal to
    // enable it, or nothing when it may run.
    asio::awaitable<std::optional<IPCError>> check(const std::string& label, MigrationSnapshot snapshot);
    // Runs check() for a job held at "checking" and applies its answer.
    void startCheck(const std::string& label, MigrationSnapshot snapshot);
    // Holds the job at `gate`, raises the held notice once, saves its state.
    void hold(const std::string& label, JobGate gate, const std::string& message);
    // Once at start-up: holds enabled imported idle jobs that launchd also has.
    asio::awaitable<void> guardAtStart();
    // Whether the job is enabled, not being removed and held because launchd
    // could not be read; the retry asks again after every wait.
    bool awaitingLaunchd(const std::string& label) const;
    // Enabled jobs held because launchd could not be read, ascending.
    std::vector<std::string> labelsAwaitingLaunchd() const;
    // Applies a check's answer while the job still waits at "checking".
    void apply(const std::string& label, const std::optional<IPCError>& result);
    // Asks launchd again for the jobs awaiting it (the retry timer's work).
    asio::awaitable<void> retry();
    void stop() { cancelTimer(retryTask_); }
    double retryDelay() const noexcept { return retryDelay_; }

  private:
    void scheduleRetry();

    Daemon& daemon_;
    DaemonTimerHandle retryTask_;
    double retryDelay_ = 0;
};

}  // namespace marnow
