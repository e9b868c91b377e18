// Small decisions of the daemon engine, kept apart so they can be tested
// without a running daemon.
//
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/job/Triggers.hpp"
#include "core/time/Date.hpp"

namespace marnow {

namespace DaemonRules {

// The delay before readiness retry number `misses` (0 for the first):
// min(2^min(misses, 16) × interval, cap).
double readinessRetryDelay(std::int64_t misses, double interval, double cap) noexcept;

// How long a run must last before the job's count of failed runs is cleared;
// absent when it never is (a job only on calendar entries). See the tick
// loop's housekeeping.
std::optional<double> healthyRunThreshold(const Triggers& triggers, std::int64_t throttleSeconds) noexcept;

// The tick loop's next sleep: the earliest due time ahead (of the eligible
// jobs given), at most maxInterval, at least 0.05 s.
double nextTickDelay(Date now, const std::vector<Date>& dueTimes, double maxInterval) noexcept;

// A number written with at least one digit after the point: 5 gives "5.0",
// 2.5 gives "2.5".
std::string secondsText(double seconds);

// The throttle of skip run records: one record per reason per interval.
struct SkipRecordState {
    std::optional<std::string> recordedReason;
    std::optional<Date> recordedAt;
    std::int64_t suppressed = 0;

    // True when a skip with `reason` at `now` is to be written (the caller
    // writes it with the current `suppressed`, then calls recorded()); false
    // when it is left out (and counted).
    bool shouldRecord(const std::string& reason, Date now, double interval);
    void recorded(const std::string& reason, Date now);
};

}  // namespace DaemonRules

}  // namespace marnow
