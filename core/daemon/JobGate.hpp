// JobGate: why an enabled job imported from launchd is held back while its
// label may still be loaded in launchd (running both would run the program
// twice). The raw values are the words the control verbs and logs show.
//
//   checking           the launchd check runs; the job waits for its answer
//   nativeLoaded       launchd has the label loaded
//   launchdUnobserved  launchd could not be read; a retry asks again
//
// Plain value; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/ipc/IPCErrorCode.hpp"
#include "core/text/RawValue.hpp"

namespace marnow {

enum class JobGate { checking, nativeLoaded, launchdUnobserved };

template <>
struct RawValues<JobGate> {
    static constexpr std::string_view typeName = "JobGate";
    static constexpr std::array<std::pair<JobGate, std::string_view>, 3> cases = {{
        {JobGate::checking, "checking"},
        {JobGate::nativeLoaded, "nativeLoaded"},
        {JobGate::launchdUnobserved, "launchdUnobserved"},
    }};
};

// The gate a launchd refusal holds a job at: nativeLoaded and
// launchdUnobserved are the refusals' own codes; any other code holds nothing.
constexpr std::optional<JobGate> gateOf(IPCErrorCode code) noexcept {
    switch (code) {
        case IPCErrorCode::nativeLoaded:
            return JobGate::nativeLoaded;
        case IPCErrorCode::launchdUnobserved:
            return JobGate::launchdUnobserved;
        default:
            return std::nullopt;
    }
}

}  // namespace marnow
