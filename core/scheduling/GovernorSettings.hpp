// GovernorSettings: the limits the governor admits job starts under.
//
// A plain value record. The daemon builds it from settings.json through
// RunnerSettings::governorSettings() and replaces the governor's copy whenever
// it reloads the settings. Nothing here checks ranges: RunnerSettings does
// that before a value reaches the governor, and the governor itself treats a
// cap of 0 or below as a cap of 1 (effectiveCap()).
//
// Written for designated initializers, e.g.
//   GovernorSettings{.maxConcurrentRuns = 2, .maxPriorityWait = 900, .maxLoadDeferral = 3600}
// Every field but `maxPriorityWait` defaults to absent or empty;
// `maxPriorityWait` has no meaningful default and must always be given.
//
// Thread-safe as any value: no shared state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace marnow {

struct GovernorSettings {
    // Absent: no cap. Present: at most max(value, 1) counted runs at once.
    std::optional<std::int64_t> maxConcurrentRuns = std::nullopt;
    // Absent: the load gate is off. Present: the threshold on the one-minute
    // load average per processor.
    std::optional<double> maxLoadPerCpu = std::nullopt;
    // Lowest nice value any job is started with; absent: no floor.
    std::optional<std::int64_t> niceFloor = std::nullopt;
    // Seconds after which a queued start moves ahead of all younger ones.
    // No default: a designated initializer that leaves it out is diagnosed
    // (-Wmissing-field-initializers).
    double maxPriorityWait;
    // Seconds the load gate may hold a start; absent: for as long as the load
    // stays high.
    std::optional<double> maxLoadDeferral = std::nullopt;
    // Job labels the agent-start network wait does not hold.
    std::set<std::string> networkWaitExempt = {};

    // max(maxConcurrentRuns, 1) when a cap is set, absent otherwise.
    std::optional<std::int64_t> effectiveCap() const noexcept {
        if (!maxConcurrentRuns) {
            return std::nullopt;
        }
        return std::max<std::int64_t>(*maxConcurrentRuns, 1);
    }

    // Equal when all six fields are equal; doubles compare by value.
    friend bool operator==(const GovernorSettings&, const GovernorSettings&) = default;
};

}  // namespace marnow
