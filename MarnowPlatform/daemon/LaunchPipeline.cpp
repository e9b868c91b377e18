#include "MarnowPlatform/daemon/LaunchPipeline.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/daemon/KeychainRead.hpp"
#include "MarnowPlatform/fs/PathText.hpp"

namespace marnow {
namespace {

std::string octal(std::uint32_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", mode);
    return text;
}

bool aborted(const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
}

}  // namespace

// ---- Launches ----

void LaunchPipeline::begin(const std::string& label) {
    JobLaunch& job = jobs_[label];
    if (job.cancel) {
        job.cancel->emit(asio::cancellation_type::terminal);  // an older launch of the job ends
    }
    job.cancel = std::make_shared<asio::cancellation_signal>();
    // The function object, with the signal its slot belongs to, lives as
    // long as the coroutine.
    auto self = daemon_.shared_from_this();
    asio::co_spawn(
        daemon_.io(),
        [self, label, signal = job.cancel]() -> asio::awaitable<void> {
            auto launch = self->launches().run(label);
            co_await std::move(launch);
        },
        asio::bind_cancellation_slot(job.cancel->slot(), asio::detached));
}

void LaunchPipeline::forget(const std::string& label) {
    if (auto found = jobs_.find(label); found != jobs_.end()) {
        cancelTimer(found->second.readinessRetry);
        if (found->second.cancel) {
            found->second.cancel->emit(asio::cancellation_type::terminal);
        }
        jobs_.erase(found);
    }
    if (auto spawn = spawns_.find(label); spawn != spawns_.end()) {
        spawn->second.attached = false;
    }
}

void LaunchPipeline::stop() {
    for (auto& [label, job] : jobs_) {
        cancelTimer(job.readinessRetry);
        if (job.cancel) {
            job.cancel->emit(asio::cancellation_type::terminal);
        }
    }
}

std::vector<LaunchPipeline::InFlight> LaunchPipeline::inFlight() const {
    std::vector<InFlight> out;
    for (const auto& [label, spawn] : spawns_) {
        out.push_back(InFlight{label, spawn.since, spawn.stalled});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const InFlight& a, const InFlight& b) { return a.since < b.since; });
    return out;
}

bool LaunchPipeline::starting(const std::string& label) const {
    const JobEntry* entry = daemon_.jobs().find(label);
    return entry != nullptr && entry->sup.phase.is<SupervisorPhase::Starting>();
}

asio::awaitable<void> LaunchPipeline::run(std::string label) {
    try {
        auto gates = passGates(label);
        if (!co_await std::move(gates)) {
            co_return;
        }
        auto tcp = passTCP(label);
        if (!co_await std::move(tcp)) {
            co_return;
        }
        auto reading = resolveSecrets(label);
        auto secrets = co_await std::move(reading);
        if (!secrets) {
            co_return;
        }
        auto spawning = spawn(label, std::move(*secrets));
        co_await std::move(spawning);
    } catch (const std::system_error& e) {
        if (!aborted(e)) {
            daemon_.log().error("launch.failed", {{"label", label}, {"error", e.what()}});
        }
    }
}

// ---- 1. Gates ----

asio::awaitable<bool> LaunchPipeline::passGates(const std::string& label) {
    Daemon& d = daemon_;
    for (;;) {
        const JobEntry* entry = d.jobs().find(label);
        if (entry == nullptr) {
            co_return false;
        }
        if (entry->def.policy.runAs == RunAs::root) {
            skip(label, "root job must run through the privileged helper", false);
            co_return false;
        }
        // What the check is made with, by value: the definition may be
        // replaced while the check waits.
        const std::optional<std::string> sentinel = entry->def.policy.quitSentinel;
        const std::vector<std::string> required = entry->def.policy.requiresPaths;
        const std::optional<SHA256::Digest> digest = entry->fileDigest;
        if (!sentinel && required.empty()) {
            co_return true;
        }
        std::vector<std::string> paths;
        if (sentinel) {
            paths.push_back(*sentinel);
        }
        paths.insert(paths.end(), required.begin(), required.end());
        auto checking = d.pathChecks().exist(paths, PathChecks::Until::firstNotAnswering);
        const std::vector<PathChecks::Answer> answers = co_await std::move(checking);
        if (!starting(label)) {
            co_return false;
        }
        if (d.jobs().find(label)->fileDigest != digest) {
            // The answer is about a definition the job no longer has.
            d.log().info("launch.gates.again", {{"label", label}});
            continue;
        }
        std::size_t at = 0;
        if (sentinel) {
            const PathChecks::Answer answer = answers[at++];
            if (answer == PathChecks::Answer::exists) {
                skip(label, "quit sentinel present", false, {{"sentinel", *sentinel}});
                co_return false;
            }
            if (answer == PathChecks::Answer::notAnswering) {
                readinessMissed(label, "waiting for quit sentinel: " + *sentinel + " does not answer",
                                {{"sentinel", *sentinel}});
                co_return false;
            }
        }
        for (const auto& path : required) {
            const PathChecks::Answer answer = answers[at++];
            if (answer == PathChecks::Answer::absent) {
                readinessMissed(label, "waiting for required path " + path, {{"path", path}});
                co_return false;
            }
            if (answer == PathChecks::Answer::notAnswering) {
                readinessMissed(label, "waiting for required path: " + path + " does not answer",
                                {{"path", path}});
                co_return false;
            }
        }
        co_return true;
    }
}

// ---- 2. TCP ----

asio::awaitable<bool> LaunchPipeline::passTCP(const std::string& label) {
    Daemon& d = daemon_;
    for (;;) {
        const JobEntry* entry = d.jobs().find(label);
        if (entry == nullptr) {
            co_return false;
        }
        const std::optional<SHA256::Digest> digest = entry->fileDigest;
        std::vector<TCPEndpoint> endpoints;
        for (const auto& text : entry->def.policy.requiresTCP) {
            if (auto endpoint = TCPEndpoint::parse(text)) {
                endpoints.push_back(*endpoint);
            }
        }
        if (endpoints.empty()) {
            jobs_[label].readinessMisses = 0;
            co_return true;
        }
        auto probing = d.pools().run<std::optional<TCPEndpoint>>(
            d.pools().network(),
            [endpoints, reachable = d.deps().tcpReachable]() -> std::optional<TCPEndpoint> {
                for (const auto& endpoint : endpoints) {
                    if (!reachable(endpoint)) {
                        return endpoint;
                    }
                }
                return std::nullopt;
            });
        const std::optional<TCPEndpoint> unreachable = co_await std::move(probing);
        if (d.stopped() || !starting(label)) {
            co_return false;
        }
        if (d.jobs().find(label)->fileDigest != digest) {
            // The answer is about hosts of a definition the job no longer has.
            d.log().info("launch.gates.again", {{"label", label}});
            continue;
        }
        if (unreachable) {
            const std::string description = unreachable->description();
            readinessMissed(label, "waiting for required host " + description, {{"tcp", description}});
            co_return false;
        }
        jobs_[label].readinessMisses = 0;
        co_return true;
    }
}

void LaunchPipeline::readinessMissed(const std::string& label, const std::string& reason, LogFields fields) {
    JobLaunch& job = jobs_[label];
    const std::int64_t misses = job.readinessMisses;
    job.readinessMisses = misses + 1;
    skip(label, reason, true, std::move(fields));
    cancelTimer(jobs_[label].readinessRetry);
    const Daemon& d = daemon_;
    const double delay = DaemonRules::readinessRetryDelay(misses, d.config().readinessRetryInterval,
                                                          d.config().readinessRetryCap);
    auto handle = daemon_.after(DaemonClock::roundedUpMilliseconds(delay),
                                [label](Daemon& self) { self.launches().retryReadiness(label); });
    if (auto found = jobs_.find(label); found != jobs_.end()) {
        found->second.readinessRetry = std::move(handle);
    }
}

void LaunchPipeline::retryReadiness(const std::string& label) {
    Daemon& d = daemon_;
    const JobEntry* entry = d.jobs().find(label);
    if (d.stopped() || entry == nullptr) {
        return;
    }
    if (!d.jobs().eligible(*entry) || entry->stoppedByOwner ||
        !entry->sup.phase.is<SupervisorPhase::Idle>()) {
        return;
    }
    jobs_[label].readinessRetry.reset();
    d.send(label, SupervisorEvent::startRequested());
}

// ---- 3. Keychain ----

asio::awaitable<std::optional<std::map<std::string, std::string>>> LaunchPipeline::resolveSecrets(
    const std::string& label) {
    Daemon& d = daemon_;
    const JobEntry* entry = d.jobs().find(label);
    if (entry == nullptr) {
        co_return std::nullopt;
    }
    bool anyReference = false;
    for (const auto& [name, value] : entry->def.env.values) {
        anyReference = anyReference || value.isKeychain();
    }
    if (!anyReference) {
        co_return std::map<std::string, std::string>{};
    }
    if (jobs_[label].keychainBusy) {
        skip(label, "previous keychain read is still blocked", true);
        co_return std::nullopt;
    }
    jobs_[label].keychainBusy = true;

    std::weak_ptr<Daemon> weak = d.weak_from_this();
    auto reading = readKeychain(d, entry->def.env, [weak, label] {
        if (auto self = weak.lock()) {
            if (auto found = self->launches().jobs_.find(label); found != self->launches().jobs_.end()) {
                found->second.keychainBusy = false;
            }
        }
    });
    KeychainRead read = co_await std::move(reading);
    // An answer (or its time-out) that comes after stop changes nothing.
    if (d.stopped() || !starting(label)) {
        co_return std::nullopt;
    }
    if (read.timedOut) {
        skip(label,
             "keychain read timed out after " + DaemonRules::secondsText(d.config().keychainTimeout) + " s",
             true);
        co_return std::nullopt;
    }
    if (!read.lookup.failed.empty()) {
        std::string names;
        for (const auto& name : read.lookup.failed) {  // a std::set: ascending
            names += (names.empty() ? "" : ",") + name;
        }
        skip(label, "keychain reference could not be resolved: " + names, true);
        co_return std::nullopt;
    }
    co_return std::move(read.lookup.values);
}

// ---- 4. Spawn ----

namespace {

// What the launch check found, off the executor: nothing to say, a refusal,
// or a path that did not answer.
struct LaunchCheck {
    std::optional<UnsafePermission> unsafe;
    std::optional<std::string> refusal;
    std::string silentPath;
};

// The folder a log lives in.
std::string logFolder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The paths a launch touches besides what the permission check looks at,
// with what each must be ("" when it must only answer): the program
// (whether it can be run is the launcher's to say), the working folder, the
// logs' folders.
std::vector<std::pair<std::string, std::string>> launchPaths(const LaunchRequest& request) {
    std::vector<std::pair<std::string, std::string>> paths;
    if (!request.argv.empty() && request.argv.front().starts_with('/')) {
        paths.emplace_back(request.argv.front(), "");
    }
    if (request.workingDirectory) {
        paths.emplace_back(*request.workingDirectory, "working directory");
    }
    for (const std::string* log : {&request.stdoutPath, &request.stderrPath}) {
        if (!log->empty() && log->front() == '/') {
            paths.emplace_back(logFolder(*log), "");
        }
    }
    return paths;
}

}  // namespace

asio::awaitable<void> LaunchPipeline::spawn(const std::string& label,
                                            std::map<std::string, std::string> secrets) {
    Daemon& d = daemon_;
    const JobEntry* entry = d.jobs().find(label);
    if (d.stopped() || entry == nullptr || !entry->sup.phase.is<SupervisorPhase::Starting>()) {
        co_return;
    }
    if (spawns_.contains(label)) {
        skip(label, "launchStalled: an earlier launch of this job has not returned", true);
        co_return;
    }
    std::optional<JobDefinition> checkedDef;
    std::optional<LaunchRequest> checkedRequest;
    for (;;) {
        entry = d.jobs().find(label);
        const JobDefinition def = entry->def;
        const std::optional<SHA256::Digest> digest = entry->fileDigest;
        LaunchRequest request =
            LaunchRequest::forJob(def, d.deps().runnerEnvironment,
                                  Environment(secrets.begin(), secrets.end()), d.settings().injectDefaultPath,
                                  Governor::knobs(def.limits, d.governor().settings), d.config().supportDir);

        // A path known not to answer is told at once, without a call.
        std::string knownSilent;
        for (const auto& [path, what] : launchPaths(request)) {
            if (d.pools().volumes().silent(path)) {
                knownSilent = path;
                break;
            }
        }
        if (!knownSilent.empty()) {
            readinessMissed(label, "cannot launch: " + knownSilent + " does not answer",
                            {{"path", knownSilent}});
            co_return;
        }

        // 4. Every path the launch needs, in one hop through the volume calls:
        // the launch-permission check (the program, what it hands over to and
        // loads, each folder above them), the working folder and the logs'
        // folders. A path that does not answer is told at once; the launch
        // thread is asked only once they all answered.
        auto checking = d.pools().volumes().run<LaunchCheck>(
            [permissions = d.deps().launchPermissions, stat = d.deps().statPath, def, home = d.config().home,
             environment = request.environment, request](VolumeCalls::Scope& scope) {
                LaunchCheck check;
                if (permissions) {
                    check.unsafe = permissions(def, home, environment);
                }
                if (!scope.silentPath().empty()) {
                    check.silentPath = scope.silentPath();
                    return check;
                }
                if (check.unsafe) {
                    return check;
                }
                const auto folders = launchPaths(request);
                for (const auto& [path, what] : folders) {
                    if (!scope.enter(path)) {
                        check.silentPath = path;
                        return check;
                    }
                    struct stat st {};
                    const int error = stat(path, st);
                    if (!what.empty() && (error != 0 || !S_ISDIR(st.st_mode))) {
                        check.refusal = "cannot use " + what + " " + path + ": " +
                                        (error != 0 ? errnoText(error) : std::string("not a directory"));
                        return check;
                    }
                }
                return check;
            });
        const HopResult<LaunchCheck> checked = co_await std::move(checking);
        if (d.stopped() || !starting(label)) {
            co_return;
        }
        if (d.jobs().find(label)->fileDigest != digest) {
            // Checked for a definition the job no longer has: again, for the
            // current one.
            d.log().info("launch.check.again", {{"label", label}});
            continue;
        }
        const std::string silentPath = checked.value ? checked.value->silentPath : checked.silentPath;
        if (!silentPath.empty()) {
            readinessMissed(label, "cannot launch: " + silentPath + " does not answer",
                            {{"path", silentPath}});
            co_return;
        }
        if (!checked.value) {
            skip(label, "the launch check failed", true);
            co_return;
        }
        if (checked.value->unsafe) {
            const auto& p = *checked.value->unsafe;
            skip(label, p.message(), true, {{"path", p.path}, {"mode", octal(p.mode)}});
            co_return;
        }
        if (checked.value->refusal) {
            skip(label, *checked.value->refusal, true);
            co_return;
        }
        checkedDef = def;
        checkedRequest = std::move(request);
        break;
    }
    if (spawns_.contains(label)) {
        skip(label, "launchStalled: an earlier launch of this job has not returned", true);
        co_return;
    }

    // 5. The spawn on the launch pool, bounded by launchDeadline: past it the
    // thread is let go and only this job waits for it.
    Spawn& record = spawns_[label];
    record.since = d.now();
    const std::string program = checkedDef->argv.empty() ? "?" : checkedDef->argv.front();
    auto launching = d.pools().runFor<LaunchOutcome>(
        d.pools().launch(), DaemonClock::roundedUpMilliseconds(d.config().launchDeadline),
        [abandoned = record.abandoned, launcher = d.deps().launcher, volumes = d.pools().sharedVolumes(),
         request = std::move(*checkedRequest)]() -> LaunchOutcome {
            try {
                if (abandoned->load()) {
                    throw LaunchError::invalidRequest("launch abandoned before it began");
                }
                // The launcher's calls on the job's paths go through the
                // volume calls: a path that stopped answering since the
                // check refuses at once.
                const VolumeCalls::Scope scope(volumes);
                return launcher->launch(request);
            } catch (...) {
                return std::current_exception();
            }
        },
        [this, label](LaunchOutcome result) { lateResult(label, result); });
    std::optional<LaunchOutcome> result;
    try {
        result = co_await std::move(launching);
    } catch (const std::system_error& e) {
        if (auto found = spawns_.find(label); found != spawns_.end()) {
            found->second.attached = false;
        }
        throw;
    }
    if (!result) {
        deadlinePassed(label);
        co_return;
    }
    spawnResult(label, program, *result);
}

void LaunchPipeline::deadlinePassed(const std::string& label) {
    Daemon& d = daemon_;
    auto found = spawns_.find(label);
    if (d.stopped() || found == spawns_.end() || found->second.stalled) {
        return;
    }
    Spawn& record = found->second;
    record.stalled = true;
    record.abandoned->store(true);
    if (record.attached && starting(label)) {
        record.attached = false;
        skip(label,
             "launchStalled: no result after " + DaemonRules::secondsText(d.config().launchDeadline) + " s",
             true);
    }
}

void LaunchPipeline::spawnResult(const std::string& label, const std::string& program,
                                 const LaunchOutcome& result) {
    Daemon& d = daemon_;
    bool stalled = false;
    if (auto found = spawns_.find(label); found != spawns_.end()) {
        stalled = found->second.stalled;
        spawns_.erase(found);
    }
    JobEntry* entry = d.jobs().find(label);
    if (entry != nullptr && !d.stopped() && entry->sup.phase.is<SupervisorPhase::Starting>()) {
        if (const auto* error = std::get_if<std::exception_ptr>(&result)) {
            try {
                std::rethrow_exception(*error);
            } catch (const LaunchError& e) {
                if (e.kind() == LaunchError::Kind::unsafePermissions && e.permission()) {
                    const auto& p = *e.permission();
                    skip(label, p.message(), true, {{"path", p.path}, {"mode", octal(p.mode)}});
                } else if (e.kind() == LaunchError::Kind::refused) {
                    // Refused before anything ran: a skip with its reason,
                    // never an exit status of a program that never started.
                    skip(label, e.text(), true, {{"program", program}});
                } else if (e.kind() == LaunchError::Kind::spawnFailed) {
                    d.log().error("spawn.failed", {{"label", label},
                                                   {"program", program},
                                                   {"errno", std::to_string(e.code())},
                                                   {"detail", e.text()}});
                    d.send(label, SupervisorEvent::spawnFailed(e.code()));
                } else {
                    d.log().error("spawn.failed",
                                  {{"label", label}, {"program", program}, {"error", e.what()}});
                    d.send(label, SupervisorEvent::spawnFailed(EINVAL));
                }
            } catch (const std::exception& e) {
                d.log().error("spawn.failed", {{"label", label}, {"program", program}, {"error", e.what()}});
                d.send(label, SupervisorEvent::spawnFailed(EINVAL));
            } catch (...) {
                d.log().error("spawn.failed",
                              {{"label", label}, {"program", program}, {"error", "unknown error"}});
                d.send(label, SupervisorEvent::spawnFailed(EINVAL));
            }
            return;
        }
        const auto& process = std::get<LaunchedProcess>(result);
        d.children().own(process.pid, label);
        entry->book.lastSkip.reset();
        const Date startedAt =
            process.startTime && d.deps().startDate ? d.deps().startDate(*process.startTime) : d.now();
        entry->book.run =
            RunInProgress{entry->trigger, startedAt, process.pid, entry->queuedMs, std::nullopt};
        d.send(label, SupervisorEvent::spawned(process.pid, process.startTime.value_or(ProcessStartTime{})));
        // A job may end before its pid was ours to wait for, and its SIGCHLD
        // then found nothing to reap: look once now, not at the next tick.
        d.children().reap(process.pid);
        return;
    }
    unclaimed(label, result, stalled);
}

void LaunchPipeline::lateResult(const std::string& label, const LaunchOutcome& result) {
    bool stalled = false;
    if (auto found = spawns_.find(label); found != spawns_.end()) {
        stalled = found->second.stalled;
        spawns_.erase(found);
    }
    unclaimed(label, result, stalled);
}

void LaunchPipeline::unclaimed(const std::string& label, const LaunchOutcome& result, bool stalled) {
    Daemon& d = daemon_;
    const auto* process = std::get_if<LaunchedProcess>(&result);
    if (process == nullptr) {
        return;
    }
    if (d.stopped() && !stalled) {
        d.log().info(
            "spawn.after.stop",
            {{"label", label}, {"pid", std::to_string(process->pid)}, {"action", "left for adoption"}});
        return;
    }
    d.log().warning("spawn.orphaned", {{"label", label}, {"pid", std::to_string(process->pid)}});
    killOrphan(process->pid, label);
}

void LaunchPipeline::killOrphan(std::int32_t pid, const std::string& label) {
    Daemon& d = daemon_;
    try {
        d.deps().launcher->signal(pid, SupervisorSignal::kill);
    } catch (const std::exception&) {
    }
    d.pools().offload(
        d.pools().orphans(),
        [pid, wait = d.deps().waitChild]() {
            for (int attempt = 0; attempt < 100; ++attempt) {
                if (wait(pid).state != ChildWait::State::running) {
                    break;
                }
                ::usleep(50'000);
            }
            return 0;
        },
        [&d, pid, label](int) { d.jobs().removeSpawnRecord(label, pid); });
}

// ---- Skipped starts ----

void LaunchPipeline::skip(const std::string& label, const std::string& reason, bool record,
                          LogFields fields) {
    Daemon& d = daemon_;
    fields["label"] = label;
    fields["reason"] = reason;
    d.log().error("spawn.skipped", fields);
    JobEntry* entry = d.jobs().find(label);
    if (entry == nullptr) {
        return;
    }
    bool mayRecord = record;
    if (const auto* starting = entry->sup.phase.as<SupervisorPhase::Starting>()) {
        mayRecord = record && !starting->stopPending;
    }
    const Date now = d.now();
    if (auto run = entry->book.skippedStart(label, entry->trigger, entry->queuedMs, reason, mayRecord, now,
                                            d.config().skipRecordInterval)) {
        d.appendRun(*run);
    }
    d.send(label, SupervisorEvent::startSkipped(reason));
}

}  // namespace marnow
