// Limits: throttling, the stop time-out, priorities and log rotation of a
// job, with the quality-of-service class (QoS) the governor ranks runs by.
//
// JSON form: the job file's `limits` object. `throttleSeconds` (10 when
// absent), `exitTimeoutSeconds` (20) and `lowPriorityIO` are always written;
// `nice`, `qos`, `maxLogBytes` and `maxLogFiles` when present; other members
// are kept in `extras`.
//
// Plain values; safe to read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/job/RawValue.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {

enum class QoS { background, adaptive, standard, interactive };

template <>
struct RawValues<QoS> {
    static constexpr std::string_view typeName = "QoS";
    static constexpr std::array<std::pair<QoS, std::string_view>, 4> cases{{
        {QoS::background, "background"},
        {QoS::adaptive, "adaptive"},
        {QoS::standard, "standard"},
        {QoS::interactive, "interactive"},
    }};
};

struct Limits {
    // Least seconds between two starts.
    std::int64_t throttleSeconds = 10;
    // Seconds from SIGTERM to SIGKILL when a run is stopped; 0: never SIGKILL.
    std::int64_t exitTimeoutSeconds = 20;
    // Nice value of the job's process, -20...20.
    std::optional<std::int64_t> nice;
    // Run with the throttled I/O policy.
    bool lowPriorityIO = false;
    std::optional<QoS> qos;
    // Log rotation: size limit of one log file in bytes, and files kept.
    std::optional<std::int64_t> maxLogBytes;
    std::optional<std::int64_t> maxLogFiles;
    // Members of the limits object that the model does not know.
    JSONValue::Object extras;

    // The limits read from an empty object: throttle 10 s, exit time-out 20 s.
    Limits() = default;
    Limits(std::int64_t throttleSecondsIn, std::int64_t exitTimeoutSecondsIn,
           std::optional<std::int64_t> niceIn, bool lowPriorityIOIn, std::optional<QoS> qosIn,
           std::optional<std::int64_t> maxLogBytesIn, std::optional<std::int64_t> maxLogFilesIn)
        : throttleSeconds(throttleSecondsIn),
          exitTimeoutSeconds(exitTimeoutSecondsIn),
          nice(niceIn),
          lowPriorityIO(lowPriorityIOIn),
          qos(qosIn),
          maxLogBytes(maxLogBytesIn),
          maxLogFiles(maxLogFilesIn) {}

    JSONValue toJSON() const;
    // Throws JobDecodingError.
    static Limits fromJSON(const JSONValue& value);

    friend bool operator==(const Limits&, const Limits&) = default;
};

}  // namespace marnow
