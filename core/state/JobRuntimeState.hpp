// JobRuntimeState: the persisted runtime state of one job, the content of
// state/<label>.json, so that a restarted daemon picks up where it left off.
//
// `pidStartTime` is the kernel's start time of the running process
// (ProcessStartTime: boot-relative seconds and microseconds on Linux), taken
// as is from the supervisor's running or stopping phase — never re-derived
// from a date — so adoption compares it exactly with what the process table
// reports. It is only meaningful within `bootSessionID`.
//
// JSON (keys sorted when written; optional fields left out when absent, and
// a null reads as absent; unknown keys are ignored; times are seconds since
// 1970 as numbers):
//   schemaVersion int (1), label string, phase string, pid int32?,
//   pidStartTime {seconds, microseconds}?, hasRun bool, bootSessionID string,
//   lastExit RecordedExit?, nextDue time?, lastStart time?,
//   stoppedByOwner true?, forcedEnable true?, consecutiveFailures int?
//
// Plain value; thread-safe to read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/JSONValue.hpp"
#include "core/state/ProcessStartTime.hpp"
#include "core/state/RecordedExit.hpp"
#include "core/supervisor/SupervisorState.hpp"
#include "core/time/Date.hpp"

namespace marnow {

// {"microseconds": int32, "seconds": int64}. Throws JobDecodingError.
JSONValue processStartTimeToJSON(const ProcessStartTime& time);
ProcessStartTime processStartTimeFromJSON(const JSONValue& value);

struct JobRuntimeState {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::string label;
    // The supervisor phase word (SupervisorPhase::name()).
    std::string phase = "idle";
    // Present only in the phases that carry a process (running, stopping),
    // and then together.
    std::optional<std::int32_t> pid;
    std::optional<ProcessStartTime> pidStartTime;
    bool hasRun = false;
    // The boot session in which the state was written.
    std::string bootSessionID;
    std::optional<RecordedExit> lastExit;
    std::optional<Date> nextDue;
    std::optional<Date> lastStart;
    // Present (and true) only when the owner stopped the job.
    std::optional<bool> stoppedByOwner;
    // Present (and true) only when the job was enabled with the force flag.
    std::optional<bool> forcedEnable;
    std::optional<std::int64_t> consecutiveFailures;

    JobRuntimeState() = default;
    // Every field as given; schemaVersion 1.
    JobRuntimeState(std::string labelIn, std::string phaseIn, std::optional<std::int32_t> pidIn,
                    std::optional<ProcessStartTime> pidStartTimeIn, bool hasRunIn,
                    std::string bootSessionIDIn, std::optional<RecordedExit> lastExitIn = std::nullopt,
                    std::optional<Date> nextDueIn = std::nullopt,
                    std::optional<bool> stoppedByOwnerIn = std::nullopt,
                    std::optional<bool> forcedEnableIn = std::nullopt,
                    std::optional<Date> lastStartIn = std::nullopt,
                    std::optional<std::int64_t> consecutiveFailuresIn = std::nullopt);

    // The snapshot the daemon saves: the phase's name, its pid and process
    // start time when running or stopping (both absent otherwise), `hasRun`
    // from the supervisor, the two flags present only when true.
    static JobRuntimeState snapshot(std::string label, const SupervisorState& supervisor,
                                    std::string bootSessionID, std::optional<RecordedExit> lastExit,
                                    std::optional<Date> nextDue, bool stoppedByOwner, bool forcedEnable,
                                    std::optional<Date> lastStart,
                                    std::optional<std::int64_t> consecutiveFailures);

    // The state carried into boot session `id`: unchanged for the same
    // session; otherwise no pid, no start time, hasRun false, phase "idle",
    // no stoppedByOwner (lastExit, nextDue, lastStart, forcedEnable and
    // consecutiveFailures kept).
    JobRuntimeState forBoot(const std::string& id) const;

    // Absent when the state is acceptable for the file named after
    // `fileLabel`, else the first problem: "unsupported schemaVersion N",
    // "label L does not match file name", "empty bootSessionID", "pid and
    // pidStartTime must be set together", "invalid pid or start time".
    std::optional<std::string> validationProblem(std::string_view fileLabel) const;

    JSONValue toJSON() const;
    // Throws JobDecodingError (subject "a state record").
    static JobRuntimeState fromJSON(const JSONValue& value);

    friend bool operator==(const JobRuntimeState&, const JobRuntimeState&) = default;
};

}  // namespace marnow
