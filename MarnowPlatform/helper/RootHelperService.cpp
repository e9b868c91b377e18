#include "MarnowPlatform/helper/RootHelperService.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "MarnowPlatform/launch/SecureLog.hpp"
#include "MarnowPlatform/launch/SpawnRecordFile.hpp"
#include "MarnowPlatform/linux/ThreadName.hpp"
#include "MarnowPlatform/safety/LaunchPermissionProbe.hpp"
#include "MarnowPlatform/state/StateStore.hpp"
#include "MarnowPlatform/util/SecureBytes.hpp"
#include "core/Product.hpp"
#include "core/crypto/Hex.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "core/scheduling/Governor.hpp"

namespace marnow {

// The running table, shared with the threads that wait for the jobs' exits
// (which may outlive the service).
class RootHelperService::Table {
  public:
    void set(const std::string& label, Running entry) {
        const MutexLock lock(mutex_);
        entries_[label] = entry;
    }
    void addChild(std::int32_t pid) {
        const MutexLock lock(mutex_);
        children_.insert(pid);
    }
    // Reaps a child that has ended, under the lock that a signal to its
    // group takes too, and forgets it and the label's entry for it.
    void reap(std::int32_t pid, const std::function<void(std::int32_t)>& reapChild) {
        const MutexLock lock(mutex_);
        if (reapChild) {
            reapChild(pid);
        }
        children_.erase(pid);
        for (auto it = entries_.begin(); it != entries_.end();) {
            it = it->second.pid == pid ? entries_.erase(it) : std::next(it);
        }
    }
    // The label's pid when it is alive (its start time still matches, or,
    // when none could be read, it is this helper's unreaped child), with
    // `act` called on it under the lock. A child's reaper takes the same
    // lock and removes the entry as it reaps, so for a job this helper
    // started the pid and the group it leads are still the job's while
    // `act` runs, even once it ended. A stale entry is removed.
    std::optional<std::int32_t> whileLive(const std::string& label, const ProcessTable& processes,
                                          const std::function<void(std::int32_t)>& act) {
        const MutexLock lock(mutex_);
        const auto found = entries_.find(label);
        if (found == entries_.end()) {
            return std::nullopt;
        }
        const Running entry = found->second;
        bool live = false;
        if (entry.startTime) {
            const std::optional<ProcessStartTime> now = processes.startTime(entry.pid);
            live = now && *now == *entry.startTime;
        } else {
            // Its start time could not be read, but it is ours and not
            // reaped: the pid cannot have been reused.
            live = children_.count(entry.pid) != 0;
        }
        if (!live) {
            entries_.erase(found);
            return std::nullopt;
        }
        if (act) {
            act(entry.pid);
        }
        return entry.pid;
    }
    std::map<std::string, Running> copy() const {
        const MutexLock lock(mutex_);
        return entries_;
    }

  private:
    mutable Mutex mutex_;
    std::map<std::string, Running> entries_ GUARDED_BY(mutex_);
    // Pids this helper started and has not reaped yet.
    std::set<std::int32_t> children_ GUARDED_BY(mutex_);
};

namespace {

HelperResponse refuse(const HelperRequest& request, HelperErrorCode code, std::string message) {
    return HelperResponse::failure(request.id, HelperError(code, std::move(message)));
}

// The text of an error as the logs show it.
std::string errorText(const std::exception& error) {
    return error.what();
}

std::string readRootHome() {
    std::vector<char> buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(0, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return "/root";
}

}  // namespace

// ---------------------------------------------------------------------------
// Statics

const std::string& RootHelperService::rootHome() {
    static const std::string home = readRootHome();
    return home;
}

const EnvironmentMap& RootHelperService::rootEnvironment() {
    static const EnvironmentMap environment{
        {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
        {"HOME", rootHome()},
        {"USER", "root"},
        {"LOGNAME", "root"},
    };
    return environment;
}

RootHelperService::LaunchCheck RootHelperService::makeLaunchCheck(std::uint32_t jobUid, LaunchProbe probe) {
    return
        [jobUid, probe = std::move(probe)](
            const RootJobSpec& spec, const EnvironmentMap& environment) -> std::optional<UnsafePermission> {
            std::vector<std::string> paths;
            if (spec.workingDirectory) {
                paths.push_back(*spec.workingDirectory);
            }
            paths.push_back(spec.stdoutPath);
            paths.push_back(spec.stderrPath);
            if (std::optional<UnsafePermission> found = LaunchPermissionProbe::checkPaths(paths, jobUid)) {
                return found;
            }
            std::vector<std::string> required;
            if (!spec.argv.empty()) {
                required.push_back(spec.argv.front());
            }
            if (spec.workingDirectory) {
                required.push_back(*spec.workingDirectory);
            }
            if (std::optional<UnsafePermission> found =
                    LaunchPermissionProbe::rootStrictProblem(required, {spec.stdoutPath, spec.stderrPath})) {
                return found;
            }
            const JobDefinition job(spec.label, spec.argv, false, std::string(), spec.workingDirectory,
                                    JobEnvironment{}, std::nullopt, std::nullopt, Triggers{}, Limits{},
                                    Policy{}, std::nullopt);
            if (probe) {
                return probe(job, environment, jobUid);
            }
            return LaunchPermissionProbe::check(job, rootHome(), environment, jobUid);
        };
}

const RootHelperService::LaunchCheck& RootHelperService::systemLaunchCheck() {
    static const LaunchCheck check = makeLaunchCheck(0);
    return check;
}

const RootHelperService::LogCheck& RootHelperService::systemLogCheck() {
    static const LogCheck check = [](const std::string& path) { return SecureLog::problem(path, {0}); };
    return check;
}

RootHelperService::ChildWaiter RootHelperService::ChildWaiter::system() {
    return ChildWaiter{
        [](std::int32_t pid) {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
        },
        [](std::int32_t pid) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }};
}

std::string RootHelperService::randomNonce() {
    unsigned char bytes[16];
    if (!fillRandom(bytes, sizeof bytes)) {
        throw std::runtime_error("no random bytes for a nonce");
    }
    return hex::encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// ---------------------------------------------------------------------------
// Construction

RootHelperService::RootHelperService(RootAllowlistStore store, std::shared_ptr<ProcessLauncher> launcher,
                                     std::string shimPath, ShimCheck shimCheck,
                                     std::shared_ptr<const ProcessTable> processTable,
                                     LaunchCheck launchCheck, LogCheck logCheck, ChildWaiter childWaiter,
                                     std::shared_ptr<const AdminAuthorizer> authorizer,
                                     std::shared_ptr<const AdminRightGuard> rightGuard, Now now,
                                     MakeNonce makeNonce)
    : store_(std::move(store)),
      launcher_(std::move(launcher)),
      shimPath_(std::move(shimPath)),
      shimCheck_(std::move(shimCheck)),
      processTable_(std::move(processTable)),
      launchCheck_(std::move(launchCheck)),
      logCheck_(std::move(logCheck)),
      childWaiter_(std::move(childWaiter)),
      authorizer_(std::move(authorizer)),
      running_(std::make_shared<Table>()),
      rightGuard_(std::move(rightGuard)),
      now_(std::move(now)),
      makeNonce_(std::move(makeNonce)),
      log_(makeModuleLogger("helper")) {}

RootHelperService::~RootHelperService() = default;

// ---------------------------------------------------------------------------
// Dispatch

HelperResponse RootHelperService::handle(const HelperRequest& request, HelperRole role,
                                         const std::optional<std::string>& peerToken,
                                         const PeerPresence& stillConnected) {
    if (!allowedRoles(request.verb).contains(role)) {
        log_.error("helper.forbidden",
                   {{"verb", std::string(rawValue(request.verb))}, {"role", std::string(rawValue(role))}});
        return refuse(
            request, HelperErrorCode::forbidden,
            "the " + std::string(rawValue(role)) + " may not send " + std::string(rawValue(request.verb)));
    }
    switch (request.verb) {
        case HelperVerb::ping:
            return HelperResponse::success(
                request.id, JSONValue::object({{"pong", JSONValue(true)}, {"protocol", JSONValue(1)}}));
        case HelperVerb::list:
            return list(request);
        case HelperVerb::run:
            return run(request, stillConnected);
        case HelperVerb::stop:
            return stop(request);
        case HelperVerb::begin:
            return begin(request, peerToken);
        case HelperVerb::approve:
        case HelperVerb::revoke:
            return mutate(request, peerToken);
    }
    return refuse(request, HelperErrorCode::badRequest, "unknown verb");
}

// ---------------------------------------------------------------------------
// The running table

std::optional<std::int32_t> RootHelperService::livePid(const std::string& label) {
    return running_->whileLive(label, *processTable_, {});
}

std::map<std::string, RootHelperService::Running> RootHelperService::runningTable() const {
    return running_->copy();
}

EnvironmentMap RootHelperService::environmentFor(const RootJobSpec& spec) const {
    EnvironmentMap environment = rootEnvironment();
    for (const auto& [name, value] : spec.environment) {
        environment[name] = value;
    }
    return environment;
}

// ---------------------------------------------------------------------------
// list

HelperResponse RootHelperService::list(const HelperRequest& request) {
    const RootAllowlistStore::LoadedAllowlist allowlist = store_.loadAllowlist();
    const RootAllowlistStore::LoadedLedger ledger = store_.loadLedger();
    JSONValue::Object result;
    if (!allowlist.list) {
        result["jobs"] = JSONValue::array();
        result["problem"] = JSONValue("allowlist: " + allowlist.reason);
        return HelperResponse::success(request.id, JSONValue(std::move(result)));
    }
    JSONValue::Array jobs;
    for (const auto& [label, spec] : allowlist.list->jobs) {
        const std::string canonical = spec.canonicalData();
        const std::optional<std::int32_t> pid = livePid(label);
        jobs.push_back(JSONValue::object({
            {"label", JSONValue(label)},
            {"program", JSONValue(spec.argv.empty() ? std::string() : spec.argv.front())},
            {"approved", JSONValue(ledger.ledger.has_value() && ledger.ledger->approves(label, canonical))},
            {"sha256", JSONValue(LedgerHash::sha256Hex(canonical))},
            {"running", pid ? JSONValue(static_cast<std::int64_t>(*pid)) : JSONValue::null()},
        }));
    }
    result["jobs"] = JSONValue(std::move(jobs));
    if (!ledger.ledger) {
        result["problem"] = JSONValue("ledger: " + ledger.reason);
    }
    return HelperResponse::success(request.id, JSONValue(std::move(result)));
}

// ---------------------------------------------------------------------------
// run

HelperResponse RootHelperService::run(const HelperRequest& request, const PeerPresence& stillConnected) {
    if (!request.label) {
        return refuse(request, HelperErrorCode::badRequest, "run needs a label");
    }
    const std::string& label = *request.label;
    const MutexLock gate(launchGate_);

    const RootRunDecision decision = store_.decide(label);
    if (const RootRefusal* refusal = decision.ifRefused()) {
        log_.error("helper.run.refused", {{"label", label}, {"reason", refusal->text()}});
        return refuse(request, HelperErrorCode::refused, refusal->message());
    }
    const RootJobSpec& spec = *decision.ifRun();
    if (const std::optional<std::int32_t> pid = livePid(label)) {
        return refuse(request, HelperErrorCode::invalidState,
                      "already running (pid " + std::to_string(*pid) + ")");
    }
    const EnvironmentMap environment = environmentFor(spec);

    if (const std::optional<std::string> problem = shimCheck_(shimPath_)) {
        log_.error("helper.run.shim", {{"why", *problem}});
        return refuse(request, HelperErrorCode::unsafePermissions,
                      "the exec shim is not trustworthy: " + *problem);
    }
    std::optional<std::string> logProblem = logCheck_(spec.stdoutPath);
    if (!logProblem) {
        logProblem = logCheck_(spec.stderrPath);
    }
    if (logProblem) {
        log_.error("helper.run.log", {{"label", label}, {"why", *logProblem}});
        return refuse(request, HelperErrorCode::unsafePermissions, "log path refused: " + *logProblem);
    }
    if (const std::optional<UnsafePermission> unsafe = launchCheck_(spec, environment)) {
        log_.error("helper.run.unsafe", {{"label", label}, {"path", unsafe->path}, {"why", unsafe->why}});
        return refuse(
            request, HelperErrorCode::unsafePermissions,
            unsafe->path + " is " + unsafe->why +
                "; a root job's program and every directory above it must belong to root and be writable "
                "by root alone");
    }

    // The checks above can take a while, and more so behind other runs
    // waiting for the gate; a requester whose time-out ran out meanwhile
    // has reported a failure, and a job started now would run unasked.
    if (stillConnected && !stillConnected()) {
        log_.error("helper.run.abandoned", {{"label", label}});
        return refuse(request, HelperErrorCode::refused,
                      "the requester went away before the job started; it was not started");
    }

    LaunchRequest launch;
    launch.label = label;
    launch.argv = spec.argv;
    launch.environment = Environment(environment.begin(), environment.end());
    launch.workingDirectory = spec.workingDirectory;
    launch.stdoutPath = spec.stdoutPath;
    launch.stderrPath = spec.stderrPath;
    launch.knobs =
        Governor::knobs(Limits{}, GovernorSettings{.maxPriorityWait = 900, .maxLoadDeferral = 3600});
    launch.stateRoot = store_.paths().dataDir;
    launch.rootLogOwnerUid = 0;

    LaunchedProcess launched;
    try {
        launched = launcher_->launch(launch);
    } catch (const LaunchError& error) {
        log_.error("helper.run.failed", {{"label", label}, {"error", errorText(error)}});
        return refuse(request, HelperErrorCode::spawnFailed, "could not start the job");
    } catch (const std::exception& error) {
        log_.error("helper.run.failed", {{"label", label}, {"error", errorText(error)}});
        return refuse(request, HelperErrorCode::internal, "could not start the job");
    }

    running_->addChild(launched.pid);
    running_->set(label, Running{launched.pid, launched.startTime});
    try {
        std::thread([table = running_, waiter = childWaiter_, pid = launched.pid] {
            nameCurrentThread("helper.reap");
            try {
                if (waiter.awaitEnd) {
                    waiter.awaitEnd(pid);
                }
                // Ended, not yet reaped: a stop until now signalled the
                // job's own group. The reap waits for such a stop.
                table->reap(pid, waiter.reap);
            } catch (...) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread for the wait: the job runs on, and an exit nobody waits
        // for stays a zombie until the helper ends.
    }
    log_.info("helper.run.started", {{"label", label}, {"pid", std::to_string(launched.pid)}});
    return HelperResponse::success(
        request.id,
        JSONValue::object({{"label", JSONValue(label)}, {"pid", JSONValue(std::int64_t{launched.pid})}}));
}

// ---------------------------------------------------------------------------
// stop

HelperResponse RootHelperService::stop(const HelperRequest& request) {
    if (!request.label) {
        return refuse(request, HelperErrorCode::badRequest, "stop needs a label");
    }
    const std::string& label = *request.label;
    bool signalled = false;
    std::optional<std::int32_t> pid;
    try {
        // Signalled while the job's pid cannot go to anyone else (see
        // Table::whileLive): never after its reaper released it.
        pid = running_->whileLive(label, *processTable_, [&](std::int32_t live) {
            signalled = launcher_->signal(live, SupervisorSignal::term);
        });
    } catch (const std::exception& error) {
        log_.error("helper.stop.failed", {{"label", label}, {"error", errorText(error)}});
        return refuse(request, HelperErrorCode::internal, "could not signal the job");
    }
    if (!pid) {
        return HelperResponse::success(
            request.id, JSONValue::object({{"label", JSONValue(label)}, {"signalled", JSONValue(false)}}));
    }
    log_.info("helper.stop",
              {{"label", label}, {"pid", std::to_string(*pid)}, {"signalled", signalled ? "true" : "false"}});
    return HelperResponse::success(
        request.id, JSONValue::object({{"label", JSONValue(label)}, {"signalled", JSONValue(signalled)}}));
}

// ---------------------------------------------------------------------------
// Adoption

void RootHelperService::adoptSurvivors() {
    const std::string folder = store_.paths().dataDir + "/state/spawn";
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
        names.emplace_back(entry->d_name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        constexpr std::string_view kSuffix = ".json";
        if (name.empty() || name.front() == '.' || name.size() <= kSuffix.size() ||
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
            continue;
        }
        const std::string label = name.substr(0, name.size() - kSuffix.size());
        try {
            StateStore::validate(label);
        } catch (const std::exception&) {
            continue;
        }
        const std::string path = folder + "/" + name;
        const std::optional<SpawnRecord> record = SpawnRecordFile::read(path);
        if (record && record->pid > 0) {
            const std::optional<ProcessStartTime> start = processTable_->startTime(record->pid);
            if (start && *start == record->pidStartTime) {
                running_->set(label, Running{record->pid, record->pidStartTime});
                log_.info("helper.adopted", {{"label", label}, {"pid", std::to_string(record->pid)}});
                continue;
            }
        }
        ::unlink(path.c_str());
    }
}

}  // namespace marnow
