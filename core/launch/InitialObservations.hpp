// InitialObservations: the present state of each keep-alive condition of one
// job, which the daemon sends to that job's supervisor when it starts
// watching (as pathStateChanged and otherJobEnabledChanged events).
//
// Pure; thread-safe as the functions passed in.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/job/KeepAlive.hpp"

namespace marnow {

// One condition's current fact: whether a path exists (pathState) or whether
// another job is enabled (otherJobEnabled).
struct ConditionObservation {
    enum class Kind { pathState, otherJobEnabled };
    Kind kind = Kind::pathState;
    // The path or the other job's label.
    std::string subject;
    bool value = false;

    friend bool operator==(const ConditionObservation&, const ConditionObservation&) = default;
};

struct InitialObservations {
    InitialObservations() = delete;

    // One pathState observation per key of keepAlive.pathState, in ascending
    // order, with pathExists(key); then one otherJobEnabled observation per
    // key of keepAlive.otherJobEnabled, ascending, with jobEnabled(key). The
    // wanted states (the maps' values) play no part.
    static std::vector<ConditionObservation> events(
        const KeepAlive& keepAlive, const std::function<bool(const std::string&)>& pathExists,
        const std::function<bool(const std::string&)>& jobEnabled);
};

}  // namespace marnow
