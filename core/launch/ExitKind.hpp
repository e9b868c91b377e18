// ExitKind and SupervisorSignal as the launch side uses them: how a job
// process ended, and the signals sent to a job's process group. Both are the
// supervisor's own values; this header adds the signal number by the name
// the launcher uses.
#pragma once

#include <cstdint>

#include "core/supervisor/SupervisorPhase.hpp"

namespace marnow {

// 15 for term (SIGTERM), 9 for kill (SIGKILL).
constexpr std::int32_t signalNumber(SupervisorSignal signal) noexcept {
    return number(signal);
}

}  // namespace marnow
