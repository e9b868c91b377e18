// LaunchPipeline: how a job the supervisor wants spawned gets its process.
// Each start is one coroutine on the executor (begin()), in five steps:
//
//   1. Gates: the quit sentinel (its presence skips the start) and the
//      required paths (a missing one skips it and arms a readiness retry,
//      doubling from readinessRetryInterval up to readinessRetryCap), asked
//      through PathChecks on the gates pool. A path that does not answer
//      skips the start like a missing one ("waiting for required path:
//      <path> does not answer").
//   2. The TCP probe of the required hosts, on the network pool; an
//      unreachable host skips the start like a missing path.
// A gate's answer is taken only for the definition it was asked for: when
// the job's definition was replaced while the check waited, the answer is
// dropped and the gates are asked again for the current one.
//   3. Keychain references in the environment are read on the Keychain pool,
//      raced against keychainTimeout counted from when the read began (and
//      against max(6 × timeout, 30 s) for a read that cannot begin). While a
//      job's earlier read is still blocked, its starts are skipped.
//   4. The launch check, in one hop through the volume calls
//      (VolumeCalls.hpp): the launch-permission check (the program, what it
//      hands over to and loads, the folders above them), the working folder
//      and the logs' folders. A path that does not answer skips the start at
//      once like a missing required path ("cannot launch: <path> does not
//      answer", with the readiness retry); an unsafe path, a working folder
//      that cannot be used, skip it with their reasons.
//   5. The spawn on the launch pool, its calls on the job's paths through the
//      volume calls too, raced against launchDeadline: past it the launch
//      counts as stalled, its thread is let go, the start is skipped, a later
//      start of the job (of this job only) is refused until the launch
//      returns, and whatever it then returns is killed as an orphan. What the
//      launcher refuses before the spawn (a log that is not a regular file, a
//      program that cannot be run) skips the start with its reason.
//
// A skipped start logs "spawn.skipped", counts in the job's bookkeeping,
// writes a run record at most once per reason per skipRecordInterval, and
// sends startSkipped. After every step the job must still be starting.
//
// A launch is cancelled through Asio's cancellation slot when its entry goes
// (forget()) or the daemon stops (stop()): it ends at its next step without
// acting. A spawn already under way finishes alone; what it started is
// killed, or left for the next daemon to adopt when the daemon stopped.
//
// On the daemon's executor only.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "MarnowPlatform/launch/SpawnLauncher.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "core/time/Date.hpp"

namespace marnow {

class Daemon;

// What the launch pool gives back: the process, or why there is none.
using LaunchOutcome = std::variant<LaunchedProcess, std::exception_ptr>;

class LaunchPipeline {
  public:
    // A spawn handed to the launch pool whose result has not come back.
    struct InFlight {
        std::string label;
        Date since;
        bool stalled = false;
    };

    explicit LaunchPipeline(Daemon& daemon) : daemon_(daemon) {}

    // The supervisor asked for a spawn of the job.
    void begin(const std::string& label);
    // The job's entry goes: its launch is cancelled, its readiness retry dropped.
    void forget(const std::string& label);
    // The daemon stops: every launch is cancelled and no deadline runs on.
    void stop();

    // Oldest first.
    std::vector<InFlight> inFlight() const;

  private:
    // What the launch pipeline keeps per job between starts.
    struct JobLaunch {
        std::int64_t readinessMisses = 0;
        DaemonTimerHandle readinessRetry;
        bool keychainBusy = false;
        std::shared_ptr<asio::cancellation_signal> cancel;
    };
    struct Spawn {
        Date since;
        bool stalled = false;
        // The launch waiting for the result is still the job's.
        bool attached = true;
        std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
    };

    asio::awaitable<void> run(std::string label);
    asio::awaitable<bool> passGates(const std::string& label);
    asio::awaitable<bool> passTCP(const std::string& label);
    // The environment's secrets, or nothing when the start was skipped.
    asio::awaitable<std::optional<std::map<std::string, std::string>>> resolveSecrets(
        const std::string& label);
    asio::awaitable<void> spawn(const std::string& label, std::map<std::string, std::string> secrets);
    void deadlinePassed(const std::string& label);
    void spawnResult(const std::string& label, const std::string& program, const LaunchOutcome& result);
    // The result of a launch that gave up waiting for it.
    void lateResult(const std::string& label, const LaunchOutcome& result);
    // A process no launch wants: left for adoption after a stop (unless its
    // launch stalled), else killed.
    void unclaimed(const std::string& label, const LaunchOutcome& result, bool stalled);
    void killOrphan(std::int32_t pid, const std::string& label);
    void readinessMissed(const std::string& label, const std::string& reason, LogFields fields);
    void retryReadiness(const std::string& label);
    void skip(const std::string& label, const std::string& reason, bool record, LogFields fields = {});
    // True while the job exists and waits in "starting".
    bool starting(const std::string& label) const;

    Daemon& daemon_;
    std::map<std::string, JobLaunch> jobs_;
    std::map<std::string, Spawn> spawns_;
};

}  // namespace marnow
