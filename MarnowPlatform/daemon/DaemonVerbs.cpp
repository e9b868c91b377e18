// The job verbs of the control protocol: enable and disable, stop, reload,
// kickstart and runNow. Each runs on the executor; the ones that wait (the
// enable-time launchd check, the privileged helper) look the job up again
// afterwards and decide on what they find then.
#include <charconv>
#include <cmath>

#include "MarnowPlatform/daemon/Daemon.hpp"

namespace marnow {

namespace {

// Enabling rewrites the whole file from the last good definition, which is why an invalid file is
// refused instead of being replaced.
IPCError invalidFileError(const std::string& firstReason) {
    return IPCError(IPCErrorCode::invalidState,
                    "the job file is invalid (" + firstReason +
                        "); fix it first, enable/disable would overwrite your edit");
}

const char* const kNotInstalled = "root jobs need the privileged helper, which is not installed";

// Seconds as a decimal with at least one fractional digit: 1 -> "1.0".
std::string decimalSeconds(double value) {
    // to_chars writes the shortest form that reads back the same: 2 gives "2" and becomes "2.0",
    // 0.5 stays as it is, and a form with an exponent such as "1e+30" is left alone.
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string ledgerErrorText(const DaemonLedgerError& e) {
    switch (e.kind()) {
        case DaemonLedgerError::Kind::unusable:
            return "unusable(\"" + std::string(e.what()) + "\")";
        case DaemonLedgerError::Kind::busy:
            return "busy";
        case DaemonLedgerError::Kind::foreign:
            return "foreign";
    }
    return e.what();
}

// The control error a helper refusal becomes.
IPCErrorCode controlCode(HelperErrorCode code) {
    // The switch has no default, so a compiler can warn when a new helper code is left out; the
    // return after it covers a value outside the enumerators.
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

// The changed member tells whether this call altered the job, which can be true without a file
// write, as when a gate is released.
JSONValue enabledResult(const std::string& label, bool enabled, bool changed) {
    return JSONValue::object(
        {{"label", JSONValue(label)}, {"enabled", JSONValue(enabled)}, {"changed", JSONValue(changed)}});
}

}  // namespace

// Routes a verb to its operation. The caller must pass an entry for every verb except reload,
// because the other cases dereference it unchecked. The entry is a copy: operations read it for
// their decisions but write through jobs_.
asio::awaitable<JSONValue> Daemon::answerJobVerb(const IPCRequest& request, std::optional<Entry> entry) {
    // Each verb's operation is made in a statement of its own and then
    // awaited: g++ 12 destroys temporaries inside a co_await expression twice.
    switch (request.verb) {
        case IPCVerb::enable:
        case IPCVerb::disable: {
            const bool enable = request.verb == IPCVerb::enable;
            // Force has a meaning for enabling alone; a disable request that carries it is treated
            // as a plain one.
            auto verb = setEnabled(*entry, enable, enable && request.force);
            co_return co_await std::move(verb);
        }
        case IPCVerb::kickstart:
        case IPCVerb::runNow: {
            const bool runNow = request.verb == IPCVerb::runNow;
            // runNow never replaces a running process, so a kill flag sent with it is dropped.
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
            co_return performReload();
        default:
            break;
    }
    throw IPCError(IPCErrorCode::unsupported, "not available in this build");
}

// ---- enable and disable ----

asio::awaitable<JSONValue> Daemon::setEnabled(Entry entry, bool enable, bool force) {
    // Checks whether the job may be enabled, then leaves the change to writeEnabled(). Disabling
    // skips the policy and launchd checks, so a root job can be switched off even with no helper
    // installed.
    const std::string label = entry.def.label;
    if (!entry.invalidReasons.empty()) {
        throw invalidFileError(entry.invalidReasons.front());
    }
    if (enable) {
        const auto& policy = entry.def.policy;
        if (policy.keepNative) {
            throw IPCError(IPCErrorCode::unsupported,
                           "job stays under launchd (" + *policy.keepNative + "); it cannot be enabled here");
        }
        if (policy.runAs == RunAs::root) {
            if (!deps_.rootHelper) {
                throw IPCError(IPCErrorCode::unsupported, kNotInstalled);
            }
            // Keep-alive would need the daemon to supervise the process, and for root jobs it just
            // sends run requests on triggers.
            if (entry.def.triggers.keepAlive.isActive()) {
                throw IPCError(
                    IPCErrorCode::unsupported,
                    "root jobs with keepAlive cannot be enabled; schedule them with interval, calendar, "
                    "watchPaths or atStart");
            }
        }
        // The launchd check is needed when the job is about to become active, that is when it is
        // disabled or held. An enabled job without a gate skips it, and force skips it in any
        // case.
        if (!force && (!entry.def.enabled || entry.gate)) {
            auto checking = launchdCheckTask(label, migrationSnapshot());
            if (auto refusal = co_await std::move(checking)) {
                throw *refusal;
            }
        }
    }
    co_return writeEnabled(label, enable, force);
}

// Applies the change to the entry as it is now, not to the copy the verb began with, since the
// launchd check may have suspended in between. The job may have been removed or its file broken
// meanwhile, so both tests are made again here.
JSONValue Daemon::writeEnabled(const std::string& label, bool enable, bool force) {
    auto it = jobs_.find(label);
    if (it == jobs_.end() || it->second.removing) {
        throw IPCError(IPCErrorCode::unknownLabel, "no job with that label");
    }
    if (!it->second.invalidReasons.empty()) {
        throw invalidFileError(it->second.invalidReasons.front());
    }
    Entry& fresh = it->second;
    const bool fileEnabled = fresh.def.enabled;
    // The file already says enabled, so it is not written. What remains is to release a gate or to
    // record force.
    if (enable && fileEnabled) {
        if (fresh.gate) {
            fresh.gate.reset();
            fresh.gatePassed = true;
            fresh.forcedEnable = force;
            // The second argument is false because the gate kept the job from being active until
            // now.
            applyDefinitionChange(label, false);
            refreshPathWatchers();
            restartTickLoop();
            log_.info("job.gate.released", {{"label", label}, {"forced", force ? "true" : "false"}});
            return enabledResult(label, true, true);
        }
        // Nothing visible changes, so the answer says changed false, but the forced mark is saved
        // for later and the label leaves the list of dropped ones.
        if (force) {
            fresh.forcedEnable = true;
            saveState(label);
            std::erase(verdicts_.droppedForcedEnableLabels, label);
        }
        return enabledResult(label, true, false);
    }
    if (!enable && !fileEnabled) {
        return enabledResult(label, false, false);
    }

    // A kickstart with kill may have left a restart pending; cleared so that the job does not come
    // back after being disabled.
    fresh.restartAfterStop = false;
    // Taken before the definition is replaced, because applyDefinitionChange() is told whether the
    // job was active under the old one.
    const bool wasActiveBefore = eligible(fresh);
    // The new flag goes into a copy, and the entry takes it over after the file is written. If the
    // write throws, memory still agrees with the unchanged definition.
    JobDefinition changed = fresh.def;
    changed.enabled = enable;
    std::string data;
    try {
        data = writeJobFile(changed);
    } catch (const DaemonLedgerError& e) {
        log_.error("job.write.failed", {{"label", label}, {"error", ledgerErrorText(e)}});
        switch (e.kind()) {
            case DaemonLedgerError::Kind::unusable:
                throw IPCError(IPCErrorCode::internal,
                               "the hash ledger is unusable (" + ledgerErrorText(e) +
                                   "); nothing was written. Rebuild it with 'marnowctl ledger "
                                   "rebuild --yes'");
            case DaemonLedgerError::Kind::busy:
                throw IPCError(
                    IPCErrorCode::busy,
                    "the hash ledger is locked by another writer (ctl or the app); nothing was written, try "
                    "again in a moment");
            case DaemonLedgerError::Kind::foreign:
                // The file on disk differs from what was approved, so the jobs are read again
                // before the error goes out. The entry reference held above must not be used after
                // this.
                reloadJobs(false);
                throw IPCError(
                    IPCErrorCode::invalidState,
                    "the job file on disk is not approved (it was changed since the last scan); nothing was "
                    "written. Review it with 'marnowctl approve --list'");
        }
        throw;
    } catch (const std::exception& e) {
        log_.error("job.write.failed", {{"label", label}, {"error", e.what()}});
        throw IPCError(IPCErrorCode::internal, "could not write the job file");
    }
    // Looked up again instead of relying on the iterator from before the write.
    it = jobs_.find(label);
    if (it != jobs_.end()) {
        it->second.def = changed;
        // The digest is taken of the very text that was written, so the entry describes the file
        // now on disk.
        it->second.fileDigest = SHA256::digest(data);
        it->second.gatePassed = true;
        // A disable, like an enable without force, clears an earlier forced mark.
        it->second.forcedEnable = force && enable;
    }
    applyDefinitionChange(label, wasActiveBefore);
    refreshPathWatchers();
    writeOwnedLabels();
    restartTickLoop();
    log_.info("job.enabled.changed", {{"label", label}, {"enabled", enable ? "true" : "false"}});
    return enabledResult(label, enable, true);
}

// ---- stop and reload ----

JSONValue Daemon::stopLocalJob(const Entry& entry) {
    // Stops a job through its own supervisor. The action is chosen from the phase before the event
    // is sent: an idle job answers "held", since there is nothing to end, and the others
    // "stopping". The phase in the answer is read afterwards, so it shows the effect of the event.
    const std::string label = entry.def.label;
    const std::string action = entry.sup.phase.is<SupervisorPhase::Idle>() ? "held" : "stopping";
    if (auto it = jobs_.find(label); it != jobs_.end()) {
        // Both flags are set before the event, so that neither a pending restart nor a keep-alive
        // brings the job back when the process ends.
        it->second.restartAfterStop = false;
        it->second.stoppedByOwner = true;
    }
    send(label, SupervisorEvent::stopRequested());
    return kickstartResult(label, action);
}

// Stops a root job by asking the helper, and marks it as stopped by the owner once the helper has
// agreed. The mark matters beyond this run: requestStart() ignores triggers while it is set.
asio::awaitable<JSONValue> Daemon::stopViaHelper(Entry entry) {
    // Without a helper (none configured, or the job stays under launchd) the
    // local stop answers. A configured helper that cannot be reached or that
    // refuses is the verb's error: a local stop would report the job stopped
    // while its root process may still run.
    if (!deps_.rootHelper || entry.def.policy.keepNative) {
        co_return stopLocalJob(entry);
    }
    const std::string label = entry.def.label;
    auto asking = sendRootHelperRequest(HelperVerb::stop, label, std::nullopt);
    const HelperResponse response = co_await std::move(asking);
    if (response.error) {
        log_.info("root.helper.stop.refused",
                  {{"label", label}, {"code", std::string(rawValue(response.error->code))}});
        // Thrown before the entry is touched, so a refused stop leaves the schedule running as
        // before.
        throw IPCError(controlCode(response.error->code), response.error->message);
    }
    // Stays false when the result is absent, lacks the member or holds something other than a
    // boolean; the answer is then "held" instead of "stopping".
    bool signalled = false;
    if (response.result) {
        if (const auto* member = response.result->find("signalled"); member && member->ifBool()) {
            signalled = *member->ifBool();
        }
    }
    if (auto it = jobs_.find(label); it != jobs_.end()) {
        it->second.restartAfterStop = false;
        it->second.stoppedByOwner = true;
    }
    send(label, SupervisorEvent::stopRequested());
    co_return JSONValue::object({{"label", JSONValue(label)},
                                 {"action", JSONValue(signalled ? "stopping" : "held")},
                                 {"phase", JSONValue("helper")}});
}

// Throws rateLimited when the last accepted reload is too recent. With a minimum of 2 seconds and
// 350,000,000 nanoseconds passed, 0.35 is below 2 and the message reads "350 ms ago; at most one
// every 2.0 s". The first reload passes, as lastReload_ is still empty.
void Daemon::checkReloadRate() {
    // Measured on the raw uptime (the monotonic clock): setting the wall
    // clock neither opens nor closes the window.
    const std::uint64_t now = clock_->uptimeNanos();
    if (lastReload_) {
        const std::uint64_t since = now - *lastReload_;
        if (static_cast<double>(since) / 1e9 < config_.reloadMinInterval) {
            const auto ms = static_cast<std::int64_t>(since / 1'000'000);
            throw IPCError(IPCErrorCode::rateLimited, "reload ran " + std::to_string(ms) +
                                                          " ms ago; at most one every " +
                                                          decimalSeconds(config_.reloadMinInterval) + " s");
        }
    }
    // Moved on by accepted calls alone, so repeated refused requests do not push the window
    // further out.
    lastReload_ = now;
}

// Reads settings first and jobs second, so the jobs are loaded under the new values. Settings that
// are refused do not stop the rest: the old ones stay, the answer says "kept", and the jobs are
// still reloaded.
JSONValue Daemon::performReload() {
    const bool applied = loadSettings();
    if (applied) {
        dispatchGovernor();
    }
    reloadJobs(false);
    detectExternalPlists();
    writeOwnedLabels();
    // Adds two groups: files listed as invalid on their own, and jobs that have an entry but carry
    // reasons against their file. Two of the first and one of the second give 3, and that one job
    // is also counted in "jobs".
    std::int64_t invalid = static_cast<std::int64_t>(invalidFiles_.size());
    for (const auto& [label, entry] : jobs_) {
        invalid += entry.invalidReasons.empty() ? 0 : 1;
    }
    return JSONValue::object({{"settings", JSONValue(applied ? "applied" : "kept")},
                              {"jobs", JSONValue(static_cast<std::int64_t>(jobs_.size()))},
                              {"invalid", JSONValue(invalid)}});
}

// ---- kickstart and runNow ----

void Daemon::checkLocalStart(const Entry& entry) const {
    // The tests run from the most lasting obstacle to the one easiest to lift, and the first that
    // applies supplies the message. A disabled job that is also held is therefore reported as
    // disabled.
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
        throw IPCError(IPCErrorCode::invalidState,
                       "job is held (" + *entry.gate + "); enable it with force to release");
    }
}

// Starts a job under the daemon's own supervisor, with an outcome that depends on its phase. kill
// turns the request into a restart; runNow insists on a fresh run and so refuses a job that is
// active or queued. The entry passed in is a snapshot, so phase and flags are read and changed
// through jobs_.
JSONValue Daemon::kickstartLocalJob(const Entry& entry, bool kill, bool runNow) {
    checkLocalStart(entry);
    const std::string label = entry.def.label;
    // Reached after checkLocalStart(), so a disabled or held job keeps its owner's stop. Saving at
    // once keeps the cleared mark across a daemon restart.
    if (entry.stoppedByOwner) {
        if (auto it = jobs_.find(label); it != jobs_.end()) {
            it->second.stoppedByOwner = false;
        }
        saveState(label);
    }
    // Each call looks the job up again. An event may change the phase, so a pointer obtained
    // before send() must not be relied on after it.
    const auto phaseOf = [this, &label]() -> const SupervisorPhase* {
        const auto it = jobs_.find(label);
        return it == jobs_.end() ? nullptr : &it->second.sup.phase;
    };
    const auto setHint = [this, &label] {
        if (auto it = jobs_.find(label); it != jobs_.end()) {
            it->second.triggerHint = "manual";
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
            // The old process has to exit first, so the start is left to this flag instead of
            // being sent now. It is set before the stop event, so that it is in place however soon
            // the exit is handled.
            jobs_.at(label).restartAfterStop = true;
            send(label, SupervisorEvent::stopRequested());
            action = "restarting";
        } else {
            send(label, SupervisorEvent::startRequested());
            action = "alreadyRunning";
        }
    } else if (phase->is<SupervisorPhase::Queued>()) {
        if (runNow) {
            throw IPCError(IPCErrorCode::invalidState, "job is already queued");
        }
        // No restartAfterStop here: stop and start are sent back to back, with the manual hint set
        // just before the start.
        if (kill) {
            send(label, SupervisorEvent::stopRequested());
            setHint();
            send(label, SupervisorEvent::startRequested());
            action = "restarting";
        } else {
            send(label, SupervisorEvent::startRequested());
            action = "queued";
        }
    } else if (phase->is<SupervisorPhase::Backoff>()) {
        // No event is sent during backoff, whatever the flags: the answer just reports that a
        // start is pending, and runNow is not refused here.
        action = "pending";
    } else {  // crashLoop or idle
        setHint();
        send(label, SupervisorEvent::startRequested());
        // The phase is read again because a start request need not lead to a process at once; the
        // job may now be waiting in the queue or in backoff, and the answer says so.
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

// Starts a root job through the helper, optionally after a stop. The entry is a copy that stays
// valid across the suspensions.
asio::awaitable<JSONValue> Daemon::kickstartRootJob(Entry entry, bool kill, bool runNow) {
    // The helper decides by its own approvals whether the job may run; the
    // daemon checks neither enabled, held nor phase here.
    const std::string label = entry.def.label;
    const std::optional<std::string> keepNative = entry.def.policy.keepNative;
    // An owner's stop blocks scheduled triggers in requestStart(), so clearing it also puts the
    // schedule back to work, even if the run request below fails.
    if (entry.stoppedByOwner) {
        if (auto it = jobs_.find(label); it != jobs_.end()) {
            it->second.stoppedByOwner = false;
        }
        saveState(label);
    }
    if (kill) {
        // Its answer does not matter: the run request below tells whether
        // the old process is gone.
        auto stopping = sendRootHelperRequest(HelperVerb::stop, label, keepNative);
        co_await std::move(stopping);
    }
    auto running = sendRootHelperRequest(HelperVerb::run, label, keepNative);
    HelperResponse response = co_await std::move(running);
    // After a kill the old process may take a moment to exit: the helper
    // answers invalidState until it has. Seven run requests in all.
    const auto stillRunning = [](const HelperResponse& r) {
        return r.error && r.error->code == HelperErrorCode::invalidState;
    };
    // Retries belong to kill and to invalidState alone; another error or a success leaves the loop
    // at once. Six pauses of 0.5 seconds make at most 3 seconds of waiting, besides the exchanges
    // themselves.
    for (int retry = 0; kill && retry < 6 && stillRunning(response); ++retry) {
        auto pausing = pauseFor(0.5);
        co_await std::move(pausing);
        auto again = sendRootHelperRequest(HelperVerb::run, label, keepNative);
        response = co_await std::move(again);
    }
    if (!response.error) {
        log_.info("root.job.started", {{"label", label}});
        JSONValue::Object result{{"label", JSONValue(label)},
                                 {"action", JSONValue(kill ? "restarting" : "started")},
                                 {"phase", JSONValue("helper")}};
        // The pid is added when the helper gives one, so a client has to treat it as optional.
        if (response.result) {
            if (const auto* pid = response.result->find("pid")) {
                result["pid"] = *pid;
            }
        }
        co_return JSONValue(std::move(result));
    }
    // For a plain kickstart a running job is a good enough answer. runNow asked for a new run, and
    // after a kill the old process has outlasted the retries, so both fall through to the error.
    if (stillRunning(response) && !kill && !runNow) {
        co_return JSONValue::object({{"label", JSONValue(label)},
                                     {"action", JSONValue("alreadyRunning")},
                                     {"phase", JSONValue("helper")}});
    }
    throw IPCError(controlCode(response.error->code), response.error->message);
}

// Builds the answer for local stops and kickstarts. The phase is the one at this moment, after the
// events were sent, and reads "gone" when the job is no longer listed.
JSONValue Daemon::kickstartResult(const std::string& label, const std::string& action) const {
    const auto it = jobs_.find(label);
    JSONValue::Object result{
        {"label", JSONValue(label)},
        {"action", JSONValue(action)},
        {"phase",
         JSONValue(it == jobs_.end() ? std::string("gone") : std::string(it->second.sup.phase.name()))}};
    // An entry can have an invalid file and still run, because it keeps the definition that last
    // loaded well; the warning tells the client that recent edits were not used.
    if (it != jobs_.end() && !it->second.invalidReasons.empty()) {
        result["invalid"] = JSONValue(true);
        result["warning"] = JSONValue("the job file is invalid; this ran the last good definition");
    }
    return JSONValue(std::move(result));
}

}  // namespace marnow
