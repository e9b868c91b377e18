// Start-up and stop, the network wait, and the daemon's answers to control
// requests.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cmath>
#include <cstdio>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/daemon/DaemonOffload.hpp"
#include "MarnowPlatform/daemon/LogTailReader.hpp"

namespace marnow {

// ---- Start-up and stop ----

asio::awaitable<void> Daemon::start() {
    if (ready_ || stopped_) {
        co_return;
    }
    startedAt_ = deps_.now();
    watchdog_ = std::make_unique<Watchdog>(config_.watchdogSeconds, deps_.onWatchdogStuck);
    watchdog_->start();
    try {
        fs_->createDirectory(config_.supportDir);
        fs_->createDirectory(config_.supportDir + "/jobs");
        checkStateFolders();
        // The server holds the daemon weakly: a request that outlives the
        // daemon is answered "internal error" by its dropped reply.
        std::weak_ptr<Daemon> weak = weak_from_this();
        auto handler = makeControlHandler([weak](IPCRequest request, ControlReply reply) {
            if (auto self = weak.lock()) {
                self->handle(std::move(request), std::move(reply));
            }
        });
        auto server = std::make_unique<ControlServer>(controlServerConfig(), std::move(handler),
                                                      deps_.peerCheck, deps_.appPeerCheck);
        server->start();
        server_ = std::move(server);
    } catch (...) {
        dropWatchdog();
        throw;
    }
    // Own children are reaped on every tick and whenever SIGCHLD arrives.
    {
        std::weak_ptr<Daemon> weak = weak_from_this();
        sigchld_ = std::make_unique<ChildSignalSource>(io_, [weak] {
            if (auto self = weak.lock(); self && !self->stopped_) {
                self->reapChildren();
            }
        });
        if (!sigchld_->start()) {
            log_.error("sigchld.unavailable", {{"error", "signalfd failed"}});
            sigchld_.reset();
        }
    }
    watchdog_->beat();
    loadSettings();
    beginNetworkWait();
    installExitWatcher();
    previousHeartbeat_ = store_.readHeartbeat();
    notices_.load();
    applyPendingLedgerWork(2.0);
    reloadJobs(true);
    watchdog_->beat();
    restoreAndAdopt();
    watchdog_->beat();
    co_await guardLaunchdAtStart();
    if (stopped_) {
        dropWatchdog();
        co_return;
    }
    watchdog_->beat();
    deliverStartupObservations();
    scanExternalPlistBaseline();
    startWatchers();
    detectExternalPlists();
    watchdog_->beat();
    co_await waitForNetwork();
    if (stopped_) {
        dropWatchdog();
        co_return;
    }
    watchdog_->beat();
    fireAtStart();
    catchUp();
    writeOwnedLabels();
    watchdog_->beat();
    ready_ = true;
    refreshFullDiskAccess(deps_.now());
    reloadJobs(false);
    pruneTrashProofs(true);
    runTickPass();
    log_.info("daemon.started", {{"jobs", std::to_string(jobs_.size())},
                                 {"invalid", std::to_string(invalidFiles_.size())},
                                 {"children", std::to_string(ownChildren_.size() + adoptedChildren_.size())},
                                 {"boot", bootID_}});
}

void Daemon::dropWatchdog() {
    if (watchdog_) {
        watchdog_->stop();
        watchdog_.reset();
    }
}

asio::awaitable<void> Daemon::stop(bool terminateChildren) {
    if (stopped_) {
        co_return;
    }
    stopped_ = true;
    ready_ = false;
    cancelTimer(tickTask_);
    if (watchdog_) {
        watchdog_->stop();
    }
    if (server_) {
        server_->stop();
    }
    cancelTimer(rescanTask_);
    cancelTimer(networkWaitTask_);
    if (sigchld_) {
        sigchld_->stop();
    }
    cancelTimer(gateRetryTask_);
    stopWatchers();
    for (auto& [token, launch] : launches_) {
        cancelTimer(launch.deadline);
    }
    const std::vector<std::string> labels = jobLabels();
    for (const auto& label : labels) {
        auto it = jobs_.find(label);
        if (it == jobs_.end()) {
            continue;
        }
        cancelTimer(it->second.readinessTask);
        cancelTimer(it->second.throttleTimer);
        cancelTimer(it->second.exitTimer);
        if (terminateChildren) {
            std::optional<std::int32_t> pid;
            if (const auto* running = it->second.sup.phase.as<SupervisorPhase::Running>()) {
                pid = running->pid;
            } else if (const auto* stopping = it->second.sup.phase.as<SupervisorPhase::Stopping>()) {
                pid = stopping->pid;
            }
            if (pid) {
                try {
                    deps_.launcher->signal(*pid, SupervisorSignal::kill);
                } catch (const std::exception&) {
                }
            }
        }
        saveState(label);
    }
    cancelTimer(ledgerRetryTask_);
    if (exitWatcher_) {
        exitWatcher_->stop();
    }
    co_await flushPendingLedgerWork();
    log_.info("daemon.stopped", {{"terminateChildren", terminateChildren ? "true" : "false"}});
    co_return;
}

ControlServerConfig Daemon::controlServerConfig() const {
    ControlServerConfig c(config_.supportDir + "/run/control.sock", static_cast<std::uint32_t>(::getuid()));
    c.maxConnections = static_cast<int>(config_.control.maxConnections);
    c.reservedAppConnections = static_cast<int>(config_.control.reservedAppConnections);
    c.bucketCapacity = config_.control.bucketCapacity;
    c.bucketRefillPerSecond = config_.control.bucketRefillPerSecond;
    c.floodCloseAfter = static_cast<int>(config_.control.floodCloseAfter);
    c.idleTimeout = config_.control.idleTimeout;
    c.maxConnectionAge = config_.control.maxConnectionAge;
    c.lineTimeout = config_.control.lineTimeout;
    c.handlerTimeout = config_.control.handlerTimeout;
    return c;
}

// ---- Network wait ----

void Daemon::beginNetworkWait() {
    if (!settings_.networkWaitEnabled) {
        return;
    }
    networkWaitStarted_ = deps_.now();
    governor_.networkHeldUntil = monotonicNow() + settings_.networkWaitTimeout;
    log_.notice(
        "network.wait.begin",
        {{"timeout", std::to_string(static_cast<std::int64_t>(std::trunc(settings_.networkWaitTimeout)))}});
}

asio::awaitable<void> Daemon::waitForNetwork() {
    if (!networkWaitStarted_ || !governor_.networkHeldUntil) {
        co_return;
    }
    auto probing = offloadAwait<bool>(probePool_, deps_.networkReachable);
    const bool reachable = co_await std::move(probing);
    if (reachable) {
        endNetworkWait(true, deps_.now() - *networkWaitStarted_);
        co_return;
    }
    if (stopped_) {
        co_return;
    }
    pollNetwork(*networkWaitStarted_);
}

void Daemon::pollNetwork(Date started) {
    if (stopped_ || !governor_.networkHeldUntil) {
        return;
    }
    if (monotonicNow() >= *governor_.networkHeldUntil) {
        endNetworkWait(false, deps_.now() - started);
        return;
    }
    std::weak_ptr<Daemon> weak = weak_from_this();
    networkWaitTask_ = clock_->after(io_, std::chrono::seconds(2), [weak, started] {
        auto self = weak.lock();
        if (!self || self->stopped_ || !self->governor_.networkHeldUntil) {
            return;
        }
        if (self->monotonicNow() >= *self->governor_.networkHeldUntil) {
            self->endNetworkWait(false, self->deps_.now() - started);
            return;
        }
        auto probe = self->deps_.networkReachable;
        auto handle = self->networkWaitTask_;
        self->offload(
            self->probePool_, [probe] { return probe(); },
            [self = self.get(), started, handle](bool reachable) {
                if (handle && handle->cancelled()) {
                    return;
                }
                if (reachable) {
                    self->endNetworkWait(true, self->deps_.now() - started);
                } else {
                    self->pollNetwork(started);
                }
            });
    });
}

void Daemon::endNetworkWait(bool isReady, double seconds) {
    if (stopped_ || !governor_.networkHeldUntil) {
        return;
    }
    governor_.networkHeldUntil.reset();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    if (isReady) {
        log_.notice("network.wait.ready", {{"seconds", text}});
    } else {
        log_.warning("network.wait.timeout", {{"seconds", text}});
    }
    dispatchGovernor();
}

// ---- Control ----

void Daemon::handle(IPCRequest request, ControlReply reply) {
    std::weak_ptr<Daemon> weak = weak_from_this();
    asio::co_spawn(
        io_,
        [weak, request = std::move(request), reply]() -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) {
                co_return;  // the dropped reply answers "internal error"
            }
            reply.send(co_await self->answer(request));
        },
        asio::detached);
}

asio::awaitable<IPCResponse> Daemon::answer(IPCRequest request) {
    if (stopped_) {
        co_return IPCResponse::failure(request.id,
                                       IPCError(IPCErrorCode::invalidState, "the daemon is stopping"));
    }
    if (!ready_) {
        co_return IPCResponse::failure(request.id,
                                       IPCError(IPCErrorCode::invalidState, "the daemon is starting"));
    }
    const Entry* entry = nullptr;
    if (ipcVerbNeedsLabel(request.verb)) {
        const auto it = request.label ? jobs_.find(*request.label) : jobs_.end();
        if (it == jobs_.end() || it->second.removing) {
            co_return IPCResponse::failure(request.id,
                                           IPCError(IPCErrorCode::unknownLabel, "no job with that label"));
        }
        entry = &it->second;
    }
    try {
        switch (request.verb) {
            case IPCVerb::list: {
                JSONValue::Array rows;
                for (const auto& [label, e] : jobs_) {  // ascending label order
                    rows.push_back(listRow(rowView(e)));
                }
                co_return IPCResponse::success(request.id, JSONValue(std::move(rows)));
            }
            case IPCVerb::status:
                co_return IPCResponse::success(request.id, statusResult(rowView(*entry)));
            case IPCVerb::tail:
                co_return IPCResponse::success(request.id, tailResult(*entry, request.stream, request.lines));
            case IPCVerb::health:
                co_return IPCResponse::success(request.id, healthResult());
            case IPCVerb::absorbed:
                co_return IPCResponse::success(request.id, absorbedResult());
            default: {
                // The job verbs take a copy of the entry: they may wait, and
                // look the job up again afterwards.
                std::optional<Entry> copy;
                if (entry != nullptr) {
                    copy.emplace(*entry);
                }
                auto verb = answerJobVerb(request, std::move(copy));
                auto result = co_await std::move(verb);
                co_return IPCResponse::success(request.id, std::move(result));
            }
        }
    } catch (const IPCError& e) {
        co_return IPCResponse::failure(request.id, e);
    } catch (const std::exception& e) {
        log_.error("control.handler.failed",
                   {{"verb", std::string(ipcVerbWord(request.verb))}, {"error", e.what()}});
    }
    co_return IPCResponse::failure(request.id, IPCError(IPCErrorCode::internal, "internal error"));
}

JobRowView Daemon::rowView(const Entry& entry) const {
    JobRowView v;
    const auto& def = entry.def;
    v.label = def.label;
    v.enabled = def.enabled;
    v.runnable = eligible(entry);
    v.phase = std::string(entry.sup.phase.name());
    if (const auto* running = entry.sup.phase.as<SupervisorPhase::Running>()) {
        v.pid = running->pid;
    } else if (const auto* stopping = entry.sup.phase.as<SupervisorPhase::Stopping>()) {
        v.pid = stopping->pid;
    }
    v.nextDue = entry.nextDue;
    v.lastStart = entry.lastStart;
    v.scheduleAnchor = entry.scheduleAnchor;
    v.hasSchedule = (def.triggers.interval && *def.triggers.interval > 0) || !def.triggers.calendar.empty();
    if (entry.lastExit) {
        v.lastExit = JobRowExit{
            entry.lastExit->exitKind,
            entry.lastExit->code ? std::optional<std::int64_t>(*entry.lastExit->code) : std::nullopt,
            entry.lastExit->at};
    }
    v.keepNative = def.policy.keepNative;
    v.invalidReasons = entry.invalidReasons;
    v.gate = entry.gate;
    v.program = def.argv.empty() ? std::string() : def.argv.front();
    v.stdoutPath = def.stdoutPath;
    v.stderrPath = def.stderrPath;
    v.interval = def.triggers.interval;
    v.calendarEntries = static_cast<std::int64_t>(def.triggers.calendar.size());
    v.keepAlive = std::string(rawValue(def.triggers.keepAlive.mode));
    v.runsAtLoad = def.triggers.runsAtLoad();
    if (entry.run) {
        v.startedAt = entry.run->startedAt;
    }
    v.held = entry.sup.held;
    v.crashLoopLevel = entry.sup.crashLoopLevel;
    if (const auto* queued = entry.sup.phase.as<SupervisorPhase::Queued>()) {
        v.deferred = queued->deferred;
        if (queued->deferred) {
            if (const auto reason = governor_.waitReason(def.label, monotonicNow(), deps_.load())) {
                v.deferKind = std::string(rawValue(reason->kind));
                v.deferReason = reason->message;
            }
        }
    }
    v.lastSkip = entry.lastSkip;
    v.skipCount = entry.skipCount;
    v.restartPending = entry.restartAfterStop;
    return v;
}

JSONValue Daemon::tailResult(const Entry& entry, IPCLogStream stream, std::int64_t lines) const {
    const auto& path = stream == IPCLogStream::stdErr ? entry.def.stderrPath : entry.def.stdoutPath;
    LogTail tail;
    if (path) {
        tail = readLogTail(*path, static_cast<std::size_t>(std::max<std::int64_t>(lines, 0)));
    }
    JSONValue::Array out;
    for (auto& line : tail.lines) {
        out.emplace_back(std::move(line));
    }
    return JSONValue::object(
        {{"lines", JSONValue(std::move(out))}, {"truncated", JSONValue(tail.truncated)}});
}

}  // namespace marnow
