// The launch pipeline: launch gates, readiness retries, Keychain resolution
// and the spawn with its outcome.
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/daemon/DaemonOffload.hpp"
#include "MarnowPlatform/launch/SpawnRecordFile.hpp"

namespace marnow {
namespace {

// Follows symlinks and treats any stat error as absence, so a dangling link or a folder that may
// not be searched reads as a missing path.
bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Gives the digits without a leading zero, so decimal 420 becomes "644". The largest 32-bit value
// needs 11 octal digits, which fits the buffer.
std::string octal(std::uint32_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", mode);
    return text;
}

// Left unscoped so that the values convert to the plain int that deliver and secretsResolved pass
// along.
enum KeychainOutcome { resolvedOutcome = 0, failedOutcome = 1, timedOutOutcome = 2 };

}  // namespace

// Runs the gates from cheap to slow: root, quit sentinel, required paths, required hosts, then the
// Keychain. A gate that fails ends the attempt through recordSkippedStart; the last one that
// passes leads to finishSpawn.
void Daemon::checkLaunchGates(const std::string& label) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    const JobDefinition& def = it->second.def;
    if (def.policy.runAs == RunAs::root) {
        recordSkippedStart(label, "root job must run through the privileged helper", false);
        return;
    }
    // A present sentinel is logged but makes no run record, and no retry is scheduled for it here.
    if (def.policy.quitSentinel && pathExists(*def.policy.quitSentinel)) {
        recordSkippedStart(label, "quit sentinel present", false, {{"sentinel", *def.policy.quitSentinel}});
        return;
    }
    for (const auto& path : def.policy.requiresPaths) {
        if (!pathExists(path)) {
            // The retry delay uses the count from before this miss, so the first miss passes 0.
            // The count is copied and raised before recordSkippedStart sends its event, after
            // which the iterator is not used again.
            const std::int64_t misses = it->second.readinessMisses;
            it->second.readinessMisses = misses + 1;
            recordSkippedStart(label, "waiting for required path " + path, true, {{"path", path}});
            scheduleReadinessRetry(label, misses);
            return;
        }
    }
    std::vector<TCPEndpoint> endpoints;
    for (const auto& text : def.policy.requiresTCP) {
        if (auto endpoint = TCPEndpoint::parse(text)) {
            endpoints.push_back(*endpoint);
        }
    }
    if (endpoints.empty()) {
        it->second.readinessMisses = 0;
        resolveSecrets(label);
        return;
    }
    // The token ties the answer to this probe. If a newer start replaces it, the older answer no
    // longer matches and checkTCPReadiness drops it.
    const std::string token = UUID::random().string();
    it->second.tcpProbeToken = token;
    auto reachable = deps_.tcpReachable;
    // The probe runs on a pool thread and works on copies only, leaving jobs_ to the completion
    // handler. It stops at the first endpoint that does not answer, which is then named in the
    // skip reason; an empty result means that all of them answered.
    offload(
        probePool_,
        [endpoints, reachable]() -> std::optional<TCPEndpoint> {
            for (const auto& endpoint : endpoints) {
                if (!reachable(endpoint)) {
                    return endpoint;
                }
            }
            return std::nullopt;
        },
        [this, label, token](std::optional<TCPEndpoint> unreachable) {
            checkTCPReadiness(label, token, unreachable);
        });
}

void Daemon::checkTCPReadiness(const std::string& label, const std::string& token,
                               std::optional<TCPEndpoint> unreachable) {
    auto it = jobs_.find(label);
    if (stopped_ || it == jobs_.end() || it->second.tcpProbeToken != token) {
        return;
    }
    // The job may have been stopped while the probe was running, so only one that is still
    // starting goes on.
    if (!it->second.sup.phase.is<SupervisorPhase::Starting>()) {
        return;
    }
    it->second.tcpProbeToken.reset();
    if (unreachable) {
        const std::int64_t misses = it->second.readinessMisses;
        it->second.readinessMisses = misses + 1;
        const std::string description = unreachable->description();
        recordSkippedStart(label, "waiting for required host " + description, true, {{"tcp", description}});
        scheduleReadinessRetry(label, misses);
        return;
    }
    it->second.readinessMisses = 0;
    resolveSecrets(label);
}

// Keeps one retry timer per job by cancelling the earlier one. The entry is looked up again before
// the handle is stored; if the job is gone by then, the timer finds no entry when it fires and
// does nothing.
void Daemon::scheduleReadinessRetry(const std::string& label, std::int64_t misses) {
    auto it = jobs_.find(label);
    if (it != jobs_.end()) {
        cancelTimer(it->second.readinessTask);
    }
    const double delay =
        DaemonRules::readinessRetryDelay(misses, config_.readinessRetryInterval, config_.readinessRetryCap);
    std::weak_ptr<Daemon> weak = weak_from_this();
    auto handle = clock_->after(io_, DaemonClock::roundedUpMilliseconds(delay), [weak, label] {
        if (auto self = weak.lock()) {
            self->readinessRetryFired(label);
        }
    });
    it = jobs_.find(label);
    if (it != jobs_.end()) {
        it->second.readinessTask = std::move(handle);
    }
}

// Asks the supervisor for a new start instead of resuming the old attempt, so the gates are
// checked again from the beginning. A job that is no longer eligible, was stopped by its owner or
// has left Idle is not started.
void Daemon::readinessRetryFired(const std::string& label) {
    auto it = jobs_.find(label);
    if (stopped_ || it == jobs_.end()) {
        return;
    }
    const Entry& entry = it->second;
    if (!eligible(entry) || entry.stoppedByOwner || !entry.sup.phase.is<SupervisorPhase::Idle>()) {
        return;
    }
    it->second.readinessTask.reset();
    send(label, SupervisorEvent::startRequested());
}

// Logs every skip, limits how often one becomes a run record, and tells the supervisor in the end.
// The record flag only permits a run record; the log line and the event do not depend on it.
void Daemon::recordSkippedStart(const std::string& label, const std::string& reason, bool record,
                                LogFields fields) {
    fields["label"] = label;
    fields["reason"] = reason;
    log_.error("spawn.skipped", fields);
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    Entry& entry = it->second;
    entry.lastSkip = reason;
    entry.skipCount += 1;
    bool mayRecord = record;
    if (const auto* starting = entry.sup.phase.as<SupervisorPhase::Starting>()) {
        // A start that already has a stop pending leaves no run record, as its outcome no longer
        // matters.
        mayRecord = record && !starting->stopPending;
    }
    if (mayRecord) {
        const Date now = deps_.now();
        // Repeated skips are thinned out by reason and interval. The number suppressed so far goes
        // into the next record: after 5 it holds 5, and after 0 the field stays empty.
        if (entry.skipRecord.shouldRecord(reason, now, config_.skipRecordInterval)) {
            const auto suppressed = entry.skipRecord.suppressed;
            appendRun(RunRecord(label, entry.triggerHint, now, std::nullopt, entry.queuedMs, false,
                                std::nullopt, reason,
                                suppressed >= 1 ? std::optional<std::int64_t>(suppressed) : std::nullopt));
            entry.skipRecord.recorded(reason, now);
        }
    }
    // Sent last, because the checks above read the Starting phase and the entry, and this event
    // may change both.
    send(label, SupervisorEvent::startSkipped(reason));
}

// ---- Keychain ----

void Daemon::resolveSecrets(const std::string& label) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    bool anyReference = false;
    for (const auto& [name, value] : it->second.def.env.values) {
        anyReference = anyReference || value.isKeychain();
    }
    // Without a Keychain reference the spawn follows directly, with no pool thread and no time-out
    // involved.
    if (!anyReference) {
        finishSpawn(label, {});
        return;
    }
    // A read that timed out may still be blocking its thread. Refusing a second one keeps a job
    // from tying up the pool with one blocked read per attempt.
    if (it->second.keychainBusy) {
        recordSkippedStart(label, "previous Keychain read is still blocked", true);
        return;
    }
    it->second.keychainBusy = true;

    // Exactly one of three deliveries counts: the read's result, the time-out
    // counted from when the read began, and the time-out of a read that
    // could not begin at all.
    struct Race {
        // The lock is needed because the pool thread and the timers on the io context both touch
        // these flags.
        std::mutex mutex;
        bool started = false;
        bool resumed = false;
    };
    auto race = std::make_shared<Race>();
    std::weak_ptr<Daemon> weak = weak_from_this();
    const double timeout = config_.keychainTimeout;
    // The first caller sets resumed and wins; later calls return without effect. The result is
    // posted to the io context, so secretsResolved does not run on the pool thread.
    auto deliver = [weak, race, label, &io = io_](int outcome, KeychainLookup lookup) {
        {
            const std::lock_guard lock(race->mutex);
            if (race->resumed) {
                return;
            }
            race->resumed = true;
        }
        asio::post(io, [weak, label, outcome, lookup = std::move(lookup)]() mutable {
            if (auto self = weak.lock()) {
                self->secretsResolved(label, outcome, std::move(lookup));
            }
        });
    };
    // The clock, the resolver and the environment are copied, so the read can go on without a live
    // daemon.
    auto clock = clock_;
    auto resolve = deps_.resolveKeychain;
    const JobEnvironment env = it->second.def.env;
    offloaded_.fetch_add(1);  // the read itself, until it returns
    asio::post(keychainPool_,
               [weak, race, deliver, clock, resolve, env, timeout, label, &io = io_]() mutable {
                   {
                       const std::lock_guard lock(race->mutex);
                       race->started = true;
                   }
                   // The timer starts only when the read begins, so time spent waiting for a free
                   // pool thread does not count against it.
                   clock->after(io, DaemonClock::roundedUpMilliseconds(timeout),
                                [deliver]() mutable { deliver(timedOutOutcome, {}); });
                   KeychainLookup lookup = resolve(env);
                   // The outcome is posted before the read counts as finished, so a
                   // waiter on the daemon's pending work sees both.
                   const int outcome = lookup.failed.empty() ? resolvedOutcome : failedOutcome;
                   deliver(outcome, std::move(lookup));
                   asio::post(io, [weak, label] {
                       // keychainBusy is cleared when the read really returns, not when it times
                       // out, which is what the busy check above relies on.
                       if (auto self = weak.lock()) {
                           self->offloaded_.fetch_sub(1);
                           if (auto found = self->jobs_.find(label); found != self->jobs_.end()) {
                               found->second.keychainBusy = false;
                           }
                       }
                   });
               });
    // Covers a read still waiting for a thread. The wait is six times the time-out but at least 30
    // s: a time-out of 10 s gives 60 s, and one of 3 s gives 30 s instead of 18 s. Once the read
    // has started, its own timer takes over.
    clock_->after(io_, DaemonClock::roundedUpMilliseconds(std::max(6 * timeout, 30.0)),
                  [race, deliver]() mutable {
                      bool started = false;
                      {
                          const std::lock_guard lock(race->mutex);
                          started = race->started;
                      }
                      if (!started) {
                          deliver(timedOutOutcome, {});
                      }
                  });
}

void Daemon::secretsResolved(const std::string& label, int outcome, KeychainLookup lookup) {
    // An answer (or its time-out) that comes after stop changes nothing.
    auto it = jobs_.find(label);
    if (stopped_ || it == jobs_.end() || !it->second.sup.phase.is<SupervisorPhase::Starting>()) {
        return;
    }
    if (outcome == resolvedOutcome) {
        finishSpawn(label, std::move(lookup.values));
    } else if (outcome == failedOutcome) {
        std::string names;
        // Only the names of the failed references go into the reason, joined as "A,B".
        for (const auto& name : lookup.failed) {  // a std::set: ascending
            names += (names.empty() ? "" : ",") + name;
        }
        recordSkippedStart(label, "Keychain reference could not be resolved: " + names, true);
    } else {
        recordSkippedStart(
            label,
            "Keychain read timed out after " + DaemonRules::secondsText(config_.keychainTimeout) + " s",
            true);
    }
}

// ---- Spawn ----

void Daemon::finishSpawn(const std::string& label, std::map<std::string, std::string> secrets) {
    auto it = jobs_.find(label);
    if (stopped_ || it == jobs_.end() || !it->second.sup.phase.is<SupervisorPhase::Starting>()) {
        return;
    }
    // A copy, since the launch task on the pool thread needs the definition after this method has
    // returned.
    const JobDefinition def = it->second.def;
    LaunchRequest request;
    request.label = label;
    request.argv = def.argv;
    request.environment = LaunchRequest::effectiveEnvironment(deps_.runnerEnvironment, def,
                                                              Environment(secrets.begin(), secrets.end()),
                                                              settings_.injectDefaultPath);
    request.workingDirectory =
        def.workingDirectory.value_or(std::string(JobDefinition::defaultWorkingDirectory));
    request.stdoutPath = def.stdoutPath.value_or("/dev/null");
    request.stderrPath = def.stderrPath.value_or("/dev/null");
    request.knobs = Governor::knobs(def.limits, governor_.settings);
    request.stateRoot = config_.supportDir;

    // A stalled launch stays in launches_ until its worker returns, so a job never has two
    // launches under way, even after the first has been given up.
    for (const auto& [token, launch] : launches_) {
        if (launch.label == label) {
            recordSkippedStart(label, "launchStalled: an earlier launch of this job has not returned", true);
            return;
        }
    }
    const std::string token = UUID::random().string();
    // Shared by the deadline timer, which sets it, and the worker, which reads it; hence atomic
    // and reference-counted.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Daemon> weak = weak_from_this();
    auto deadline =
        clock_->after(io_, DaemonClock::roundedUpMilliseconds(config_.launchDeadline), [weak, token] {
            if (auto self = weak.lock()) {
                self->launchDeadlinePassed(token);
            }
        });
    // The launch is noted in two places: launches_ says the worker is still out, and launchToken
    // says the job still waits for it. The deadline clears only the second.
    launches_[token] = LaunchInFlight{label, deps_.now(), false, abandoned, deadline};
    it->second.launchToken = token;

    const std::string program = def.argv.empty() ? "?" : def.argv.front();
    auto launcher = deps_.launcher;
    auto permissions = deps_.launchPermissions;
    const std::string home = config_.home;
    using Result = std::variant<LaunchedProcess, std::exception_ptr>;
    offload(
        launchPool_,
        [abandoned, launcher, permissions, request, def, home]() -> Result {
            try {
                // This stops only a launch still queued when the deadline passed. Once launch()
                // has been entered the flag has no effect, and a late process is dealt with in
                // spawnOutcome.
                if (abandoned->load()) {
                    throw LaunchError::invalidRequest("launch abandoned before it began");
                }
                // The permission check runs in the worker right before the launch, with the final
                // environment, and its refusal takes the same path back as a launch error.
                if (permissions) {
                    if (auto refusal = permissions(def, home, request.environment)) {
                        throw LaunchError::unsafePermissions(*refusal);
                    }
                }
                return launcher->launch(request);
            } catch (...) {
                // Exceptions are carried back as a value and rethrown in spawnOutcome, where they
                // are sorted into skips and failures.
                return std::current_exception();
            }
        },
        [this, token, label, program](Result result) {
            spawnOutcome(token, label, program, std::move(result));
        });
}

// Gives up waiting without being able to stop the worker. The entry stays in launches_ marked as
// stalled, while the cleared launchToken makes a later result count as no longer current.
void Daemon::launchDeadlinePassed(const std::string& token) {
    auto found = launches_.find(token);
    if (stopped_ || found == launches_.end() || found->second.stalled) {
        return;
    }
    found->second.stalled = true;
    found->second.abandoned->store(true);
    const std::string label = found->second.label;
    auto it = jobs_.find(label);
    if (it != jobs_.end() && it->second.launchToken == token &&
        it->second.sup.phase.is<SupervisorPhase::Starting>()) {
        it->second.launchToken.reset();
        recordSkippedStart(
            label,
            "launchStalled: no result after " + DaemonRules::secondsText(config_.launchDeadline) + " s",
            true);
    }
}

void Daemon::spawnOutcome(const std::string& token, const std::string& label, const std::string& program,
                          std::variant<LaunchedProcess, std::exception_ptr> result) {
    bool stalled = false;
    bool found = false;
    // The bookkeeping is cleared first, whatever the result, because an entry left here would
    // block further launches of the label.
    if (auto launch = launches_.find(token); launch != launches_.end()) {
        found = true;
        stalled = launch->second.stalled;
        cancelTimer(launch->second.deadline);
        launches_.erase(launch);
    }
    auto it = jobs_.find(label);
    // A result counts only if the job still waits for this very token. After a deadline or a
    // removal it does not match, and a process that did start is handled at the end.
    const bool current = it != jobs_.end() && it->second.launchToken == token;
    if (current) {
        it->second.launchToken.reset();
    }
    if (current && !stopped_ && it->second.sup.phase.is<SupervisorPhase::Starting>()) {
        if (auto* error = std::get_if<std::exception_ptr>(&result)) {
            try {
                std::rethrow_exception(*error);
            } catch (const LaunchError& e) {
                // A permission refusal is a skipped start with path and mode, not a failed spawn,
                // so the supervisor gets startSkipped for it.
                if (e.kind() == LaunchError::Kind::unsafePermissions && e.permission()) {
                    const auto& p = *e.permission();
                    recordSkippedStart(label, p.message(), true, {{"path", p.path}, {"mode", octal(p.mode)}});
                } else if (e.kind() == LaunchError::Kind::spawnFailed) {
                    log_.error("spawn.failed", {{"label", label},
                                                {"program", program},
                                                {"errno", std::to_string(e.code())},
                                                {"detail", e.text()}});
                    send(label, SupervisorEvent::spawnFailed(e.code()));
                } else {
                    log_.error("spawn.failed", {{"label", label}, {"program", program}, {"error", e.what()}});
                    // Only spawnFailed errors pass on their own code; the other failures are sent
                    // with the fixed code 22.
                    send(label, SupervisorEvent::spawnFailed(22));
                }
            } catch (const std::exception& e) {
                log_.error("spawn.failed", {{"label", label}, {"program", program}, {"error", e.what()}});
                send(label, SupervisorEvent::spawnFailed(22));
            } catch (...) {
                log_.error("spawn.failed",
                           {{"label", label}, {"program", program}, {"error", "unknown error"}});
                send(label, SupervisorEvent::spawnFailed(22));
            }
            return;
        }
        const auto& process = std::get<LaunchedProcess>(result);
        // The child, the cleared skip and the run are all stored before the spawned event, so
        // whatever handles the event finds them in place.
        ownChildren_[process.pid] = label;
        Entry& entry = it->second;
        entry.lastSkip.reset();
        // The process's own start time is used if there is one and it can be converted; otherwise
        // the current time stands in.
        const Date startedAt =
            process.startTime && deps_.startDate ? deps_.startDate(*process.startTime) : deps_.now();
        entry.run = RunInProgress{entry.triggerHint, startedAt, process.pid, entry.queuedMs, std::nullopt};
        send(label, SupervisorEvent::spawned(process.pid, process.startTime.value_or(ProcessStartTime{})));
        return;
    }
    const auto* process = std::get_if<LaunchedProcess>(&result);
    if (process == nullptr) {
        return;
    }
    // After stop, a process whose launch had not stalled is left running for adoption. One whose
    // launch had stalled was already reported as skipped, so it falls through and is killed, as is
    // one that came too late for its job while the daemon runs.
    if (stopped_ && (!stalled || !found)) {
        log_.info("spawn.after.stop",
                  {{"label", label}, {"pid", std::to_string(process->pid)}, {"action", "left for adoption"}});
        return;
    }
    log_.warning("spawn.orphaned", {{"label", label}, {"pid", std::to_string(process->pid)}});
    killOrphanedSpawn(process->pid, label);
}

// Kills the process, waits for its end on a pool thread so the io context is not blocked, and then
// clears its spawn record. A failed signal is ignored, and the wait still follows.
void Daemon::killOrphanedSpawn(std::int32_t pid, const std::string& label) {
    try {
        deps_.launcher->signal(pid, SupervisorSignal::kill);
    } catch (const std::exception&) {
    }
    auto wait = deps_.waitChild;
    offload(
        probePool_,
        [pid, wait]() {
            // Pauses 50 ms between checks, at most 100 times, so the pauses add up to about 5 s.
            // Any state other than running ends the wait early.
            for (int attempt = 0; attempt < 100; ++attempt) {
                if (wait(pid).state != ChildWait::State::running) {
                    break;
                }
                ::usleep(50'000);
            }
            return 0;
        },
        [this, pid, label](int) { removeOrphanSpawnRecord(pid, label); });
}

void Daemon::removeOrphanSpawnRecord(std::int32_t pid, const std::string& label) {
    try {
        // The label becomes part of a file path, so it is validated first; a label that fails
        // throws, and nothing is removed.
        StateStore::validate(label);
        const std::string path = config_.supportDir + "/state/spawn/" + label + ".json";
        const auto record = SpawnRecordFile::read(path);
        // The pid must match, because the same label may have been launched again and the file
        // would then describe the newer process.
        if (record && record->pid == pid) {
            fs_->remove(path);
        }
    } catch (const std::exception&) {
    }
}

}  // namespace marnow
