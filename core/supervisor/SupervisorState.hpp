// SupervisorConfig, the part of a job that its supervisor obeys, and
// SupervisorState, one job's supervision state. The daemon keeps one state
// per job, passes it to Supervisor::transition with each event and stores
// what comes back; the runtime-state file snapshots it (JobRuntimeState).
//
// Plain values; thread-safe to read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/job/JobDefinition.hpp"
#include "core/job/KeepAlive.hpp"
#include "core/supervisor/SupervisorPhase.hpp"
#include "core/time/Date.hpp"

namespace marnow {

struct SupervisorConfig {
    KeepAlive keepAlive;
    std::int64_t throttleSeconds = 10;
    std::int64_t exitTimeoutSeconds = 20;
    bool launchOnlyOnce = false;
    bool abandonProcessGroup = false;

    SupervisorConfig() = default;
    SupervisorConfig(KeepAlive keepAliveIn, std::int64_t throttleSecondsIn, std::int64_t exitTimeoutSecondsIn,
                     bool launchOnlyOnceIn, bool abandonProcessGroupIn)
        : keepAlive(std::move(keepAliveIn)),
          throttleSeconds(throttleSecondsIn),
          exitTimeoutSeconds(exitTimeoutSecondsIn),
          launchOnlyOnce(launchOnlyOnceIn),
          abandonProcessGroup(abandonProcessGroupIn) {}
    // Copies triggers.keepAlive, limits.throttleSeconds,
    // limits.exitTimeoutSeconds, policy.launchOnlyOnce and
    // policy.abandonProcessGroup.
    explicit SupervisorConfig(const JobDefinition& job)
        : SupervisorConfig(job.triggers.keepAlive, job.limits.throttleSeconds, job.limits.exitTimeoutSeconds,
                           job.policy.launchOnlyOnce, job.policy.abandonProcessGroup) {}

    // max(throttleSeconds, 1) as seconds: a throttle of 0 behaves as 1 second.
    double effectiveThrottle() const noexcept;

    friend bool operator==(const SupervisorConfig&, const SupervisorConfig&) = default;
};

struct SupervisorState {
    SupervisorConfig config;
    SupervisorPhase phase;
    // Automatic starts are off: no keep-alive respawn, no start when a
    // condition comes true, no retry of a skipped start.
    bool held = false;
    // A child was confirmed or adopted at least once; with launchOnlyOnce it
    // forbids any further start.
    bool hasRun = false;
    // Pid of the last confirmed or adopted child.
    std::optional<std::int32_t> lastPid;
    // The reason to use when a throttle or crash-loop wait ends.
    std::optional<StartReason> pendingReason;
    // When the last run was admitted, or the start of an adopted child; the
    // throttle counts from here.
    std::optional<Date> lastStart;
    // Exit times of recent short-lived failed runs, oldest first.
    std::vector<Date> shortLives;
    // 0 when not in crash loop, else the backoff level.
    std::int64_t crashLoopLevel = 0;
    // Last observed existence of each keep-alive path.
    std::map<std::string, bool, std::less<>> pathExists;
    // Last observed enabled state of each job named in a keep-alive condition.
    std::map<std::string, bool, std::less<>> otherEnabled;

    SupervisorState() = default;
    SupervisorState(SupervisorConfig configIn, std::map<std::string, bool, std::less<>> pathExistsIn = {},
                    std::map<std::string, bool, std::less<>> otherEnabledIn = {})
        : config(std::move(configIn)),
          pathExists(std::move(pathExistsIn)),
          otherEnabled(std::move(otherEnabledIn)) {}

    friend bool operator==(const SupervisorState&, const SupervisorState&) = default;
};

}  // namespace marnow
