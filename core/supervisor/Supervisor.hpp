// Supervisor: the whole behaviour of one job's supervision as a pure state
// machine. transition(state, event, now) returns the new state and the
// effects to carry out in order; it reads no clock, performs no I/O and keeps
// nothing between calls.
//
// In short: a start is throttled to one per effectiveThrottle seconds counted
// from the previous admission; a stop sends SIGTERM to the process group and
// SIGKILL after the exit time-out (0: never); the keep-alive mode and
// conditions decide whether an exit is followed by a new run; and runs that
// keep failing soon after they start put the job into crash-loop backoff,
// which doubles up to 900 seconds.
//
// The caller applies one job's events one at a time, each to the state the
// previous step returned, and carries out a step's effects before the next
// event of that job. Different jobs are independent. Thread-safe (pure).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/job/Triggers.hpp"
#include "core/supervisor/SupervisorEffect.hpp"
#include "core/supervisor/SupervisorEvent.hpp"
#include "core/supervisor/SupervisorPhase.hpp"
#include "core/supervisor/SupervisorState.hpp"
#include "core/time/Date.hpp"

namespace marnow {

struct SupervisorTransition {
    SupervisorState state;
    // Always ends with exactly one log effect.
    std::vector<SupervisorEffect> effects;
};

struct Supervisor {
    // The throttle never goes below one second.
    static constexpr std::int64_t minimumThrottleSeconds = 1;
    // Short-lived failed runs inside the window that open crash-loop backoff.
    static constexpr std::int64_t crashLoopStarts = 8;
    // How long a short-lived failed run is remembered, in seconds.
    static constexpr double crashLoopWindow = 600;
    // The longest crash-loop backoff, in seconds.
    static constexpr double backoffCap = 900;

    // The earliest and latest dates (0001-01-01 and 4001-01-01 UTC): a
    // missing last start counts from the distant past, and a stop without
    // exit time-out has its deadline in the distant future.
    static constexpr Date distantPast = Date(-62135769600.0);
    static constexpr Date distantFuture = Date(64092211200.0);

    // min(2^e × throttle, 900) seconds, e = level clamped to 0...30.
    static double crashLoopBackoff(std::int64_t level, double throttle) noexcept;

    // Whether loading the job starts it: when it asks to start at load, or
    // its keep-alive mode keeps it running (a mode needs a first run, whose
    // exit it then judges). Keep-alive conditions alone do not start it: it
    // runs while one of them holds, so the first observations of their
    // paths and jobs start it, and only when one holds.
    static bool startsAtLoad(const Triggers& triggers) noexcept;

    // Never fails; see the header comment.
    static SupervisorTransition transition(const SupervisorState& state, const SupervisorEvent& event,
                                           Date now);
};

}  // namespace marnow
