// The small values of a job's supervision: how a child ended (ExitKind), the
// signals and timers the supervisor asks for, why it asks for a start
// (StartReason), whether an event did anything (SupervisorDisposition), and
// where the job stands (SupervisorPhase).
//
// A running or stopping phase carries the child's ProcessStartTime, the
// kernel's identity of the process (boot-relative on Linux), never a date:
// the runtime-state file stores it as is, so adoption after a restart compares
// identities, not clock readings.
//
// Plain values without JSON forms; equal when case and payload are equal.
// Thread-safe to read.
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/state/ProcessStartTime.hpp"
#include "core/text/RawValue.hpp"
#include "core/time/Date.hpp"

namespace marnow {

// How a child process ended.
class ExitKind {
  public:
    enum class Case { status, signal, unknown };

    // The process exited with this status.
    static constexpr ExitKind status(std::int32_t code) noexcept { return ExitKind(Case::status, code); }
    // The process was ended by this signal.
    static constexpr ExitKind signal(std::int32_t number) noexcept { return ExitKind(Case::signal, number); }
    // The process is gone and no exit status is available.
    static constexpr ExitKind unknown() noexcept { return ExitKind(Case::unknown, 0); }
    // A wait status as waitpid and waitid give it: exited (WIFEXITED) is
    // status(WEXITSTATUS), killed (WIFSIGNALED, core dump or not) is
    // signal(WTERMSIG), and anything else (stopped, continued) is unknown.
    static ExitKind fromWaitStatus(int waitStatus) noexcept;

    constexpr Case kind() const noexcept { return case_; }
    constexpr bool isStatus() const noexcept { return case_ == Case::status; }
    constexpr bool isSignal() const noexcept { return case_ == Case::signal; }
    constexpr bool isUnknown() const noexcept { return case_ == Case::unknown; }
    // The status or signal number; 0 for unknown.
    constexpr std::int32_t value() const noexcept { return value_; }
    // "status", "signal" or "unknown".
    constexpr std::string_view name() const noexcept {
        switch (case_) {
            case Case::status:
                return "status";
            case Case::signal:
                return "signal";
            case Case::unknown:
                break;
        }
        return "unknown";
    }

    friend constexpr bool operator==(const ExitKind&, const ExitKind&) = default;

  private:
    constexpr ExitKind(Case c, std::int32_t v) noexcept : case_(c), value_(v) {}
    Case case_;
    std::int32_t value_;
};

// The signals the supervisor sends to a job's process group.
enum class SupervisorSignal { term, kill };

// SIGTERM for term, SIGKILL for kill.
constexpr std::int32_t number(SupervisorSignal s) noexcept {
    return s == SupervisorSignal::term ? SIGTERM : SIGKILL;
}

// The wait before a start may go ahead (also the crash-loop backoff), and the
// wait between SIGTERM and SIGKILL.
enum class SupervisorTimer { throttle, exitTimeout };

constexpr std::string_view name(SupervisorTimer t) noexcept {
    return t == SupervisorTimer::throttle ? "throttle" : "exitTimeout";
}

// Why the supervisor asks for a start. Text values equal the case names.
enum class StartReason { manual, keepAlive, condition };

template <>
struct RawValues<StartReason> {
    static constexpr std::string_view typeName = "StartReason";
    static constexpr std::array<std::pair<StartReason, std::string_view>, 3> cases = {{
        {StartReason::manual, "manual"},
        {StartReason::keepAlive, "keepAlive"},
        {StartReason::condition, "condition"},
    }};
};

// Whether an event did anything. An ignored event leaves the state unchanged.
enum class SupervisorDisposition { handled, ignored };

template <>
struct RawValues<SupervisorDisposition> {
    static constexpr std::string_view typeName = "SupervisorDisposition";
    static constexpr std::array<std::pair<SupervisorDisposition, std::string_view>, 2> cases = {{
        {SupervisorDisposition::handled, "handled"},
        {SupervisorDisposition::ignored, "ignored"},
    }};
};

// Where a job stands. `name()` is the case name, the word written in logs,
// the runtime-state file and control replies.
class SupervisorPhase {
  public:
    // A start was requested and waits for the governor; `deferred` once the
    // governor has deferred it.
    struct Queued {
        Date since;
        bool deferred = false;
        friend bool operator==(const Queued&, const Queued&) = default;
    };
    // Admitted; the spawn is under way. `stopPending` when a stop was asked
    // for meanwhile.
    struct Starting {
        bool stopPending = false;
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    // The job's process runs.
    struct Running {
        std::int32_t pid = 0;
        ProcessStartTime startTime;
        friend bool operator==(const Running&, const Running&) = default;
    };
    // SIGTERM was sent; at `deadline` SIGKILL follows unless the deadline is
    // Supervisor::distantFuture; `escalated` once SIGKILL was sent.
    struct Stopping {
        std::int32_t pid = 0;
        ProcessStartTime startTime;
        Date deadline;
        bool escalated = false;
        friend bool operator==(const Stopping&, const Stopping&) = default;
    };
    // A start waits for the throttle until `until`.
    struct Backoff {
        Date until;
        friend bool operator==(const Backoff&, const Backoff&) = default;
    };
    // A start waits for the crash-loop backoff until `until`.
    struct CrashLoop {
        Date until;
        friend bool operator==(const CrashLoop&, const CrashLoop&) = default;
    };
    // Nothing runs and nothing waits.
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };

    using Value = std::variant<Queued, Starting, Running, Stopping, Backoff, CrashLoop, Idle>;

    SupervisorPhase() noexcept : value_(Idle{}) {}
    SupervisorPhase(Value value) noexcept : value_(value) {}
    // From one of the cases.
    template <typename Case>
    requires std::is_constructible_v<Value, Case&&> &&
        (!std::is_same_v<std::remove_cvref_t<Case>, Value>)SupervisorPhase(Case&& c)
        : value_(std::forward<Case>(c)) {}

    static SupervisorPhase queued(Date since, bool deferred) noexcept { return Queued{since, deferred}; }
    static SupervisorPhase starting(bool stopPending) noexcept { return Starting{stopPending}; }
    static SupervisorPhase running(std::int32_t pid, ProcessStartTime startTime) noexcept {
        return Running{pid, startTime};
    }
    static SupervisorPhase stopping(std::int32_t pid, ProcessStartTime startTime, Date deadline,
                                    bool escalated) noexcept {
        return Stopping{pid, startTime, deadline, escalated};
    }
    static SupervisorPhase backoff(Date until) noexcept { return Backoff{until}; }
    static SupervisorPhase crashLoop(Date until) noexcept { return CrashLoop{until}; }
    static SupervisorPhase idle() noexcept { return Idle{}; }

    const Value& value() const noexcept { return value_; }
    template <typename T>
    const T* as() const noexcept {
        return std::get_if<T>(&value_);
    }
    template <typename T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }

    // "queued", "starting", "running", "stopping", "backoff", "crashLoop", "idle".
    std::string_view name() const noexcept;

    friend bool operator==(const SupervisorPhase&, const SupervisorPhase&) = default;

  private:
    Value value_;
};

}  // namespace marnow
