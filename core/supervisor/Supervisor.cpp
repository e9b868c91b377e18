#include "core/supervisor/Supervisor.hpp"

#include <csignal>
#include <string>

#include "core/text/NumberFormat.hpp"

namespace marnow {

namespace {

using Level = SupervisorLogRecord::Level;
using Phase = SupervisorPhase;
using Event = SupervisorEvent;

// The signals after which keep-alive mode `crashed` respawns.
bool isCrashSignal(std::int32_t s) noexcept {
    return s == SIGILL || s == SIGTRAP || s == SIGABRT || s == SIGFPE || s == SIGBUS || s == SIGSEGV ||
           s == SIGSYS;
}

bool exitCallsForRespawn(ExitKind kind, KeepAliveMode mode) noexcept {
    switch (mode) {
        case KeepAliveMode::never:
            return false;
        case KeepAliveMode::always:
            return true;
        case KeepAliveMode::onFailure:
        case KeepAliveMode::crashedOrFailed:
            return !(kind.isStatus() && kind.value() == 0);
        case KeepAliveMode::crashed:
            return kind.isUnknown() || (kind.isSignal() && isCrashSignal(kind.value()));
    }
    return false;
}

// One step: the working state and what the log record will say.
class Step {
  public:
    Step(const SupervisorState& state, Date now) : original_(state), s_(state), now_(now) {}

    SupervisorTransition finish(const Event& event) && {
        SupervisorLogRecord record;
        record.level = level_;
        record.event = std::string(event.name());
        record.from = std::string(original_.phase.name());
        record.to = std::string(s_.phase.name());
        record.disposition = disposition_;
        record.message = std::move(message_);
        record.fields = std::move(fields_);
        effects_.push_back(SupervisorEffect::log(std::move(record)));
        return SupervisorTransition{std::move(s_), std::move(effects_)};
    }

    void apply(const Event& event) {
        std::visit([this](const auto& e) { on(e); }, event.value());
    }

  private:
    const SupervisorState& original_;
    SupervisorState s_;
    Date now_;
    std::vector<SupervisorEffect> effects_;
    SupervisorDisposition disposition_ = SupervisorDisposition::handled;
    Level level_ = Level::info;
    std::string message_;
    std::map<std::string, std::string, std::less<>> fields_;

    static std::string seconds(double value) { return formatDouble(value); }

    void ignore(std::string message) {
        s_ = original_;
        effects_.clear();
        disposition_ = SupervisorDisposition::ignored;
        level_ = Level::debug;
        message_ = std::move(message);
    }

    void ignoreOverlap(std::string message) {
        ignore(std::move(message));
        fields_[std::string(SupervisorLogRecord::skippedOverlapKey)] = "true";
    }

    bool conditionsHold() const {
        for (const auto& [path, expected] : s_.config.keepAlive.pathState) {
            auto it = s_.pathExists.find(path);
            if (it != s_.pathExists.end() && it->second == expected) {
                return true;
            }
        }
        for (const auto& [label, expected] : s_.config.keepAlive.otherJobEnabled) {
            auto it = s_.otherEnabled.find(label);
            if (it != s_.otherEnabled.end() && it->second == expected) {
                return true;
            }
        }
        return false;
    }

    // Request a start; answers whether it acted. Sets the message only when it acts.
    bool requestStart(StartReason reason, const std::string& message) {
        if (s_.config.launchOnlyOnce && s_.hasRun) {
            return false;
        }
        const Date earliest = s_.lastStart.value_or(Supervisor::distantPast) + s_.config.effectiveThrottle();
        if (now_ < earliest) {
            const double wait = earliest - now_;
            s_.phase = Phase::backoff(earliest);
            s_.pendingReason = reason;
            effects_.push_back(SupervisorEffect::scheduleTimer(SupervisorTimer::throttle, wait));
            message_ = message + "; throttled";
            fields_["waitSeconds"] = seconds(wait);
            return true;
        }
        s_.phase = Phase::queued(now_, false);
        s_.pendingReason.reset();
        effects_.push_back(SupervisorEffect::requestStart(reason));
        message_ = message;
        return true;
    }

    void beginStop(std::int32_t pid, ProcessStartTime startTime) {
        effects_.push_back(SupervisorEffect::signal(pid, SupervisorSignal::term));
        const std::int64_t timeout = s_.config.exitTimeoutSeconds;
        if (timeout > 0) {
            s_.phase = Phase::stopping(pid, startTime, now_ + static_cast<double>(timeout), false);
            effects_.push_back(
                SupervisorEffect::scheduleTimer(SupervisorTimer::exitTimeout, static_cast<double>(timeout)));
        } else {
            s_.phase = Phase::stopping(pid, startTime, Supervisor::distantFuture, false);
            fields_["exitTimeout"] = "infinite";
        }
    }

    void describeExit(std::int32_t pid, ExitKind kind) {
        fields_["exitPid"] = std::to_string(pid);
        fields_["exitKind"] = std::string(kind.name());
        if (kind.isStatus()) {
            fields_["status"] = std::to_string(kind.value());
        } else if (kind.isSignal()) {
            fields_["signal"] = std::to_string(kind.value());
        } else {
            level_ = Level::warning;
        }
    }

    // What the job left in its process group ends with it, unless the job
    // keeps its group. The group is signalled only while its leader is an
    // unreaped child: a reaped leader's pid, and with it the group id, may
    // already be another process's.
    void groupCleanUp(const Event::Exited& e) {
        if (e.status.isUnknown() || s_.config.abandonProcessGroup) {
            return;
        }
        if (!e.leaderUnreaped) {
            fields_["groupCleanUp"] = "skipped: the leader was reaped, so its group id may be another's";
            return;
        }
        effects_.push_back(SupervisorEffect::signal(e.pid, SupervisorSignal::kill));
    }

    void finishExit(ExitKind kind, const std::string& base) {
        const double throttle = s_.config.effectiveThrottle();
        bool isShort = false;
        bool failed = true;
        if (!kind.isUnknown()) {
            if (s_.lastStart) {
                const double lived = now_ - *s_.lastStart;
                fields_["livedSeconds"] = seconds(lived);
                if (lived < throttle) {
                    isShort = true;
                } else {
                    s_.shortLives.clear();
                    s_.crashLoopLevel = 0;
                }
            }
            if (kind.isStatus() && kind.value() == 0) {
                s_.shortLives.clear();
                s_.crashLoopLevel = 0;
                failed = false;
            }
        }
        s_.phase = Phase::idle();
        message_ = base;
        if (s_.held) {
            message_ = base + "; not respawned";
            return;
        }
        const bool byMode = exitCallsForRespawn(kind, s_.config.keepAlive.mode);
        if (!byMode && !conditionsHold()) {
            message_ = base + "; not respawned";
            return;
        }
        const StartReason reason = byMode ? StartReason::keepAlive : StartReason::condition;
        if (failed && isShort && byMode) {
            std::vector<Date> kept;
            s_.shortLives.push_back(now_);
            for (Date t : s_.shortLives) {
                if (now_ - t <= Supervisor::crashLoopWindow) {
                    kept.push_back(t);
                }
            }
            s_.shortLives = std::move(kept);
            if (s_.crashLoopLevel > 0 ||
                static_cast<std::int64_t>(s_.shortLives.size()) >= Supervisor::crashLoopStarts) {
                if (s_.config.launchOnlyOnce && s_.hasRun) {
                    message_ = base + "; LaunchOnlyOnce, not respawned";
                    return;
                }
                s_.crashLoopLevel += 1;
                const double backoff = Supervisor::crashLoopBackoff(s_.crashLoopLevel, throttle);
                s_.phase = Phase::crashLoop(now_ + backoff);
                s_.pendingReason = reason;
                effects_.push_back(SupervisorEffect::scheduleTimer(SupervisorTimer::throttle, backoff));
                level_ = Level::warning;
                message_ = base + "; crash loop, backing off";
                fields_["crashLoopLevel"] = std::to_string(s_.crashLoopLevel);
                fields_["backoffSeconds"] = seconds(backoff);
                return;
            }
        }
        if (!requestStart(reason, base + "; keepAlive respawn")) {
            message_ = base + "; LaunchOnlyOnce, not respawned";
        }
    }

    void on(const Event::StartRequested&) {
        if (s_.phase.is<Phase::Idle>()) {
            if (requestStart(StartReason::manual, "start requested")) {
                s_.held = false;
                s_.shortLives.clear();
                s_.crashLoopLevel = 0;
            } else {
                ignore("LaunchOnlyOnce: already ran");
            }
        } else if (s_.phase.is<Phase::CrashLoop>()) {
            if (s_.config.launchOnlyOnce && s_.hasRun) {
                ignore("LaunchOnlyOnce: already ran");
                return;
            }
            s_.held = false;
            s_.shortLives.clear();
            s_.crashLoopLevel = 0;
            requestStart(StartReason::manual, "start requested during crash-loop backoff");
        } else if (s_.phase.is<Phase::Queued>()) {
            ignoreOverlap("start already requested");
        } else if (s_.phase.is<Phase::Starting>()) {
            ignoreOverlap("start already in progress");
        } else if (s_.phase.is<Phase::Running>()) {
            ignoreOverlap("already running");
        } else if (s_.phase.is<Phase::Stopping>()) {
            ignoreOverlap("stop in progress");
        } else {
            ignoreOverlap("start already pending");
        }
    }

    void on(const Event::Admitted&) {
        const auto* queued = s_.phase.as<Phase::Queued>();
        if (queued == nullptr) {
            ignore("no start request pending");
            return;
        }
        const double waited = now_ - queued->since;
        s_.phase = Phase::starting(false);
        s_.lastStart = now_;
        effects_.push_back(SupervisorEffect::spawn());
        message_ = "admitted";
        fields_["queuedSeconds"] = seconds(waited);
    }

    void on(const Event::Deferred&) {
        const auto* queued = s_.phase.as<Phase::Queued>();
        if (queued == nullptr) {
            ignore("no start request pending");
        } else if (queued->deferred) {
            ignore("already deferred");
        } else {
            s_.phase = Phase::queued(queued->since, true);
            message_ = "governor deferred the start";
        }
    }

    void on(const Event::Spawned& e) {
        const auto* starting = s_.phase.as<Phase::Starting>();
        if (starting == nullptr) {
            ignore("no spawn pending");
            return;
        }
        s_.hasRun = true;
        s_.lastPid = e.pid;
        fields_["pid"] = std::to_string(e.pid);
        if (starting->stopPending) {
            beginStop(e.pid, e.startTime);
            message_ = "spawned with stop pending";
        } else {
            s_.phase = Phase::running(e.pid, e.startTime);
            message_ = "running";
        }
    }

    void on(const Event::SpawnFailed& e) {
        const auto* starting = s_.phase.as<Phase::Starting>();
        if (starting == nullptr) {
            ignore("no spawn pending");
            return;
        }
        const std::string n = std::to_string(e.errorNumber);
        level_ = Level::error;
        fields_["errno"] = n;
        if (starting->stopPending) {
            s_.phase = Phase::idle();
            message_ = "spawn failed (errno " + n + ") with stop pending";
        } else {
            finishExit(ExitKind::status(static_cast<std::int32_t>(kLaunchFailedStatus)),
                       "spawn failed (errno " + n + ")");
        }
    }

    void on(const Event::StartSkipped& e) {
        const auto* starting = s_.phase.as<Phase::Starting>();
        if (starting == nullptr) {
            ignore("no spawn pending");
            return;
        }
        level_ = Level::warning;
        fields_["skipReason"] = e.reason;
        const std::string skipped = "start skipped (" + e.reason + ")";
        std::optional<StartReason> retry;
        if (!starting->stopPending && !s_.held) {
            if (s_.config.keepAlive.mode != KeepAliveMode::never) {
                retry = StartReason::keepAlive;
            } else if (conditionsHold()) {
                retry = StartReason::condition;
            }
        }
        if (!retry) {
            s_.phase = Phase::idle();
            message_ = skipped;
            return;
        }
        const double throttle = s_.config.effectiveThrottle();
        s_.pendingReason = retry;
        s_.phase = Phase::backoff(now_ + throttle);
        effects_.push_back(SupervisorEffect::scheduleTimer(SupervisorTimer::throttle, throttle));
        message_ = skipped + "; asking again after the throttle";
        fields_["waitSeconds"] = seconds(throttle);
    }

    void on(const Event::Exited& e) {
        const std::string p = std::to_string(e.pid);
        if (const auto* running = s_.phase.as<Phase::Running>()) {
            if (e.pid != running->pid) {
                ignore("stale exit: pid " + p + " is not the current child " + std::to_string(running->pid));
                return;
            }
            describeExit(e.pid, e.status);
            groupCleanUp(e);
            finishExit(e.status, "exited");
        } else if (const auto* stopping = s_.phase.as<Phase::Stopping>()) {
            if (e.pid != stopping->pid) {
                ignore("stale exit: pid " + p + " is not the current child " + std::to_string(stopping->pid));
                return;
            }
            describeExit(e.pid, e.status);
            groupCleanUp(e);
            s_.phase = Phase::idle();
            message_ = "exited after stop";
        } else if (const auto* starting = s_.phase.as<Phase::Starting>()) {
            if (s_.lastPid == e.pid) {
                ignore("stale exit: pid " + p + " belongs to the previous run");
                return;
            }
            describeExit(e.pid, e.status);
            groupCleanUp(e);
            if (starting->stopPending) {
                s_.phase = Phase::idle();
                message_ = "exited while stop pending";
            } else {
                finishExit(e.status, "exited before spawn was confirmed");
            }
        } else {
            ignore("no process");
        }
    }

    void on(const Event::StopRequested&) {
        const Phase& phase = s_.phase;
        if (phase.is<Phase::Queued>()) {
            s_.phase = Phase::idle();
            s_.held = true;
            effects_.push_back(SupervisorEffect::cancelStartRequest());
            message_ = "queued start withdrawn";
        } else if (const auto* starting = phase.as<Phase::Starting>()) {
            if (starting->stopPending) {
                ignore("stop already pending");
                return;
            }
            s_.phase = Phase::starting(true);
            s_.held = true;
            message_ = "stop pending until spawn completes";
        } else if (const auto* running = phase.as<Phase::Running>()) {
            const Phase::Running r = *running;
            s_.held = true;
            beginStop(r.pid, r.startTime);
            message_ = "SIGTERM to process group";
            fields_["pgid"] = std::to_string(r.pid);
        } else if (phase.is<Phase::Stopping>()) {
            ignore("stop in progress");
        } else if (phase.is<Phase::Backoff>() || phase.is<Phase::CrashLoop>()) {
            s_.phase = Phase::idle();
            s_.held = true;
            s_.pendingReason.reset();
            message_ = "pending start cancelled";
        } else if (s_.held) {
            ignore("already stopped");
        } else {
            s_.held = true;
            message_ = "held; keepAlive will not start the job";
        }
    }

    void on(const Event::ExitTimeoutElapsed&) {
        const auto* stopping = s_.phase.as<Phase::Stopping>();
        if (stopping == nullptr) {
            ignore("not stopping");
            return;
        }
        if (stopping->escalated) {
            ignore("already killed");
        } else if (stopping->deadline == Supervisor::distantFuture) {
            ignore("ExitTimeOut 0: no automatic SIGKILL");
        } else if (now_ < stopping->deadline) {
            effects_.push_back(
                SupervisorEffect::scheduleTimer(SupervisorTimer::exitTimeout, stopping->deadline - now_));
            level_ = Level::debug;
            message_ = "early ExitTimeOut timer; re-armed";
        } else {
            const Phase::Stopping st = *stopping;
            s_.phase = Phase::stopping(st.pid, st.startTime, st.deadline, true);
            effects_.push_back(SupervisorEffect::signal(st.pid, SupervisorSignal::kill));
            level_ = Level::warning;
            message_ = "ExitTimeOut elapsed; SIGKILL to process group";
            fields_["pgid"] = std::to_string(st.pid);
        }
    }

    void on(const Event::ThrottleElapsed&) {
        std::optional<Date> until;
        if (const auto* b = s_.phase.as<Phase::Backoff>()) {
            until = b->until;
        } else if (const auto* c = s_.phase.as<Phase::CrashLoop>()) {
            until = c->until;
        }
        if (!until) {
            ignore("not waiting");
            return;
        }
        if (now_ < *until) {
            effects_.push_back(SupervisorEffect::scheduleTimer(SupervisorTimer::throttle, *until - now_));
            level_ = Level::debug;
            message_ = "early throttle timer; re-armed";
            return;
        }
        const StartReason reason = s_.pendingReason.value_or(StartReason::keepAlive);
        s_.phase = Phase::queued(now_, false);
        s_.pendingReason.reset();
        effects_.push_back(SupervisorEffect::requestStart(reason));
        message_ = "throttle elapsed";
    }

    // Records one condition input and starts the job when that makes the
    // conditions hold for an idle job that is not held.
    void recordCondition(std::map<std::string, bool, std::less<>>& observed, const std::string& key,
                         bool value) {
        auto it = observed.find(key);
        if (it != observed.end() && it->second == value) {
            ignore("condition input unchanged");
            return;
        }
        const bool before = conditionsHold();
        observed[key] = value;
        message_ = "condition input recorded";
        if (s_.phase.is<Phase::Idle>() && !before && !s_.held && conditionsHold()) {
            requestStart(StartReason::condition, "keepAlive condition now satisfied");
        }
    }

    void on(const Event::PathStateChanged& e) {
        if (!s_.config.keepAlive.pathState.contains(e.path)) {
            ignore("path not in keepAlive.pathState");
            return;
        }
        recordCondition(s_.pathExists, e.path, e.exists);
    }

    void on(const Event::OtherJobEnabledChanged& e) {
        if (!s_.config.keepAlive.otherJobEnabled.contains(e.label)) {
            ignore("job not in keepAlive.otherJobEnabled");
            return;
        }
        recordCondition(s_.otherEnabled, e.label, e.enabled);
    }

    void on(const Event::Adopted& e) {
        if (!s_.phase.is<Phase::Idle>()) {
            ignore("adoption only applies to an idle job at runner start");
            return;
        }
        s_.phase = Phase::running(e.pid, e.startTime);
        s_.lastStart = e.startedAt;
        s_.lastPid = e.pid;
        s_.hasRun = true;
        message_ = "adopted running child";
        fields_["pid"] = std::to_string(e.pid);
    }
};

}  // namespace

bool Supervisor::startsAtLoad(const Triggers& triggers) noexcept {
    return triggers.runsAtLoad();
}

SupervisorTransition Supervisor::transition(const SupervisorState& state, const SupervisorEvent& event,
                                            Date now) {
    Step step(state, now);
    step.apply(event);
    return std::move(step).finish(event);
}

}  // namespace marnow
