// ExitKind and SupervisorSignal: how a job process ended, and the signals
// the supervision sends to a job's process group.
//
// ExitKind: `status(code)` for a normal exit, `signal(number)` for a process
// ended by a signal, `unknown` when the process is gone but its status cannot
// be had (on Linux the status of a process that is not our child).
//
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace marnow {

struct ExitKind {
    enum class Kind { status, signal, unknown };

    Kind kind = Kind::unknown;
    // The exit code for `status`, the signal number for `signal`, else 0.
    std::int32_t value = 0;

    static constexpr ExitKind status(std::int32_t code) noexcept { return ExitKind{Kind::status, code}; }
    static constexpr ExitKind signal(std::int32_t number) noexcept { return ExitKind{Kind::signal, number}; }
    static constexpr ExitKind unknown() noexcept { return ExitKind{Kind::unknown, 0}; }

    // "status(3)", "signal(9)", "unknown".
    std::string description() const {
        switch (kind) {
            case Kind::status:
                return "status(" + std::to_string(value) + ")";
            case Kind::signal:
                return "signal(" + std::to_string(value) + ")";
            case Kind::unknown:
                break;
        }
        return "unknown";
    }

    friend bool operator==(const ExitKind&, const ExitKind&) = default;
};

// term is SIGTERM (15), kill is SIGKILL (9).
enum class SupervisorSignal { term, kill };

constexpr std::int32_t signalNumber(SupervisorSignal signal) noexcept {
    return signal == SupervisorSignal::term ? 15 : 9;
}

}  // namespace marnow
