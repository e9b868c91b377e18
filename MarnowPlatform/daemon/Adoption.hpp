// Adoption: what a daemon takes over from the one before it.
//
// restoreAndAdopt(), once after the first scan, brings back every job's
// saved runtime state (the bookkeeping, the owner's stop, a force-enable the
// ledger confirms) and adopts the job processes that outlived the previous
// daemon, from their saved state or from the spawn record the exec shim
// wrote. A process whose job has no entry yet waits as a pending adoption
// and is taken over when the job gets one, if its start time still matches
// (resumeDeferred()). A run whose end went unobserved is recorded as "lost".
//
// Adopted processes are not our children: their ends come from the exit
// watcher (a pidfd each; the status of a non-child cannot be read, so it is
// "unknown"), or, where it cannot watch, from polling the process table on
// every tick (pollAdopted()).
//
// Never throws. On the daemon's executor only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "MarnowPlatform/linux/PidfdExitWatcher.hpp"
#include "core/state/JobRuntimeState.hpp"
#include "core/state/ProcessStartTime.hpp"
#include "core/time/Date.hpp"

namespace marnow {

class Daemon;

class Adoption {
  public:
    // A surviving process of a job that has no entry yet; source "state" or
    // "sidecar".
    struct Pending {
        std::int32_t pid = 0;
        ProcessStartTime start;
        std::string source;
    };

    explicit Adoption(Daemon& daemon) : daemon_(daemon) {}

    void installExitWatcher();
    void stop();
    void restoreAndAdopt();
    void resumeDeferred(const std::string& label);
    // The tick's safety net for adopted processes the watcher cannot see.
    void pollAdopted();
    // The run of `pid` ended (a reaped own child, or an exit seen elsewhere).
    void forget(std::int32_t pid) { adopted_.erase(pid); }
    // The owner had stopped the job before the restart: it does not run at load.
    bool restoredHeld(const std::string& label) const { return restoredHeld_.contains(label); }

    const std::map<std::string, Pending>& pending() const noexcept { return pending_; }
    const std::map<std::int32_t, std::string>& adopted() const noexcept { return adopted_; }
    const std::map<std::int32_t, ProcessStartTime>& polled() const noexcept { return polled_; }

  private:
    void adoptProcess(const std::string& label, std::int32_t pid, ProcessStartTime start,
                      const std::string& source);
    void recordLostRun(const std::string& label, const JobRuntimeState* saved, Date now);
    void watchedChildExited(std::int32_t pid, ExitKind kind);

    Daemon& daemon_;
    std::map<std::string, Pending> pending_;
    std::set<std::string> restoredHeld_;
    std::map<std::int32_t, std::string> adopted_;
    std::map<std::int32_t, ProcessStartTime> polled_;
    std::unique_ptr<ProcessExitWatcher> exitWatcher_;
};

}  // namespace marnow
