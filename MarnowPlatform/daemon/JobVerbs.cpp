// The job verbs of the control protocol: enable and disable, stop, reload,
// kickstart and runNow (ControlVerbs.hpp).
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <cmath>

#include "MarnowPlatform/daemon/ControlVerbs.hpp"
#include "MarnowPlatform/daemon/Daemon.hpp"
#include "core/helper/HelperAnswerText.hpp"

namespace marnow {

namespace {

// The refusal of enable while the job file on disk is not the definition the
// daemon runs. A file that only waits for the owner's approval (a new or
// changed job file under a ledger that can be trusted) points at approve;
// any other problem is named as it is. Both name disable, which sets that
// file aside and switches the approved version off.
IPCError invalidFileError(const JobEntry& entry, bool waitsForApproval) {
    const std::string& label = entry.def.label;
    if (waitsForApproval) {
        return IPCError(IPCErrorCode::invalidState,
                        "jobs/" + label +
                            ".json waits for your approval: review it with 'marnowctl approve " + label +
                            "' first; enable would overwrite it ('marnowctl disable " + label +
                            "' sets that change aside and switches the approved version off)");
    }
    return IPCError(IPCErrorCode::invalidState,
                    "the job file is invalid (" + entry.invalidReasons.front() +
                        "); fix it first, enable would overwrite your edit ('marnowctl disable " + label +
                        "' sets the file aside and switches the approved version off)");
}

// Seconds as a decimal with at least one fractional digit: 1 -> "1.0".
std::string decimalSeconds(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// The control error a helper refusal becomes.
IPCErrorCode controlCode(HelperErrorCode code) {
    switch (code) {
        case HelperErrorCode::forbidden:
        case HelperErrorCode::refused:
            return IPCErrorCode::forbidden;
        case HelperErrorCode::invalidState:
        case HelperErrorCode::unsafePermissions:
            return IPCErrorCode::invalidState;
        case HelperErrorCode::badRequest:
        case HelperErrorCode::tooLarge:
        case HelperErrorCode::spawnFailed:
        case HelperErrorCode::internal:
            return IPCErrorCode::internal;
    }
    return IPCErrorCode::internal;
}

JSONValue enabledResult(const std::string& label, bool enabled, bool changed) {
    return JSONValue::object(
        {{"label", JSONValue(label)}, {"enabled", JSONValue(enabled)}, {"changed", JSONValue(changed)}});
}

// Resumes after `seconds` of the daemon's clock.
asio::awaitable<void> pauseFor(Daemon& d, double seconds) {
    auto clock = d.sharedClock();
    auto& io = d.io();
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [clock, &io, seconds](auto handler) {
            // The clock keeps its function copyable: the handler is shared.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            clock->after(io, DaemonClock::roundedUpMilliseconds(seconds),
                         [shared] { std::move (*shared)(); });
        },
        asio::use_awaitable);
    co_await std::move(waiting);
}

}  // namespace

asio::awaitable<JSONValue> ControlVerbs::jobVerb(const IPCRequest& request, std::optional<JobEntry> entry) {
    // Each verb's operation is made in a statement of its own and then
    // awaited: g++ 12 destroys temporaries inside a co_await expression twice.
    switch (request.verb) {
        case IPCVerb::enable:
        case IPCVerb::disable: {
            const bool enable = request.verb == IPCVerb::enable;
            if (!entry) {
                // Only disable gets here without an entry: a file never approved.
                co_return daemon_.setAside().switchOffNeverApproved(*request.label);
            }
            auto verb = setEnabled(*entry, enable, enable && request.force);
            co_return co_await std::move(verb);
        }
        case IPCVerb::kickstart:
        case IPCVerb::runNow: {
            const bool runNow = request.verb == IPCVerb::runNow;
            const bool kill = runNow ? false : request.kill;
            if (entry->def.policy.runAs == RunAs::root) {
                auto verb = kickstartRootJob(*entry, kill, runNow);
                co_return co_await std::move(verb);
            }
            co_return kickstartLocalJob(*entry, kill, runNow);
        }
        case IPCVerb::stop:
            if (entry->def.policy.runAs == RunAs::root) {
                auto verb = stopViaHelper(*entry);
                co_return co_await std::move(verb);
            }
            co_return stopLocalJob(*entry);
        case IPCVerb::reload:
            checkReloadRate();
            co_return reload();
        default:
            break;
    }
    throw IPCError(IPCErrorCode::unsupported, "not available in this build");
}

// ---- enable and disable ----

asio::awaitable<JSONValue> ControlVerbs::setEnabled(JobEntry entry, bool enable, bool force) {
    Daemon& d = daemon_;
    const std::string label = entry.def.label;
    if (enable && !entry.invalidReasons.empty()) {
        throw invalidFileError(entry, waitsForApproval(label));
    }
    if (enable) {
        const auto& policy = entry.def.policy;
        if (policy.keepNative) {
            throw IPCError(IPCErrorCode::unsupported,
                           "job stays under launchd (" + *policy.keepNative + "); it cannot be enabled here");
        }
        if (policy.runAs == RunAs::root) {
            if (!d.deps().rootHelper) {
                throw IPCError(IPCErrorCode::unsupported, HelperAnswerText::noClient());
            }
            if (entry.def.triggers.keepAlive.isActive()) {
                throw IPCError(
                    IPCErrorCode::unsupported,
                    "root jobs with keepAlive cannot be enabled; schedule them with interval, calendar, "
                    "watchPaths or atStart");
            }
        }
        if (!force && (!entry.def.enabled || entry.gate)) {
            auto checking = d.launchd().check(label, d.launchd().migrationSnapshot());
            if (auto refusal = co_await std::move(checking)) {
                throw *refusal;
            }
        }
    }
    co_return writeEnabled(label, enable, force);
}

JSONValue ControlVerbs::writeEnabled(const std::string& label, bool enable, bool force) {
    Daemon& d = daemon_;
    JobEntry* found = d.jobs().find(label);
    if (found == nullptr || found->removing) {
        throw IPCError(IPCErrorCode::unknownLabel, "no job with the label '" + label + "'");
    }
    if (!found->invalidReasons.empty()) {
        if (enable) {
            throw invalidFileError(*found, waitsForApproval(label));
        }
        return d.setAside().switchOff(label, waitsForApproval(label));
    }
    JobEntry& fresh = *found;
    const bool fileEnabled = fresh.def.enabled;
    if (enable && fileEnabled) {
        if (fresh.gate) {
            fresh.gate.reset();
            fresh.gatePassed = true;
            fresh.forcedEnable = force;
            d.jobs().applyDefinitionChange(label, false);
            d.watchers().refreshPaths();
            d.ticker().restart();
            d.log().info("job.gate.released", {{"label", label}, {"forced", force ? "true" : "false"}});
            return enabledResult(label, true, true);
        }
        if (force) {
            fresh.forcedEnable = true;
            d.saveState(label);
            std::erase(d.jobs().verdicts().droppedForcedEnableLabels, label);
        }
        return enabledResult(label, true, false);
    }
    if (!enable && !fileEnabled) {
        return enabledResult(label, false, false);
    }

    fresh.restartAfterStop = false;
    const bool wasActiveBefore = d.jobs().eligible(fresh);
    JobDefinition changed = fresh.def;
    changed.enabled = enable;
    std::string data;
    try {
        data = d.jobs().writeJobFile(changed);
    } catch (const DaemonLedgerError& e) {
        if (e.kind() == DaemonLedgerError::Kind::foreign && !enable) {
            // The file changed behind the daemon: after the rescan, a file
            // that is not the approved one is set aside like any other.
            d.log().error("job.write.failed", {{"label", label}, {"error", "foreign"}});
            d.jobs().reload(false);
            if (JobEntry* again = d.jobs().find(label);
                again != nullptr && !again->removing && !again->invalidReasons.empty()) {
                return d.setAside().switchOff(label, waitsForApproval(label));
            }
            throw IPCError(IPCErrorCode::invalidState, JobSetAside::changedSinceScan);
        }
        d.setAside().refuseWrite(label, e);
    } catch (const std::exception& e) {
        d.log().error("job.write.failed", {{"label", label}, {"error", e.what()}});
        throw IPCError(IPCErrorCode::internal, "could not write the job file");
    }
    if (JobEntry* again = d.jobs().find(label)) {
        again->def = changed;
        again->fileDigest = SHA256::digest(data);
        again->gatePassed = true;
        again->forcedEnable = force && enable;
    }
    d.jobs().applyDefinitionChange(label, wasActiveBefore);
    d.watchers().refreshPaths();
    d.externalPlists().writeOwnedLabels();
    d.ticker().restart();
    d.log().info("job.enabled.changed", {{"label", label}, {"enabled", enable ? "true" : "false"}});
    return enabledResult(label, enable, true);
}

// ---- stop and reload ----

JSONValue ControlVerbs::stopLocalJob(const JobEntry& entry) {
    const std::string label = entry.def.label;
    const std::string action = entry.sup.phase.is<SupervisorPhase::Idle>() ? "held" : "stopping";
    if (JobEntry* found = daemon_.jobs().find(label)) {
        found->restartAfterStop = false;
        found->stoppedByOwner = true;
    }
    daemon_.send(label, SupervisorEvent::stopRequested());
    return kickstartResult(label, action);
}

asio::awaitable<JSONValue> ControlVerbs::stopViaHelper(JobEntry entry) {
    Daemon& d = daemon_;
    // Without a helper (none configured, or the job stays under launchd) the
    // local stop answers. A configured helper that cannot be reached or that
    // refuses is the verb's error: a local stop would report the job stopped
    // while its root process may still run.
    if (!d.deps().rootHelper || entry.def.policy.keepNative) {
        co_return stopLocalJob(entry);
    }
    const std::string label = entry.def.label;
    auto asking = d.rootJobs().request(HelperVerb::stop, label, std::nullopt);
    const HelperResponse response = co_await std::move(asking);
    if (response.error) {
        d.log().info("root.helper.stop.refused",
                     {{"label", label}, {"code", std::string(rawValue(response.error->code))}});
        throw IPCError(controlCode(response.error->code), response.error->message);
    }
    bool signalled = false;
    if (response.result) {
        if (const auto* member = response.result->find("signalled"); member && member->ifBool()) {
            signalled = *member->ifBool();
        }
    }
    if (JobEntry* found = d.jobs().find(label)) {
        found->restartAfterStop = false;
        found->stoppedByOwner = true;
    }
    d.send(label, SupervisorEvent::stopRequested());
    co_return JSONValue::object({{"label", JSONValue(label)},
                                 {"action", JSONValue(signalled ? "stopping" : "held")},
                                 {"phase", JSONValue("helper")}});
}

void ControlVerbs::checkReloadRate() {
    // Measured on the raw uptime (the monotonic clock): setting the wall
    // clock neither opens nor closes the window.
    const std::uint64_t now = daemon_.clock().uptimeNanos();
    if (lastReload_) {
        const std::uint64_t since = now - *lastReload_;
        if (static_cast<double>(since) / 1e9 < daemon_.config().reloadMinInterval) {
            const auto ms = static_cast<std::int64_t>(since / 1'000'000);
            throw IPCError(IPCErrorCode::rateLimited,
                           "reload ran " + std::to_string(ms) + " ms ago; at most one every " +
                               decimalSeconds(daemon_.config().reloadMinInterval) + " s");
        }
    }
    lastReload_ = now;
}

JSONValue ControlVerbs::reload() {
    Daemon& d = daemon_;
    const bool applied = d.loadSettings();
    if (applied) {
        d.dispatchGovernor();
    }
    d.jobs().reload(false);
    d.externalPlists().detect();
    d.externalPlists().writeOwnedLabels();
    return JSONValue::object(
        {{"settings", JSONValue(applied ? "applied" : "kept")},
         {"jobs", JSONValue(static_cast<std::int64_t>(d.jobs().size()))},
         {"invalid", JSONValue(d.jobs().invalidCount())},
         {"unapproved", JSONValue(static_cast<std::int64_t>(d.jobs().verdicts().unapprovedFiles.size()))}});
}

// ---- kickstart and runNow ----

void ControlVerbs::checkLocalStart(const JobEntry& entry) const {
    const auto& def = entry.def;
    if (def.policy.keepNative) {
        throw IPCError(IPCErrorCode::unsupported, "job stays under launchd (" + *def.policy.keepNative + ")");
    }
    if (def.policy.runAs == RunAs::root) {
        throw IPCError(IPCErrorCode::unsupported, "root jobs need the privileged helper");
    }
    if (!def.enabled) {
        throw IPCError(IPCErrorCode::invalidState, "job is disabled");
    }
    if (entry.gate) {
        throw IPCError(IPCErrorCode::invalidState, "job is held (" + std::string(rawValue(*entry.gate)) +
                                                       "); enable it with force to release");
    }
}

JSONValue ControlVerbs::kickstartLocalJob(const JobEntry& entry, bool kill, bool runNow) {
    Daemon& d = daemon_;
    checkLocalStart(entry);
    const std::string label = entry.def.label;
    if (entry.stoppedByOwner) {
        if (JobEntry* found = d.jobs().find(label)) {
            found->stoppedByOwner = false;
        }
        d.saveState(label);
    }
    const auto phaseOf = [&d, &label]() -> const SupervisorPhase* {
        const JobEntry* found = d.jobs().find(label);
        return found == nullptr ? nullptr : &found->sup.phase;
    };
    const auto setHint = [&d, &label] {
        if (JobEntry* found = d.jobs().find(label)) {
            found->trigger = RunTrigger::manual;
        }
    };
    const SupervisorPhase* phase = phaseOf();
    std::string action;
    if (phase == nullptr) {
        action = "started";
    } else if (phase->is<SupervisorPhase::Starting>() || phase->is<SupervisorPhase::Running>() ||
               phase->is<SupervisorPhase::Stopping>()) {
        if (runNow) {
            throw IPCError(IPCErrorCode::invalidState, "job is already " + std::string(phase->name()));
        }
        if (kill) {
            d.jobs().find(label)->restartAfterStop = true;
            d.send(label, SupervisorEvent::stopRequested());
            action = "restarting";
        } else {
            d.send(label, SupervisorEvent::startRequested());
            action = "alreadyRunning";
        }
    } else if (phase->is<SupervisorPhase::Queued>()) {
        if (runNow) {
            throw IPCError(IPCErrorCode::invalidState, "job is already queued");
        }
        if (kill) {
            d.send(label, SupervisorEvent::stopRequested());
            setHint();
            d.send(label, SupervisorEvent::startRequested());
            action = "restarting";
        } else {
            d.send(label, SupervisorEvent::startRequested());
            action = "queued";
        }
    } else if (phase->is<SupervisorPhase::Backoff>()) {
        action = "pending";
    } else {  // crashLoop or idle
        setHint();
        d.send(label, SupervisorEvent::startRequested());
        const SupervisorPhase* after = phaseOf();
        if (after != nullptr && after->is<SupervisorPhase::Backoff>()) {
            action = "pending";
        } else if (after != nullptr && after->is<SupervisorPhase::Queued>()) {
            action = "queued";
        } else {
            action = "started";
        }
    }
    return kickstartResult(label, action);
}

asio::awaitable<JSONValue> ControlVerbs::kickstartRootJob(JobEntry entry, bool kill, bool runNow) {
    Daemon& d = daemon_;
    // The helper decides by its own approvals whether the job may run; the
    // daemon checks neither enabled, held nor phase here.
    const std::string label = entry.def.label;
    const std::optional<std::string> keepNative = entry.def.policy.keepNative;
    if (entry.stoppedByOwner) {
        if (JobEntry* found = d.jobs().find(label)) {
            found->stoppedByOwner = false;
        }
        d.saveState(label);
    }
    if (kill) {
        // Its answer does not matter: the run request below tells whether
        // the old process is gone.
        auto stopping = d.rootJobs().request(HelperVerb::stop, label, keepNative, RunTrigger::manual);
        co_await std::move(stopping);
    }
    auto running = d.rootJobs().request(HelperVerb::run, label, keepNative, RunTrigger::manual);
    HelperResponse response = co_await std::move(running);
    // After a kill the old process may take a moment to exit: the helper
    // answers invalidState until it has. Seven run requests in all.
    const auto stillRunning = [](const HelperResponse& r) {
        return r.error && r.error->code == HelperErrorCode::invalidState;
    };
    for (int retry = 0; kill && retry < 6 && stillRunning(response); ++retry) {
        auto pausing = pauseFor(d, 0.5);
        co_await std::move(pausing);
        auto again = d.rootJobs().request(HelperVerb::run, label, keepNative, RunTrigger::manual);
        response = co_await std::move(again);
    }
    if (!response.error) {
        d.log().info("root.job.started", {{"label", label}});
        JSONValue::Object result{{"label", JSONValue(label)},
                                 {"action", JSONValue(kill ? "restarting" : "started")},
                                 {"phase", JSONValue("helper")}};
        if (response.result) {
            if (const auto* pid = response.result->find("pid")) {
                result["pid"] = *pid;
            }
        }
        co_return JSONValue(std::move(result));
    }
    if (stillRunning(response) && !kill && !runNow) {
        co_return JSONValue::object({{"label", JSONValue(label)},
                                     {"action", JSONValue("alreadyRunning")},
                                     {"phase", JSONValue("helper")}});
    }
    throw IPCError(controlCode(response.error->code), response.error->message);
}

JSONValue ControlVerbs::kickstartResult(const std::string& label, const std::string& action) const {
    const JobEntry* found = daemon_.jobs().find(label);
    JSONValue::Object result{
        {"label", JSONValue(label)},
        {"action", JSONValue(action)},
        {"phase", JSONValue(found == nullptr ? std::string("gone") : std::string(found->sup.phase.name()))}};
    if (found != nullptr && !found->invalidReasons.empty()) {
        result["invalid"] = JSONValue(true);
        result["warning"] = JSONValue("the job file is invalid; this ran the last good definition");
    }
    return JSONValue(std::move(result));
}

}  // namespace marnow
