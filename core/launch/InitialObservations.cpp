#include "core/launch/InitialObservations.hpp"

namespace marnow {

std::vector<ConditionObservation> InitialObservations::events(
    const KeepAlive& keepAlive, const std::function<bool(const std::string&)>& pathExists,
    const std::function<bool(const std::string&)>& jobEnabled) {
    std::vector<ConditionObservation> observations;
    for (const auto& [path, wanted] : keepAlive.pathState) {
        observations.push_back({ConditionObservation::Kind::pathState, path, pathExists(path)});
    }
    for (const auto& [label, wanted] : keepAlive.otherJobEnabled) {
        observations.push_back({ConditionObservation::Kind::otherJobEnabled, label, jobEnabled(label)});
    }
    return observations;
}

}  // namespace marnow
