// Policy: catch-up of missed runs, admission, launch gates, exit handling
// and ownership of a job, with the enumerations CatchUp and RunAs.
//
// JSON form: the job file's `policy` object. The lists `requiresPaths`,
// `requiresTCP` and `benignExitCodes` are written only when not empty, the
// optional texts when present, everything else always; other members are
// kept in `extras`.
//
// Plain values; safe to read from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/job/RawValue.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {

// The exit status the runner records for a run that never started (the
// spawn failed); reserved, so no job may call it benign.
inline constexpr std::int64_t kLaunchFailedStatus = 127;

enum class CatchUp { none, coalesce };

template <>
struct RawValues<CatchUp> {
    static constexpr std::string_view typeName = "CatchUp";
    static constexpr std::array<std::pair<CatchUp, std::string_view>, 2> cases{{
        {CatchUp::none, "none"},
        {CatchUp::coalesce, "coalesce"},
    }};
};

enum class RunAs { user, root };

template <>
struct RawValues<RunAs> {
    static constexpr std::string_view typeName = "RunAs";
    static constexpr std::array<std::pair<RunAs, std::string_view>, 2> cases{{
        {RunAs::user, "user"},
        {RunAs::root, "root"},
    }};
};

struct Policy {
    // Whether scheduled runs missed while the runner was down are made up.
    CatchUp catchUp = CatchUp::none;
    // How far back, in minutes, a missed run is still made up.
    std::int64_t catchUpMaxMinutes = 60;
    // Whether a run counts against the governor's cap on concurrent runs.
    bool countsAgainstCap = true;
    // While this path exists the job is not started.
    std::optional<std::string> quitSentinel;
    // Paths that must exist before a start.
    std::vector<std::string> requiresPaths;
    // "host:port" endpoints (TCPEndpoint) that must accept a connection
    // before a start.
    std::vector<std::string> requiresTCP;
    // Exit codes that do not count as failures (see isBenignExit).
    std::vector<std::int64_t> benignExitCodes;
    // When present: why the job stays under launchd; it must not be enabled.
    std::optional<std::string> keepNative;
    bool launchOnlyOnce = false;
    bool abandonProcessGroup = false;
    // launchd session type of the job.
    std::optional<std::string> sessionType;
    // Ordering hint and flag of launchd migration and absorption.
    bool migrateLast = false;
    bool readoptOnRecreate = false;
    RunAs runAs = RunAs::user;
    // Members of the policy object that the model does not know.
    JSONValue::Object extras;

    // The launchd session types (exact, case-sensitive).
    static constexpr std::array<std::string_view, 5> knownSessionTypes{"Aqua", "Background", "LoginWindow",
                                                                       "StandardIO", "System"};
    static constexpr bool isKnownSessionType(std::string_view type) noexcept {
        return std::find(knownSessionTypes.begin(), knownSessionTypes.end(), type) != knownSessionTypes.end();
    }

    // The one rule for exit statuses: a status listed in benignExitCodes
    // ends a run without counting as a failure (as 0 always does).
    bool isBenignExit(std::int64_t status) const noexcept {
        return std::find(benignExitCodes.begin(), benignExitCodes.end(), status) != benignExitCodes.end();
    }

    // The policy read from an empty object: no catch-up (window 60 minutes),
    // counted against the cap, no gates, run as the user.
    Policy() = default;
    Policy(CatchUp catchUpIn, std::int64_t catchUpMaxMinutesIn, bool countsAgainstCapIn,
           std::optional<std::string> quitSentinelIn, std::vector<std::string> requiresPathsIn,
           std::vector<std::string> requiresTCPIn, std::vector<std::int64_t> benignExitCodesIn,
           std::optional<std::string> keepNativeIn, bool launchOnlyOnceIn, bool abandonProcessGroupIn,
           std::optional<std::string> sessionTypeIn, bool migrateLastIn, bool readoptOnRecreateIn,
           RunAs runAsIn)
        : catchUp(catchUpIn),
          catchUpMaxMinutes(catchUpMaxMinutesIn),
          countsAgainstCap(countsAgainstCapIn),
          quitSentinel(std::move(quitSentinelIn)),
          requiresPaths(std::move(requiresPathsIn)),
          requiresTCP(std::move(requiresTCPIn)),
          benignExitCodes(std::move(benignExitCodesIn)),
          keepNative(std::move(keepNativeIn)),
          launchOnlyOnce(launchOnlyOnceIn),
          abandonProcessGroup(abandonProcessGroupIn),
          sessionType(std::move(sessionTypeIn)),
          migrateLast(migrateLastIn),
          readoptOnRecreate(readoptOnRecreateIn),
          runAs(runAsIn) {}

    JSONValue toJSON() const;
    // Throws JobDecodingError.
    static Policy fromJSON(const JSONValue& value);

    friend bool operator==(const Policy&, const Policy&) = default;
};

}  // namespace marnow
