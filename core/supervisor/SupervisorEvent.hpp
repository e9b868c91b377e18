// SupervisorEvent: one input to a job's supervisor. The daemon turns
// everything that happens to a job (a trigger, the governor's answer, a spawn
// result, an exit, a timer, a condition input, an adoption) into one of these
// and hands it to Supervisor::transition.
//
// `spawned` and `adopted` carry the child's ProcessStartTime (its identity,
// boot-relative on Linux). `adopted` also carries `startedAt`, the same start
// as a wall-clock date, because the throttle counts from it; the daemon
// converts it with the current boot-to-wall-clock offset.
//
// Plain value; `name()` is the case name, used as the `event` of the log
// record. Thread-safe to read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/state/ProcessStartTime.hpp"
#include "core/supervisor/SupervisorPhase.hpp"
#include "core/time/Date.hpp"

namespace marnow {

class SupervisorEvent {
  public:
    // The spawn succeeded; the child has this pid and start time.
    struct Spawned {
        std::int32_t pid = 0;
        ProcessStartTime startTime;
        friend bool operator==(const Spawned&, const Spawned&) = default;
    };
    // The spawn failed with this error number.
    struct SpawnFailed {
        std::int32_t errorNumber = 0;
        friend bool operator==(const SpawnFailed&, const SpawnFailed&) = default;
    };
    // A check before the spawn refused the launch; the reason is shown to the owner.
    struct StartSkipped {
        std::string reason;
        friend bool operator==(const StartSkipped&, const StartSkipped&) = default;
    };
    // A child process ended. `leaderUnreaped`: the daemon saw the end of
    // its own child without reaping it yet, so the pid, and the process
    // group named by it, are still the job's. Only then may the group be
    // signalled: once the leader is reaped (here or by anyone else) its pid
    // may go to a new process that leads a group of its own.
    struct Exited {
        std::int32_t pid = 0;
        ExitKind status = ExitKind::unknown();
        bool leaderUnreaped = false;
        friend bool operator==(const Exited&, const Exited&) = default;
    };
    // The existence of a path watched for a keep-alive condition was observed.
    struct PathStateChanged {
        std::string path;
        bool exists = false;
        friend bool operator==(const PathStateChanged&, const PathStateChanged&) = default;
    };
    // The enabled state of another job named in a keep-alive condition was observed.
    struct OtherJobEnabledChanged {
        std::string label;
        bool enabled = false;
        friend bool operator==(const OtherJobEnabledChanged&, const OtherJobEnabledChanged&) = default;
    };
    // A child that outlived a restart of the daemon is taken over.
    struct Adopted {
        std::int32_t pid = 0;
        ProcessStartTime startTime;
        Date startedAt;
        friend bool operator==(const Adopted&, const Adopted&) = default;
    };
    struct StartRequested {
        friend bool operator==(const StartRequested&, const StartRequested&) = default;
    };
    struct Admitted {
        friend bool operator==(const Admitted&, const Admitted&) = default;
    };
    struct Deferred {
        friend bool operator==(const Deferred&, const Deferred&) = default;
    };
    struct StopRequested {
        friend bool operator==(const StopRequested&, const StopRequested&) = default;
    };
    struct ExitTimeoutElapsed {
        friend bool operator==(const ExitTimeoutElapsed&, const ExitTimeoutElapsed&) = default;
    };
    struct ThrottleElapsed {
        friend bool operator==(const ThrottleElapsed&, const ThrottleElapsed&) = default;
    };

    using Value = std::variant<Spawned, SpawnFailed, StartSkipped, Exited, PathStateChanged,
                               OtherJobEnabledChanged, Adopted, StartRequested, Admitted, Deferred,
                               StopRequested, ExitTimeoutElapsed, ThrottleElapsed>;

    SupervisorEvent(Value value) noexcept : value_(std::move(value)) {}
    // From one of the cases.
    template <typename Case>
    requires std::is_constructible_v<Value, Case&&> &&
        (!std::is_same_v<std::remove_cvref_t<Case>, Value>)SupervisorEvent(Case&& c)
        : value_(std::forward<Case>(c)) {}

    static SupervisorEvent spawned(std::int32_t pid, ProcessStartTime startTime) {
        return Spawned{pid, startTime};
    }
    static SupervisorEvent spawnFailed(std::int32_t errorNumber) { return SpawnFailed{errorNumber}; }
    static SupervisorEvent startSkipped(std::string reason) { return StartSkipped{std::move(reason)}; }
    // The end of a process that was reaped already (by this daemon or by
    // another parent).
    static SupervisorEvent exited(std::int32_t pid, ExitKind status) { return Exited{pid, status, false}; }
    // The end of this daemon's own child, seen while it is still unreaped.
    static SupervisorEvent exitedUnreaped(std::int32_t pid, ExitKind status) {
        return Exited{pid, status, true};
    }
    static SupervisorEvent pathStateChanged(std::string path, bool exists) {
        return PathStateChanged{std::move(path), exists};
    }
    static SupervisorEvent otherJobEnabledChanged(std::string label, bool enabled) {
        return OtherJobEnabledChanged{std::move(label), enabled};
    }
    static SupervisorEvent adopted(std::int32_t pid, ProcessStartTime startTime, Date startedAt) {
        return Adopted{pid, startTime, startedAt};
    }
    static SupervisorEvent startRequested() { return StartRequested{}; }
    static SupervisorEvent admitted() { return Admitted{}; }
    static SupervisorEvent deferred() { return Deferred{}; }
    static SupervisorEvent stopRequested() { return StopRequested{}; }
    static SupervisorEvent exitTimeoutElapsed() { return ExitTimeoutElapsed{}; }
    static SupervisorEvent throttleElapsed() { return ThrottleElapsed{}; }

    const Value& value() const noexcept { return value_; }
    template <typename T>
    const T* as() const noexcept {
        return std::get_if<T>(&value_);
    }

    // The case name: "spawned", "spawnFailed", … "throttleElapsed".
    std::string_view name() const noexcept;

    friend bool operator==(const SupervisorEvent&, const SupervisorEvent&) = default;

  private:
    Value value_;
};

}  // namespace marnow
