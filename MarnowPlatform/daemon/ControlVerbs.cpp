#include "MarnowPlatform/daemon/ControlVerbs.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>

#include "MarnowPlatform/daemon/Daemon.hpp"

namespace marnow {

// ---- The control server ----

void ControlVerbs::openServer() {
    Daemon& d = daemon_;
    const auto& limits = d.config().control;
    ControlServerConfig c(d.layout().controlSocket(), static_cast<std::uint32_t>(::getuid()));
    c.maxConnections = static_cast<int>(limits.maxConnections);
    c.reservedAppConnections = static_cast<int>(limits.reservedAppConnections);
    c.bucketCapacity = limits.bucketCapacity;
    c.bucketRefillPerSecond = limits.bucketRefillPerSecond;
    c.floodCloseAfter = static_cast<int>(limits.floodCloseAfter);
    c.idleTimeout = limits.idleTimeout;
    c.maxConnectionAge = limits.maxConnectionAge;
    c.lineTimeout = limits.lineTimeout;
    c.handlerTimeout = limits.handlerTimeout;
    // The server runs on a thread of its own, so that its accept, limits and
    // time-outs answer even while the engine's executor is busy: a client
    // always gets an answer (`timeout` or `busy` at worst). Each request is
    // handed to the executor, and only there is the daemon looked at.
    std::weak_ptr<Daemon> weak = d.weak_from_this();
    auto handler = makeControlHandler([weak, &io = d.io()](IPCRequest request, ControlReply reply) {
        asio::post(io, [weak, request = std::move(request), reply = std::move(reply)]() mutable {
            if (auto self = weak.lock()) {
                self->verbs().handle(std::move(request), std::move(reply));
            }
        });
    });
    auto server = std::make_unique<ControlServer>(c, std::move(handler), d.deps().peerCheck,
                                                  d.deps().appPeerCheck, d.deps().controlClock);
    server->start();
    server_ = std::move(server);
}

void ControlVerbs::closeServer() {
    if (server_) {
        server_->stop();
    }
}

void ControlVerbs::handle(IPCRequest request, ControlReply reply) {
    std::weak_ptr<Daemon> weak = daemon_.weak_from_this();
    asio::co_spawn(
        daemon_.io(),
        [weak, request = std::move(request), reply]() -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) {
                co_return;  // the dropped reply answers "internal error"
            }
            reply.send(co_await self->verbs().answer(request));
        },
        asio::detached);
}

// ---- Answers ----

asio::awaitable<IPCResponse> ControlVerbs::answer(IPCRequest request) {
    Daemon& d = daemon_;
    if (d.stopped()) {
        co_return IPCResponse::failure(request.id,
                                       IPCError(IPCErrorCode::invalidState, "the daemon is stopping"));
    }
    if (!d.ready()) {
        co_return IPCResponse::failure(request.id,
                                       IPCError(IPCErrorCode::invalidState, "the daemon is starting"));
    }
    const JobEntry* entry = nullptr;
    if (ipcVerbNeedsLabel(request.verb)) {
        entry = request.label ? d.jobs().find(*request.label) : nullptr;
        // disable also answers for a job file that was never approved.
        const bool neverApproved = entry == nullptr && request.verb == IPCVerb::disable && request.label &&
                                   d.jobs().invalidFiles().contains(*request.label);
        if ((entry == nullptr || entry->removing) && !neverApproved) {
            co_return IPCResponse::failure(
                request.id, IPCError(IPCErrorCode::unknownLabel,
                                     request.label ? "no job with the label '" + *request.label + "'"
                                                   : std::string("the request names no job")));
        }
    }
    try {
        switch (request.verb) {
            case IPCVerb::list: {
                JSONValue::Array rows;
                for (const auto& [label, e] : d.jobs().entries()) {  // ascending label order
                    rows.push_back(listRow(rowView(e)));
                }
                co_return IPCResponse::success(request.id, JSONValue(std::move(rows)));
            }
            case IPCVerb::status:
                co_return IPCResponse::success(request.id, statusResult(rowView(*entry)));
            case IPCVerb::tail: {
                auto reading = tail(entry->def, request.stream, request.lines);
                auto result = co_await std::move(reading);
                co_return IPCResponse::success(request.id, std::move(result));
            }
            case IPCVerb::health:
                co_return IPCResponse::success(request.id, d.health().result());
            case IPCVerb::absorbed:
                co_return IPCResponse::success(request.id, d.health().absorbed());
            default: {
                // The job verbs take a copy of the entry: they may wait, and
                // look the job up again afterwards.
                std::optional<JobEntry> copy;
                if (entry != nullptr) {
                    copy.emplace(*entry);
                }
                auto verb = jobVerb(request, std::move(copy));
                auto result = co_await std::move(verb);
                co_return IPCResponse::success(request.id, std::move(result));
            }
        }
    } catch (const IPCError& e) {
        co_return IPCResponse::failure(request.id, e);
    } catch (const std::exception& e) {
        d.log().error("control.handler.failed",
                      {{"verb", std::string(rawValue(request.verb))}, {"error", e.what()}});
    }
    co_return IPCResponse::failure(request.id, IPCError(IPCErrorCode::internal, "internal error"));
}

JobRowView ControlVerbs::rowView(const JobEntry& entry) const {
    JobRowView v;
    const auto& def = entry.def;
    v.label = def.label;
    v.enabled = def.enabled;
    v.runnable = daemon_.jobs().eligible(entry);
    v.phase = std::string(entry.sup.phase.name());
    if (const auto* running = entry.sup.phase.as<SupervisorPhase::Running>()) {
        v.pid = running->pid;
    } else if (const auto* stopping = entry.sup.phase.as<SupervisorPhase::Stopping>()) {
        v.pid = stopping->pid;
    }
    v.nextDue = entry.schedule.nextDue;
    v.lastStart = entry.book.lastStart;
    v.scheduleAnchor = entry.schedule.anchor;
    v.hasSchedule = (def.triggers.interval && *def.triggers.interval > 0) || !def.triggers.calendar.empty();
    if (const auto& last = entry.book.lastExit) {
        v.lastExit =
            JobRowExit{std::string(rawValue(last->exitKind)),
                       last->code ? std::optional<std::int64_t>(*last->code) : std::nullopt, last->at};
    }
    v.keepNative = def.policy.keepNative;
    v.invalidReasons = entry.invalidReasons;
    if (entry.gate) {
        v.gate = std::string(rawValue(*entry.gate));
    }
    v.program = def.argv.empty() ? std::string() : def.argv.front();
    v.stdoutPath = def.stdoutPath;
    v.stderrPath = def.stderrPath;
    v.interval = def.triggers.interval;
    v.calendarEntries = static_cast<std::int64_t>(def.triggers.calendar.size());
    v.keepAlive = std::string(rawValue(def.triggers.keepAlive.mode));
    v.runsAtLoad = def.triggers.runsAtLoad();
    v.keepAliveConditions = def.triggers.keepAlive.hasConditions();
    if (entry.book.run) {
        v.startedAt = entry.book.run->startedAt;
    }
    v.held = entry.sup.held;
    v.crashLoopLevel = entry.sup.crashLoopLevel;
    v.waitsForApproval = waitsForApproval(def.label);
    // A start held by the throttle or the crash-loop backoff begins at the
    // phase's end; the schedule's next due date does not say when. The
    // phase ends on the monotonic clock; the wire speaks wall time, so the
    // time left is counted from now.
    std::optional<Date> phaseEnd;
    if (const auto* backoff = entry.sup.phase.as<SupervisorPhase::Backoff>()) {
        phaseEnd = backoff->until;
    } else if (const auto* crashLoop = entry.sup.phase.as<SupervisorPhase::CrashLoop>()) {
        phaseEnd = crashLoop->until;
    }
    if (phaseEnd) {
        v.startsAt = daemon_.now() + (*phaseEnd - daemon_.monotonicNow());
    }
    if (const auto* queued = entry.sup.phase.as<SupervisorPhase::Queued>()) {
        v.deferred = queued->deferred;
        if (queued->deferred) {
            const Daemon& d = daemon_;
            if (const auto reason = d.governor().waitReason(def.label, d.monotonicNow(), d.deps().load())) {
                v.deferKind = std::string(rawValue(reason->kind));
                v.deferReason = reason->message;
            }
        }
    }
    v.lastSkip = entry.book.lastSkip;
    v.skipCount = entry.book.skipCount;
    v.lastSkipCount = entry.book.lastSkipCount;
    v.restartPending = entry.restartAfterStop;
    v.runsAsRoot = def.policy.runAs == RunAs::root;
    return v;
}

bool ControlVerbs::waitsForApproval(const std::string& label) const {
    const auto& verdicts = daemon_.jobs().verdicts();
    return verdicts.unapprovedFiles.contains(label) && !verdicts.ledgerStatus.starts_with("corrupt");
}

asio::awaitable<JSONValue> ControlVerbs::tail(JobDefinition def, IPCLogStream stream, std::int64_t lines) {
    Daemon& d = daemon_;
    const bool stdErr = stream == IPCLogStream::stdErr;
    const std::optional<std::string> path = stdErr ? def.stderrPath : def.stdoutPath;
    const std::string name = stdErr ? "stderr" : "stdout";
    LogTailRead read;
    JSONValue problem;
    auto problemValue = [](std::string_view code, std::string message) {
        return JSONValue::object({{"code", std::string(code)}, {"message", std::move(message)}});
    };
    const std::string notAnswering =
        path ? "cannot read " + *path + ": the log's volume does not answer" : "";
    if (!path) {
        problem = problemValue("noLog", def.label + " has no " + name + " log: its job file names no " +
                                            name + " path, so that output is discarded");
    } else if (d.pools().volumes().silent(*path)) {
        // An earlier read of it (or a call on its mount) has not returned:
        // nothing waits for another.
        d.pathChecks().silent(*path, PathChecks::Use::logRead);
        problem = problemValue("unreadable", notAnswering);
    } else {
        const auto count = static_cast<std::size_t>(std::max<std::int64_t>(lines, 0));
        auto reading = d.pools().volumes().run<std::optional<LogTailRead>>(
            [readLog = d.deps().readLog, logPath = *path, count](VolumeCalls::Scope& scope) {
                return scope.enter(logPath) ? std::optional<LogTailRead>(readLog(logPath, count))
                                            : std::nullopt;
            },
            [weak = d.weak_from_this(), logPath = *path](const std::optional<LogTailRead>&) {
                if (auto self = weak.lock()) {
                    self->pathChecks().answering(logPath, PathChecks::Use::logRead);
                }
            });
        HopResult<std::optional<LogTailRead>> answered = co_await std::move(reading);
        if (!answered.value || !*answered.value) {
            d.pathChecks().silent(*path, PathChecks::Use::logRead);
            problem = problemValue("unreadable", notAnswering);
        } else {
            d.pathChecks().answering(*path, PathChecks::Use::logRead);
            read = std::move(**answered.value);
        }
    }
    if (read.problem) {
        std::string message = read.problem->message;
        // The helper creates a root job's logs root's alone; the owner
        // reads them as root.
        if (read.problem->denied() && def.policy.runAs == RunAs::root) {
            message += "; a root job's log is root's: read it with sudo";
        } else if (read.problem->kind == LogReadProblem::Kind::missing) {
            // Most often a job that has not run yet.
            message += " (a job's log is created when it runs)";
        }
        problem = problemValue(read.problem->kind == LogReadProblem::Kind::missing ? "missing" : "unreadable",
                               std::move(message));
    }
    JSONValue::Array out;
    for (auto& line : read.tail.lines) {
        out.emplace_back(std::move(line));
    }
    co_return JSONValue::object({{"lines", JSONValue(std::move(out))},
                                 {"truncated", JSONValue(read.tail.truncated)},
                                 {"problem", std::move(problem)}});
}

}  // namespace marnow
