// Daemon: the per-user job-runner engine of marnowd.
//
// One object owns every piece of the daemon's mutable state: the job set,
// the event queue into each job's supervisor, children, timers, notices and
// ledger verdicts. All of it lives on one Asio io_context thread (the
// daemon's executor); every member function below runs there, one at a
// time, and touches the state without locks. Work that may block runs on
// bounded pools and posts its result back to the executor: Keychain reads
// (at most config.keychainMaxConcurrent at once), spawns (at most
// config.launchMaxConcurrent) and the network, TCP and launchd probes. The
// suspension points of start-up, stop and the control verbs are C++20
// coroutines (asio::awaitable). Timers count on the continuous clock of the
// injected DaemonClock, so tests run on virtual time.
//
// Deferred work (timers, retries, launch results, polls) holds the daemon
// weakly and does nothing once `stopped` is set. The control server calls
// handle() from its connection threads; handle() only hands the request to
// the executor.
//
// Every input that concerns one job becomes one SupervisorEvent through
// send(): events are processed one at a time, first in first out, never
// nested, and send() returns once the queue is empty again.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MarnowPlatform/control/ControlHandler.hpp"
#include "MarnowPlatform/control/ControlServer.hpp"
#include "MarnowPlatform/daemon/ChildSignalSource.hpp"
#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "MarnowPlatform/daemon/DaemonConfig.hpp"
#include "MarnowPlatform/daemon/DaemonDependencies.hpp"
#include "MarnowPlatform/daemon/DaemonNotices.hpp"
#include "MarnowPlatform/daemon/DaemonSettings.hpp"
#include "MarnowPlatform/daemon/DaemonWatch.hpp"
#include "MarnowPlatform/daemon/ExternalPlists.hpp"
#include "MarnowPlatform/daemon/JobScan.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "MarnowPlatform/state/StateStore.hpp"
#include "MarnowPlatform/util/UUID.hpp"
#include "MarnowPlatform/watchdog/Watchdog.hpp"
#include "core/crypto/SHA256.hpp"
#include "core/daemon/DaemonRules.hpp"
#include "core/daemon/FullDiskAccessStatus.hpp"
#include "core/daemon/JobRow.hpp"
#include "core/ipc/IPCRequest.hpp"
#include "core/ipc/IPCResponse.hpp"
#include "core/keychain/LedgerKeyPinState.hpp"
#include "core/scheduling/Governor.hpp"
#include "core/scheduling/ScheduleEngine.hpp"
#include "core/state/Heartbeat.hpp"
#include "core/state/JobRuntimeState.hpp"
#include "core/state/RecordedExit.hpp"
#include "core/state/RunRecord.hpp"
#include "core/supervisor/Supervisor.hpp"

namespace marnow {

// Why the daemon refused to rewrite a job file.
class DaemonLedgerError : public std::exception {
  public:
    enum class Kind { unusable, busy, foreign };
    static DaemonLedgerError unusable(std::string text) {
        return DaemonLedgerError(Kind::unusable, std::move(text));
    }
    static DaemonLedgerError busy() { return DaemonLedgerError(Kind::busy, "busy"); }
    static DaemonLedgerError foreign() { return DaemonLedgerError(Kind::foreign, "foreign"); }
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    DaemonLedgerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

class Daemon final : public ControlHandler, public std::enable_shared_from_this<Daemon> {
  public:
    struct RunInProgress {
        std::string trigger;
        Date startedAt;
        std::int32_t pid = 0;
        std::int64_t queuedMs = 0;
        std::optional<ProcessStartTime> startTimeRecord;
    };

    struct Entry {
        JobDefinition def;
        // The digest of the file bytes `def` came from, to tell an unchanged
        // file on the next scan without keeping its bytes.
        std::optional<SHA256::Digest> fileDigest;
        SupervisorState sup;
        std::vector<std::string> invalidReasons;
        std::optional<RecordedExit> lastExit;
        std::int64_t consecutiveFailures = 0;
        std::optional<Date> lastStart;
        std::optional<Date> nextDue;
        std::optional<Date> scheduleAnchor;
        std::optional<TimeSignature> anchorSignature;
        std::optional<Date> dueForGovernor;
        std::string triggerHint = "manual";
        // nextDue is the start the catch-up pass made due (its trigger is
        // "catchUp"); cleared when it fires or the due time is recomputed.
        bool catchUpDue = false;
        std::int64_t queuedMs = 0;
        std::optional<RunInProgress> run;
        DaemonTimerHandle throttleTimer;
        DaemonTimerHandle exitTimer;
        bool restartAfterStop = false;
        bool removing = false;
        std::optional<std::string> lastSkip;
        std::optional<std::string> gate;
        bool stoppedByOwner = false;
        bool forcedEnable = false;
        std::int64_t skipCount = 0;
        DaemonRules::SkipRecordState skipRecord;
        bool gatePassed = false;
        std::optional<std::string> launchToken;
        std::optional<std::string> tcpProbeToken;
        bool keychainBusy = false;
        std::int64_t readinessMisses = 0;
        DaemonTimerHandle readinessTask;

        Entry(JobDefinition def, std::optional<SHA256::Digest> fileDigest);
    };

    struct LaunchInFlight {
        std::string label;
        Date since;
        bool stalled = false;
        std::shared_ptr<std::atomic<bool>> abandoned;
        DaemonTimerHandle deadline;
    };

    struct MigrationSnapshot {
        std::map<std::string, OwnedLabelState> states;
        std::function<OwnedLabelState(const std::string&)> fallback;
        OwnedLabelState stateOf(const std::string& label) const;
    };

    static std::shared_ptr<Daemon> create(
        asio::io_context& io, DaemonConfig config, DaemonDependencies deps,
        std::shared_ptr<DaemonClock> clock = std::make_shared<SystemDaemonClock>());
    ~Daemon() override;

    // ---- Start-up and stop ----
    asio::awaitable<void> start();
    asio::awaitable<void> stop(bool terminateChildren);

    // ---- Control ----
    // From any thread: answers on the executor.
    void handle(IPCRequest request, ControlReply reply) override;
    // On the executor.
    asio::awaitable<IPCResponse> answer(IPCRequest request);
    ControlServerConfig controlServerConfig() const;

    // ---- Events ----
    void send(const std::string& label, SupervisorEvent event);
    Date monotonicNow() const;

    // ---- Job set ----
    void reloadJobs(bool initial);
    void removeJob(const std::string& label);
    void applyDefinitionChange(const std::string& label, bool wasActive);
    void activateEntry(const std::string& label);
    void deliverInitialObservations(const std::string& label);
    void announceEnabledState(const std::string& label);
    void releaseGate(const std::string& label);
    void checkStateFolders() const;
    bool loadSettings();
    MigrationSnapshot migrationSnapshot() const;
    // Rewrites the approved job file with `def` after recording the new hash
    // in the ledger, when `def` differs from it in nothing but `enabled`;
    // returns the bytes written. With ledger.lock held by another writer:
    // busy. A missing, unreadable or unapproved file, or a definition that
    // differs in more than `enabled`: foreign, nothing written. An unusable
    // ledger: unusable. A failed write sets the ledger entry back and throws
    // the write error.
    std::string writeJobFile(const JobDefinition& def);
    void writeAbsorbedNotices(AbsorbedNotice notice) { notices_.append(std::move(notice)); }
    std::vector<AbsorbedNotice> readAbsorbedNotices() const { return notices_.read(); }

    // ---- External property lists (ExternalPlists, DaemonPlists.cpp) ----
    void scanExternalPlistBaseline() { plists_->scanBaseline(); }
    void detectExternalPlists() { plists_->detect(); }
    void writeOwnedLabels() { plists_->writeOwnedLabels(); }
    // One batch of changed file names of a launchd folder; asynchronous.
    asio::awaitable<void> absorbPlist(ExternalPlists::Folder folder, std::vector<std::string> names,
                                      ExternalPlists::LoadedLabels loaded);
    // A new job file made from a property list, written under ledger.lock
    // (one attempt: busy when another writer holds it) with no ledger
    // record, so it waits for the owner's approval. Throws DaemonLedgerError
    // (busy, unusable) or JobStoreError.
    void writeNewJobFile(const JobDefinition& def);
    const ExternalPlists& externalPlists() const noexcept { return *plists_; }

    // ---- Schedules and the tick loop ----
    void runTickPass();
    void restartTickLoop();
    bool isRunnable(const JobDefinition& def) const;
    void recomputeNextDue(const std::string& label, Date now);
    void fireDueSchedules();
    void fireAtStart();
    // The labels of every entry as they are now: a copy, for loops whose work
    // may add or remove entries.
    std::vector<std::string> jobLabels() const;
    // Stops the watchdog and lets it go (a start that ends early).
    void dropWatchdog();
    void catchUp();
    void reapChildren();

    // ---- Read-only views for tests and the control verbs ----
    const std::map<std::string, Entry>& jobs() const noexcept { return jobs_; }
    const std::map<std::string, std::vector<std::string>>& invalidFiles() const noexcept {
        return invalidFiles_;
    }
    const LedgerVerdicts& ledgerVerdicts() const noexcept { return verdicts_; }
    const std::vector<AbsorbedNotice>& notices() const noexcept { return notices_.list(); }
    const Governor& governor() const noexcept { return governor_; }
    const DaemonSettings& settings() const noexcept { return settings_; }
    bool ready() const noexcept { return ready_; }
    bool stopped() const noexcept { return stopped_; }
    std::int64_t tickCount() const noexcept { return tickCount_; }
    const std::string& bootID() const noexcept { return bootID_; }
    const StateStore& store() const noexcept { return store_; }
    // Work handed to a pool whose result has not come back yet.
    int pendingOffloads() const noexcept { return offloaded_.load(); }
    JobRowView rowView(const Entry& entry) const;

    // ---- Restart, deferred ledger changes, root jobs, Full Disk Access, health ----
    // A surviving process of a job that has no entry yet; source "state" or
    // "sidecar".
    struct PendingAdoption {
        std::int32_t pid = 0;
        ProcessStartTime start;
        std::string source;
    };
    struct FullDiskAccessCache {
        FullDiskAccessStatus status = FullDiskAccessStatus::unknown;
        Date at;
    };

    // Restores saved runtime state after the first reload and adopts the
    // processes that outlived the previous daemon (from saved state or from
    // spawn records). Never throws.
    void restoreAndAdopt();
    void adoptChild(const std::string& label, std::int32_t pid, ProcessStartTime start,
                    const std::string& source);
    // A job that got an entry after start-up takes over its surviving process
    // when its start time still matches.
    void resumeDeferredAdoption(const std::string& label);
    void installExitWatcher();
    void watchedChildExited(std::int32_t pid, ExitKind kind);
    void pollAdoptedChildren();

    // Deferred ledger removals and marker changes (ledger.pending*).
    bool persistPendingLedgerWork();
    void scheduleLedgerRetry();
    void applyPendingLedgerWork(double wait);
    // The last attempt at stop: waits up to 2 s for ledger.lock off the
    // executor; what fails stays on disk for the next daemon.
    asio::awaitable<void> flushPendingLedgerWork();

    // Root jobs through the privileged helper.
    void requestStart(const std::string& label, const std::string& trigger);
    void stopRootJob(const std::string& label);

    void refreshFullDiskAccess(Date now);

    JSONValue healthResult();
    std::vector<std::string> healthAlerts() const;
    LedgerKeyPinState ledgerKeyPinState() const;
    JSONValue absorbedResult() const;

    const std::map<std::string, PendingAdoption>& pendingAdoptions() const noexcept {
        return pendingAdoptions_;
    }
    const std::map<std::int32_t, std::string>& adoptedChildren() const noexcept { return adoptedChildren_; }
    const std::map<std::int32_t, ProcessStartTime>& polledChildren() const noexcept {
        return polledChildren_;
    }
    const std::set<std::string>& pendingLedgerRemovals() const noexcept { return pendingLedgerRemovals_; }
    const std::map<std::string, Markers>& pendingMarkers() const noexcept { return pendingMarkers_; }
    bool ledgerReconcileRequired() const noexcept { return ledgerReconcileRequired_; }
    const std::optional<FullDiskAccessCache>& fullDiskAccessCache() const noexcept { return fdaCache_; }
    // ---- launchd conflicts, watchers and the job verbs ----
    // Whether launchd has the label of an imported job (migration at imported
    // or shadow) loaded: the refusal to enable it, or nothing when it may run.
    asio::awaitable<std::optional<IPCError>> launchdCheckTask(const std::string& label,
                                                              MigrationSnapshot snapshot);
    // Applies a check's answer while the job still waits at "checking".
    void applyLaunchdCheck(const std::string& label, const std::optional<IPCError>& result);
    // Holds the job at its launchd gate (code nativeLoaded or
    // launchdUnobserved), raises the held notice once, saves its state.
    void holdJob(const std::string& label, IPCErrorCode code, const std::string& message);
    // Once at start-up: holds enabled imported idle jobs that launchd also has.
    asio::awaitable<void> guardLaunchdAtStart();
    // Whether the job is enabled, not being removed and held because launchd
    // could not be read; the gate retry asks again after every wait.
    bool awaitingLaunchd(const std::string& label) const;
    // Enabled jobs held because launchd could not be read, ascending.
    std::vector<std::string> labelsAwaitingLaunchd() const;
    void deliverStartupObservations();
    void startWatchers();
    // Rebuilds the keep-alive and watch-path watchers whose path set changed.
    void refreshPathWatchers();
    void pathStateObserved(const PathObservation& observation);
    void watchPathObserved(const PathObservation& observation);
    const std::set<std::string>& watchedPathStates() const noexcept { return watchedPathStates_; }
    const std::set<std::string>& watchedPaths() const noexcept { return watchedPaths_; }
    double gateRetryDelay() const noexcept { return gateRetryDelay_; }

  private:
    Daemon(asio::io_context& io, DaemonConfig config, DaemonDependencies deps,
           std::shared_ptr<DaemonClock> clock);
    // Makes plists_ and its host (DaemonPlists.cpp).
    void makeExternalPlists();
    friend class DaemonPlistHost;

    // Events and effects.
    void transition(const std::string& label, const SupervisorEvent& event);
    void afterTransition(const std::string& label, const SupervisorEvent& event,
                         const std::vector<SupervisorEffect>& effects);
    void logTransition(const std::string& label, const SupervisorLogRecord& record);
    void appendRun(const RunRecord& record);
    void saveState(const std::string& label);
    void admitStart(const std::string& label, StartReason reason);
    void dispatchGovernor();
    void armTimer(const std::string& label, SupervisorTimer timer, double after);
    void handleExit(const std::string& label, std::optional<std::int32_t> pid, ExitKind kind,
                    std::optional<std::int32_t> spawnErrno);
    void removeSpawnRecord(const std::string& label);
    void recordMarkers(const std::string& label, const Entry& entry);

    // Launch pipeline.
    void checkLaunchGates(const std::string& label);
    void checkTCPReadiness(const std::string& label, const std::string& token,
                           std::optional<TCPEndpoint> unreachable);
    void scheduleReadinessRetry(const std::string& label, std::int64_t misses);
    void readinessRetryFired(const std::string& label);
    void recordSkippedStart(const std::string& label, const std::string& reason, bool record,
                            LogFields fields = {});
    void resolveSecrets(const std::string& label);
    void secretsResolved(const std::string& label, int outcome, KeychainLookup lookup);
    void finishSpawn(const std::string& label, std::map<std::string, std::string> secrets);
    void launchDeadlinePassed(const std::string& token);
    void spawnOutcome(const std::string& token, const std::string& label, const std::string& program,
                      std::variant<LaunchedProcess, std::exception_ptr> result);
    void killOrphanedSpawn(std::int32_t pid, const std::string& label);
    void removeOrphanSpawnRecord(std::int32_t pid, const std::string& label);

    // Schedules.
    bool schedulable(const Entry& entry) const;
    bool eligible(const Entry& entry) const;
    void anchor(Entry& entry, Date now) const;
    std::optional<Date> nextFire(const Entry& entry, Date after) const;
    void tickHousekeeping();
    void writeHeartbeat();
    void pruneTrashProofs(bool force);
    void retryLedgerKey();
    double nextTickDelay() const;
    void scheduleTick(double delay);

    // Job set helpers.
    void scheduleRescan();
    bool needsLaunchdCheck(const Entry& entry, const MigrationSnapshot& snapshot) const;
    bool wasActive(const Entry& entry) const;
    void beginNetworkWait();
    asio::awaitable<void> waitForNetwork();
    void pollNetwork(Date started);
    void endNetworkWait(bool isReady, double seconds);

    // Control verbs.
    JSONValue tailResult(const Entry& entry, IPCLogStream stream, std::int64_t lines) const;

    // launchd conflicts, watchers and the job verbs.
    void startLaunchdCheck(const std::string& label, MigrationSnapshot snapshot);
    void scheduleGateRetry();
    asio::awaitable<void> retryGates();
    void stopWatchers();
    void jobsFolderChanged(const JobsReloadEvent& event);
    void plistBatchObserved(std::size_t folder, const JobsReloadEvent& event);
    template <class T>
    std::unique_ptr<DaemonStreamPump<T>> pump(const DaemonWatch<T>& watch, void (Daemon::*handler)(const T&));
    // The verbs other than list, status and tail; `entry` is the looked-up
    // job for the verbs that name one.
    asio::awaitable<JSONValue> answerJobVerb(const IPCRequest& request, std::optional<Entry> entry);
    asio::awaitable<JSONValue> setEnabled(Entry entry, bool enable, bool force);
    JSONValue writeEnabled(const std::string& label, bool enable, bool force);
    JSONValue stopLocalJob(const Entry& entry);
    asio::awaitable<JSONValue> stopViaHelper(Entry entry);
    void checkReloadRate();
    JSONValue performReload();
    JSONValue kickstartLocalJob(const Entry& entry, bool kill, bool runNow);
    asio::awaitable<JSONValue> kickstartRootJob(Entry entry, bool kill, bool runNow);
    void checkLocalStart(const Entry& entry) const;
    JSONValue kickstartResult(const std::string& label, const std::string& action) const;
    // One request to the privileged helper for a control verb (run or stop),
    // exchanged on a pool. Throws `unsupported` for a launchd-kept job, when
    // no helper client is configured and when the helper cannot be reached;
    // returns the helper's response whether or not it carries an error.
    asio::awaitable<HelperResponse> sendRootHelperRequest(HelperVerb verb, std::string label,
                                                          std::optional<std::string> keepNative);
    // Resumes after `seconds` of the daemon's clock.
    asio::awaitable<void> pauseFor(double seconds);

    // Runs `work` on `pool` and `then` with its result on the executor
    // (unless the daemon is gone).
    template <class Work, class Then>
    void offload(asio::thread_pool& pool, Work work, Then then);
    template <class R, class Work>
    asio::awaitable<R> offloadAwait(asio::thread_pool& pool, Work work);

    asio::io_context& io_;
    const DaemonConfig config_;
    const DaemonDependencies deps_;
    std::shared_ptr<DaemonClock> clock_;
    std::shared_ptr<LocalStateFileSystem> fs_;
    StateStore store_;
    TesselLog log_;
    Governor governor_;
    std::string bootID_;
    Date startedAt_;
    std::map<std::string, Entry> jobs_;
    std::map<std::string, std::vector<std::string>> invalidFiles_;
    std::map<std::string, std::string> loggedInvalid_;
    std::map<std::string, Date> firstMissAt_;
    DaemonTimerHandle rescanTask_;
    std::deque<std::pair<std::string, SupervisorEvent>> queue_;
    bool draining_ = false;
    std::map<std::int32_t, std::string> ownChildren_;
    std::map<std::int32_t, std::string> adoptedChildren_;
    std::int64_t tickCount_ = 0;
    asio::thread_pool keychainPool_;
    asio::thread_pool launchPool_;
    asio::thread_pool probePool_;
    std::map<std::string, LaunchInFlight> launches_;
    Date monotonicBaseWall_;
    std::uint64_t monotonicBaseUptime_ = 0;
    std::optional<Heartbeat> previousHeartbeat_;
    bool ready_ = false;
    bool stopped_ = false;
    DaemonSettings settings_;
    DaemonTimerHandle networkWaitTask_;
    std::optional<Date> networkWaitStarted_;
    DaemonTimerHandle tickTask_;
    std::unique_ptr<Watchdog> watchdog_;
    std::unique_ptr<ControlServer> server_;
    std::unique_ptr<ChildSignalSource> sigchld_;
    DaemonNotices notices_;
    LedgerVerdicts verdicts_;
    std::map<std::string, Markers> pendingMarkers_;
    std::set<std::string> pendingLedgerRemovals_;
    bool ledgerReconcileRequired_ = false;
    std::optional<Date> lastLedgerKeyRetry_;
    std::optional<Date> lastTrashProofPrune_;
    std::atomic<int> offloaded_{0};

    // ---- Restart, deferred ledger changes, root jobs, Full Disk Access, health ----
    void recordLostRun(const std::string& label, const JobRuntimeState* saved, Date now);
    void foldFollowUpFiles();
    void reconcileUnreadablePendingFile(const std::string& path, double wait);
    void raisePendingCorruptNotice(const std::string& text);
    void retryPendingLedgerWork();
    void fullDiskAccessProbeFinished(FullDiskAccessStatus status, const std::string& token);
    void fullDiskAccessProbeTimedOut(const std::string& token);

    std::map<std::string, PendingAdoption> pendingAdoptions_;
    std::set<std::string> restoredHeld_;
    std::map<std::int32_t, ProcessStartTime> polledChildren_;
    std::unique_ptr<ProcessExitWatcher> exitWatcher_;
    DaemonTimerHandle ledgerRetryTask_;
    double reconcileRetryDelay_ = 0.25;
    std::optional<FullDiskAccessCache> fdaCache_;
    bool fdaRefreshing_ = false;
    std::string fdaToken_ = UUID::random().string();
    // ---- launchd conflicts, watchers and the job verbs ----
    // Declared last: the stream pumps are joined before anything they post
    // about is destroyed.
    DaemonTimerHandle gateRetryTask_;
    double gateRetryDelay_ = 0;
    // Raw uptime (nanoseconds) of the last accepted reload verb.
    std::optional<std::uint64_t> lastReload_;
    std::optional<DaemonWatch<JobsReloadEvent>> jobsWatcher_;
    std::vector<DaemonWatch<JobsReloadEvent>> plistWatchers_;
    std::vector<std::unique_ptr<DaemonStreamPump<JobsReloadEvent>>> watcherTasks_;
    std::optional<DaemonWatch<PathObservation>> pathStateWatcher_;
    std::unique_ptr<DaemonStreamPump<PathObservation>> pathStateTask_;
    std::set<std::string> watchedPathStates_;
    std::optional<DaemonWatch<PathObservation>> watchPathWatcher_;
    std::unique_ptr<DaemonStreamPump<PathObservation>> watchPathTask_;
    std::set<std::string> watchedPaths_;
    // ---- External property lists ----
    std::unique_ptr<ExternalPlists::Host> plistHost_;
    std::unique_ptr<ExternalPlists> plists_;
};

}  // namespace marnow
