// Root jobs: the daemon keeps their schedules but never spawns them; it asks
// the privileged helper to run or stop them by label and logs the answer.
// The exchange runs on a pool, so a slow helper never holds the executor;
// its answer changes no state (the next trigger simply asks again).
#include <sys/stat.h>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/daemon/DaemonOffload.hpp"
#include "MarnowPlatform/util/UUID.hpp"

namespace marnow {
namespace {

// Follows symbolic links, so a dangling link counts as absent. So does a path that stat cannot
// reach for another reason, such as a folder without search permission: the answer is true just
// when stat succeeds.
bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Sends one request to the helper and returns its response, which may itself carry an error:
// refusals are left to the caller, while a kept-native job, an absent helper and a failed exchange
// throw IPCError. The string parameters are taken by value because the coroutine uses label again
// after it has been suspended.
asio::awaitable<HelperResponse> Daemon::sendRootHelperRequest(HelperVerb verb, std::string label,
                                                              std::optional<std::string> keepNative) {
    // Checked before the helper is looked at, so a job that stays under launchd gets this reason
    // even where no helper is configured.
    if (keepNative) {
        throw IPCError(IPCErrorCode::unsupported, "job stays under launchd (" + *keepNative + ")");
    }
    if (!deps_.rootHelper) {
        throw IPCError(IPCErrorCode::unsupported,
                       "root jobs need the privileged helper, which is not installed");
    }
    // The pool work holds its own copies of the helper pointer and the request, so it does not
    // reach into deps_ from another thread.
    auto helper = deps_.rootHelper;
    const HelperRequest request{UUID::random().string(), verb, label};
    // Made first, then awaited: no temporary lives inside the co_await.
    auto asking =
        offloadAwait<HelperExchangeResult>(probePool_, [helper, request] { return helper->send(request); });
    HelperExchangeResult answer = co_await std::move(asking);
    if (const auto* failure = answer.transportError()) {
        log_.info("root.helper.unreachable", {{"label", label}, {"why", failure->description()}});
        throw IPCError(IPCErrorCode::unsupported,
                       "root jobs need the privileged helper, which is not installed");
    }
    // The transport failure has been ruled out above, so the response alternative is the one held
    // and the pointer can be dereferenced.
    co_return std::move(*std::get_if<HelperResponse>(&answer.value));
}

// Suspends the calling coroutine on the daemon's clock without blocking the executor.
// kickstartRootJob() uses it between its run requests, where 0.5 becomes 500 milliseconds.
asio::awaitable<void> Daemon::pauseFor(double seconds) {
    // The timer delivers on the executor; the handler is shared because the
    // clock keeps its function copyable.
    auto clock = clock_;
    auto& io = io_;
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [clock, &io, seconds](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            clock->after(io, DaemonClock::roundedUpMilliseconds(seconds),
                         [shared] { std::move (*shared)(); });
        },
        asio::use_awaitable);
    co_await std::move(waiting);
}

// Handles a trigger for a root job. Checks that fail in the first two tests return silently; a
// quit sentinel or a missing path is recorded in lastSkip and skipCount. When nothing holds the
// job back, the start is recorded and the run request goes to the pool.
void Daemon::requestStart(const std::string& label, const std::string& trigger) {
    auto it = jobs_.find(label);
    if (stopped_ || it == jobs_.end()) {
        return;
    }
    Entry& entry = it->second;
    const JobDefinition& def = entry.def;
    // Unlike kickstartRootJob(), a trigger respects the enabled flag, the gate and an owner's
    // stop. Once stoppedByOwner is set, triggers are dropped here until something clears it, as a
    // kickstart does.
    if (def.policy.runAs != RunAs::root || !def.enabled || entry.gate || def.policy.keepNative ||
        !isRunnable(def) || entry.removing || entry.stoppedByOwner || !deps_.rootHelper) {
        return;
    }
    if (def.policy.quitSentinel && pathExists(*def.policy.quitSentinel)) {
        entry.lastSkip = "quit sentinel present";
        entry.skipCount += 1;
        return;
    }
    // The first missing path ends the check, so lastSkip names one path even when several are
    // absent, and skipCount rises by one per trigger.
    for (const auto& path : def.policy.requiresPaths) {
        if (!pathExists(path)) {
            entry.lastSkip = "waiting for required path " + path;
            entry.skipCount += 1;
            return;
        }
    }
    // Recorded before the helper has answered, so lastStart means the time of the request: it
    // stays set when the helper then refuses or cannot be reached.
    entry.lastStart = deps_.now();
    entry.lastSkip.reset();
    entry.triggerHint = trigger;
    saveState(label);

    auto helper = deps_.rootHelper;
    const HelperRequest request{UUID::random().string(), HelperVerb::run, label};
    offload(
        probePool_, [helper, request] { return helper->send(request); },
        [this, label, trigger](const HelperExchangeResult& answer) {
            const auto& log = log_;
            if (const auto* failure = answer.transportError()) {
                log.error("root.job.schedule.unreachable",
                          {{"label", label}, {"trigger", trigger}, {"why", failure->description()}});
                return;
            }
            const auto* response = answer.response();
            // invalidState means the previous run is still going. That is ordinary for a schedule
            // shorter than the job's run time, so it is logged at info level while other refusals
            // are errors.
            if (response->error && response->error->code == HelperErrorCode::invalidState) {
                log.info("root.job.schedule.alreadyRunning", {{"label", label}, {"trigger", trigger}});
            } else if (response->error) {
                log.error("root.job.schedule.refused",
                          {{"label", label},
                           {"trigger", trigger},
                           {"code", std::string(rawValue(response->error->code))},
                           {"message", response->error->message}});
            } else {
                log.info("root.job.schedule.started", {{"label", label}, {"trigger", trigger}});
            }
        });
}

// Fire-and-forget stop: nothing is returned to the caller, and just a failed exchange is logged. A
// refusal by the helper passes unlogged here; stopViaHelper() is the path that reports it.
void Daemon::stopRootJob(const std::string& label) {
    if (!deps_.rootHelper) {
        return;
    }
    auto helper = deps_.rootHelper;
    const HelperRequest request{UUID::random().string(), HelperVerb::stop, label};
    offload(
        probePool_, [helper, request] { return helper->send(request); },
        [this, label](const HelperExchangeResult& answer) {
            if (const auto* failure = answer.transportError()) {
                log_.info("root.job.stop.unreachable", {{"label", label}, {"why", failure->description()}});
            }
        });
}

}  // namespace marnow
