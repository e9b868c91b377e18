// KeepAlive: a job's restart rule (KeepAliveMode) and its keep-alive
// conditions on the existence of paths and on other jobs' enabled state.
// What each mode restarts is the supervisor's decision.
//
// JSON form: the mode's raw value as a plain string when there are no
// conditions and no extras ("always"); otherwise an object with `mode`
// (always written), `pathState` and `otherJobEnabled` (written when not
// empty) and the extras. Reading accepts both forms.
//
// Plain values; safe to read from any thread.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/job/RawValue.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {

enum class KeepAliveMode { never, always, onFailure, crashedOrFailed, crashed };

template <>
struct RawValues<KeepAliveMode> {
    static constexpr std::string_view typeName = "KeepAliveMode";
    static constexpr std::array<std::pair<KeepAliveMode, std::string_view>, 5> cases{{
        {KeepAliveMode::never, "never"},
        {KeepAliveMode::always, "always"},
        {KeepAliveMode::onFailure, "onFailure"},
        {KeepAliveMode::crashedOrFailed, "crashedOrFailed"},
        {KeepAliveMode::crashed, "crashed"},
    }};
};

struct KeepAlive {
    KeepAliveMode mode = KeepAliveMode::never;
    // Path to the existence (true: exists, false: absent) under which the job
    // stays running.
    std::map<std::string, bool, std::less<>> pathState;
    // Label to the enabled state under which the job stays running.
    std::map<std::string, bool, std::less<>> otherJobEnabled;
    // Members of the object form that the model does not know.
    JSONValue::Object extras;

    // Mode never, no conditions.
    KeepAlive() = default;
    KeepAlive(KeepAliveMode modeIn, std::map<std::string, bool, std::less<>> pathStateIn,
              std::map<std::string, bool, std::less<>> otherJobEnabledIn)
        : mode(modeIn), pathState(std::move(pathStateIn)), otherJobEnabled(std::move(otherJobEnabledIn)) {}

    // Mode never (or always), no conditions, no extras.
    static KeepAlive never() { return KeepAlive(); }
    static KeepAlive always() { return KeepAlive(KeepAliveMode::always, {}, {}); }

    // True when the mode is not never or any condition is set.
    bool isActive() const noexcept {
        return mode != KeepAliveMode::never || !pathState.empty() || !otherJobEnabled.empty();
    }
    // A keep-alive mode starts the job when it is loaded. Conditions alone
    // do not: they start it once one of them is seen to hold, as launchd's
    // PathState and OtherJobEnabled do.
    bool impliesRunAtLoad() const noexcept { return mode != KeepAliveMode::never; }
    bool hasConditions() const noexcept { return !pathState.empty() || !otherJobEnabled.empty(); }

    JSONValue toJSON() const;
    // Throws JobDecodingError; a string that names no mode fails with the
    // description "unknown keepAlive mode " followed by the string.
    static KeepAlive fromJSON(const JSONValue& value);

    friend bool operator==(const KeepAlive&, const KeepAlive&) = default;
};

}  // namespace marnow
