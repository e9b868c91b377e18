#include <sys/wait.h>

#include <algorithm>
#include <cmath>

#include "core/supervisor/Supervisor.hpp"
#include "core/supervisor/SupervisorEffect.hpp"
#include "core/supervisor/SupervisorEvent.hpp"
#include "core/supervisor/SupervisorPhase.hpp"
#include "core/supervisor/SupervisorState.hpp"

namespace marnow {

namespace {

template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

ExitKind ExitKind::fromWaitStatus(int waitStatus) noexcept {
    if (WIFEXITED(waitStatus)) {
        return status(WEXITSTATUS(waitStatus));
    }
    if (WIFSIGNALED(waitStatus)) {
        return signal(WTERMSIG(waitStatus));
    }
    return unknown();
}

bool SupervisorLogRecord::skippedOverlap() const {
    auto it = fields.find(skippedOverlapKey);
    return it != fields.end() && it->second == "true";
}

std::string_view SupervisorPhase::name() const noexcept {
    return std::visit(Overloaded{
                          [](const Queued&) -> std::string_view { return "queued"; },
                          [](const Starting&) -> std::string_view { return "starting"; },
                          [](const Running&) -> std::string_view { return "running"; },
                          [](const Stopping&) -> std::string_view { return "stopping"; },
                          [](const Backoff&) -> std::string_view { return "backoff"; },
                          [](const CrashLoop&) -> std::string_view { return "crashLoop"; },
                          [](const Idle&) -> std::string_view { return "idle"; },
                      },
                      value_);
}

std::string_view SupervisorEvent::name() const noexcept {
    return std::visit(
        Overloaded{
            [](const Spawned&) -> std::string_view { return "spawned"; },
            [](const SpawnFailed&) -> std::string_view { return "spawnFailed"; },
            [](const StartSkipped&) -> std::string_view { return "startSkipped"; },
            [](const Exited&) -> std::string_view { return "exited"; },
            [](const PathStateChanged&) -> std::string_view { return "pathStateChanged"; },
            [](const OtherJobEnabledChanged&) -> std::string_view { return "otherJobEnabledChanged"; },
            [](const Adopted&) -> std::string_view { return "adopted"; },
            [](const StartRequested&) -> std::string_view { return "startRequested"; },
            [](const Admitted&) -> std::string_view { return "admitted"; },
            [](const Deferred&) -> std::string_view { return "deferred"; },
            [](const StopRequested&) -> std::string_view { return "stopRequested"; },
            [](const ExitTimeoutElapsed&) -> std::string_view { return "exitTimeoutElapsed"; },
            [](const ThrottleElapsed&) -> std::string_view { return "throttleElapsed"; },
        },
        value_);
}

double SupervisorConfig::effectiveThrottle() const noexcept {
    return static_cast<double>(std::max(throttleSeconds, Supervisor::minimumThrottleSeconds));
}

double Supervisor::crashLoopBackoff(std::int64_t level, double throttle) noexcept {
    const std::int64_t e = std::clamp<std::int64_t>(level, 0, 30);
    return std::min(std::ldexp(throttle, static_cast<int>(e)), backoffCap);
}

}  // namespace marnow
