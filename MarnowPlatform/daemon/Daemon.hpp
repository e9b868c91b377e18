// Daemon: the per-user job-runner engine of marnowd, and the place that
// puts it together.
//
// The engine is an actor on one Asio io_context thread, the daemon's
// executor: the daemon and every owner below run there, one call at a time,
// and touch their state without locks. Work that may block runs on
// WorkPools and comes back to the executor; the suspension points of
// start-up, stop, the launches and the control verbs are C++20 coroutines.
// Timers count on the injected DaemonClock, so tests run on virtual time.
//
// The daemon itself owns the event queue into the jobs' supervisors. Every
// input that concerns one job becomes one SupervisorEvent through send():
// events run one at a time, first in first out, never nested, and send()
// returns once the queue is empty again. The transition's effects are carried
// out in order (the governor's admission, the launch, signals, timers, log
// lines) and what follows an event happens here too: the end of a run with
// its run record, and the job's saved state.
//
// Every other concern has an owner with a header of its own:
//   JobSet             the job entries, kept in step with the jobs folder and the ledger
//   LaunchPipeline     one coroutine per start: gates, TCP probe, Keychain, spawn
//   ScheduleTicker     the tick loop: schedules, catch-up, at-start, heartbeat
//   ChildReaper        the daemon's own children and the SIGCHLD source
//   Adoption           saved state and processes taken over after a restart
//   DeferredLedgerWork ledger changes that wait for ledger.lock
//   LaunchdGate        imported jobs held while launchd may run them too
//   DaemonWatchers     the jobs and launchd folders and the watched paths
//   NetworkWait        the wait for the network at start-up
//   PathChecks         questions about job paths, and the paths that do not answer
//   RootJobs           root jobs, run and stopped by the privileged helper
//   ControlVerbs       the control socket and the answers to its requests
//   JobSetAside        the owner's off switch for a job whose file is not the one that runs
//   HealthReport       health, the notice list and the Full Disk Access probe
//   ExternalPlists     launchd property lists: detection, absorption, owned labels
//   WorkPools          where blocking work runs
//
// Deferred work (timers, retries, pool results) holds the daemon weakly and
// does nothing once it is gone.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "MarnowPlatform/daemon/Adoption.hpp"
#include "MarnowPlatform/daemon/ChildReaper.hpp"
#include "MarnowPlatform/daemon/ControlVerbs.hpp"
#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "MarnowPlatform/daemon/DaemonConfig.hpp"
#include "MarnowPlatform/daemon/DaemonDependencies.hpp"
#include "MarnowPlatform/daemon/DaemonSettings.hpp"
#include "MarnowPlatform/daemon/DaemonWatchers.hpp"
#include "MarnowPlatform/daemon/DeferredLedgerWork.hpp"
#include "MarnowPlatform/daemon/ExternalPlists.hpp"
#include "MarnowPlatform/daemon/HealthReport.hpp"
#include "MarnowPlatform/daemon/JobSet.hpp"
#include "MarnowPlatform/daemon/JobSetAside.hpp"
#include "MarnowPlatform/daemon/LaunchPipeline.hpp"
#include "MarnowPlatform/daemon/LaunchdGate.hpp"
#include "MarnowPlatform/daemon/NetworkWait.hpp"
#include "MarnowPlatform/daemon/PathChecks.hpp"
#include "MarnowPlatform/daemon/RootJobs.hpp"
#include "MarnowPlatform/daemon/ScheduleTicker.hpp"
#include "MarnowPlatform/daemon/WorkPools.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "MarnowPlatform/state/StateStore.hpp"
#include "MarnowPlatform/watchdog/Watchdog.hpp"
#include "core/SupportLayout.hpp"
#include "core/scheduling/Governor.hpp"
#include "core/state/RunRecord.hpp"
#include "core/supervisor/Supervisor.hpp"

namespace marnow {

class Daemon final : public std::enable_shared_from_this<Daemon> {
  public:
    static std::shared_ptr<Daemon> create(
        asio::io_context& io, DaemonConfig config, DaemonDependencies deps,
        std::shared_ptr<DaemonClock> clock = std::make_shared<SystemDaemonClock>());
    ~Daemon();

    // ---- Start-up and stop ----
    asio::awaitable<void> start();
    // Stops the tick loop, the watchdog, the control server, the watchers and
    // the child sources, saves every job's state and flushes deferred ledger
    // work; running jobs are left for the next daemon unless
    // `terminateChildren`, which kills their process groups.
    asio::awaitable<void> stop(bool terminateChildren);

    // ---- Events and what follows them ----
    void send(const std::string& label, SupervisorEvent event);
    // Saves the job's runtime state (and its ledger markers).
    void saveState(const std::string& label);
    void appendRun(const RunRecord& record);
    // Admits what the governor can admit now.
    void dispatchGovernor();
    // Runs `fire` after `delay` on the daemon's clock, while the daemon lives.
    DaemonTimerHandle after(DaemonClock::Duration delay, std::function<void(Daemon&)> fire);
    // Records progress with the watchdog (every tick, and between the steps
    // of start-up).
    void beatWatchdog();

    // ---- Services and facts every owner reads ----
    asio::io_context& io() noexcept { return io_; }
    const DaemonConfig& config() const noexcept { return config_; }
    const DaemonDependencies& deps() const noexcept { return deps_; }
    DaemonClock& clock() noexcept { return *clock_; }
    const std::shared_ptr<DaemonClock>& sharedClock() const noexcept { return clock_; }
    const SupportLayout& layout() const noexcept { return layout_; }
    LocalStateFileSystem& files() noexcept { return *fs_; }
    const StateStore& store() const noexcept { return store_; }
    const TesselLog& log() const noexcept { return log_; }
    Date now() const { return deps_.now(); }
    // The wall clock at start plus the raw uptime since: a wall-clock step
    // does not move it.
    Date monotonicNow() const;
    Date startedAt() const noexcept { return startedAt_; }
    const std::string& bootID() const noexcept { return bootID_; }
    bool ready() const noexcept { return ready_; }
    bool stopped() const noexcept { return stopped_; }
    Governor& governor() noexcept { return governor_; }
    const Governor& governor() const noexcept { return governor_; }
    const DaemonSettings& settings() const noexcept { return settings_; }
    // Reads settings.json again (DaemonSettings); false when it was refused.
    bool loadSettings();

    // ---- The owners ----
    JobSet& jobs() noexcept { return jobs_; }
    const JobSet& jobs() const noexcept { return jobs_; }
    LaunchPipeline& launches() noexcept { return launches_; }
    ScheduleTicker& ticker() noexcept { return ticker_; }
    ChildReaper& children() noexcept { return children_; }
    Adoption& adoption() noexcept { return adoption_; }
    DeferredLedgerWork& ledgerWork() noexcept { return ledgerWork_; }
    LaunchdGate& launchd() noexcept { return launchd_; }
    DaemonWatchers& watchers() noexcept { return watchers_; }
    NetworkWait& network() noexcept { return network_; }
    RootJobs& rootJobs() noexcept { return rootJobs_; }
    ControlVerbs& verbs() noexcept { return verbs_; }
    JobSetAside& setAside() noexcept { return setAside_; }
    HealthReport& health() noexcept { return health_; }
    ExternalPlists& externalPlists() noexcept { return *plists_; }
    const ExternalPlists& externalPlists() const noexcept { return *plists_; }
    WorkPools& pools() noexcept { return pools_; }
    PathChecks& pathChecks() noexcept { return pathChecks_; }
    const PathChecks& pathChecks() const noexcept { return pathChecks_; }

  private:
    Daemon(asio::io_context& io, DaemonConfig config, DaemonDependencies deps,
           std::shared_ptr<DaemonClock> clock);
    void transition(const std::string& label, const SupervisorEvent& event);
    void afterTransition(const std::string& label, const SupervisorEvent& event,
                         const std::vector<SupervisorEffect>& effects);
    void logTransition(const std::string& label, const SupervisorLogRecord& record);
    void admitStart(const std::string& label, StartReason reason);
    void armTimer(const std::string& label, SupervisorTimer timer, double after);
    // A run ended (or never began: spawnErrno): records it and starts again
    // when a restart waits.
    void runEnded(const std::string& label, std::optional<std::int32_t> pid, ExitKind kind,
                  std::optional<std::int32_t> spawnErrno);
    void dropWatchdog();

    asio::io_context& io_;
    const DaemonConfig config_;
    const DaemonDependencies deps_;
    std::shared_ptr<DaemonClock> clock_;
    const SupportLayout layout_;
    std::shared_ptr<LocalStateFileSystem> fs_;
    StateStore store_;
    TesselLog log_;
    Governor governor_;
    DaemonSettings settings_;
    std::string bootID_;
    Date startedAt_;
    Date monotonicBaseWall_;
    std::uint64_t monotonicBaseUptime_ = 0;
    std::deque<std::pair<std::string, SupervisorEvent>> queue_;
    bool draining_ = false;
    bool ready_ = false;
    bool stopped_ = false;
    std::unique_ptr<Watchdog> watchdog_;

    WorkPools pools_;
    PathChecks pathChecks_;
    JobSet jobs_;
    LaunchPipeline launches_;
    ScheduleTicker ticker_;
    ChildReaper children_;
    Adoption adoption_;
    DeferredLedgerWork ledgerWork_;
    LaunchdGate launchd_;
    NetworkWait network_;
    RootJobs rootJobs_;
    ControlVerbs verbs_;
    JobSetAside setAside_;
    HealthReport health_;
    std::unique_ptr<ExternalPlists> plists_;
    // Last: its watchers are stopped before anything they report to goes.
    DaemonWatchers watchers_;
};

}  // namespace marnow
