// RunRecord: one line of runs.jsonl — a run that ended, a start that was
// skipped or dropped because the previous run was still going, or a run lost
// across a restart of the daemon (trigger "lost").
//
// JSON (compact, keys sorted): label, trigger, startedAt (seconds since
// 1970), pid?, queuedMs, skippedOverlap, exit?, skipReason?, skipSuppressed?,
// runBy? ("helper" for a root job's run that the privileged helper started:
// the daemon records the start it was told of; its end stays unknown unless
// the helper reports it).
// Plain value; thread-safe to read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/JSONValue.hpp"
#include "core/state/RecordedExit.hpp"
#include "core/text/RawValue.hpp"
#include "core/time/Date.hpp"

namespace marnow {

// What asked for a run, as the daemon keeps it per job and writes it into
// the run records.
enum class RunTrigger {
    manual,     // the initial trigger, a restart after a stop, kickstart and run-now
    keepAlive,  // a keep-alive start
    condition,  // a keep-alive condition turned true
    schedule,   // an interval or calendar entry came due
    catchUp,    // a run missed while the runner was down
    atStart,    // the job runs at load
    watchPath,  // a watched path changed
    adopted,    // a run that outlived the previous daemon
    lost,       // a run whose end was not observed
};

template <>
struct RawValues<RunTrigger> {
    static constexpr std::string_view typeName = "RunTrigger";
    static constexpr std::array<std::pair<RunTrigger, std::string_view>, 9> cases = {{
        {RunTrigger::manual, "manual"},
        {RunTrigger::keepAlive, "keepAlive"},
        {RunTrigger::condition, "condition"},
        {RunTrigger::schedule, "schedule"},
        {RunTrigger::catchUp, "catchUp"},
        {RunTrigger::atStart, "atStart"},
        {RunTrigger::watchPath, "watchPath"},
        {RunTrigger::adopted, "adopted"},
        {RunTrigger::lost, "lost"},
    }};
};

struct RunRecord {
    std::string label;
    // What asked for the run: a RunTrigger's raw value ("schedule",
    // "atStart", "catchUp", "watchPath", "manual" …; "lost" for a run whose
    // end was not observed). Kept as text: a record may come from another
    // writer.
    std::string trigger;
    // When the run started, or when the start was skipped or dropped.
    Date startedAt;
    // The run's pid (for an overlap record: of the run still in progress).
    std::optional<std::int32_t> pid;
    // Milliseconds the start waited in the governor's queue.
    std::int64_t queuedMs = 0;
    bool skippedOverlap = false;
    std::optional<RecordedExit> exit;
    std::optional<std::string> skipReason;
    // Further skips with the same reason left unrecorded before this one.
    std::optional<std::int64_t> skipSuppressed;
    // Who started the run when it was not this daemon: kRunByHelper.
    std::optional<std::string> runBy;

    static constexpr std::string_view kRunByHelper = "helper";

    RunRecord() = default;
    RunRecord(std::string labelIn, std::string triggerIn, Date startedAtIn, std::optional<std::int32_t> pidIn,
              std::int64_t queuedMsIn, bool skippedOverlapIn,
              std::optional<RecordedExit> exitIn = std::nullopt,
              std::optional<std::string> skipReasonIn = std::nullopt,
              std::optional<std::int64_t> skipSuppressedIn = std::nullopt)
        : label(std::move(labelIn)),
          trigger(std::move(triggerIn)),
          startedAt(startedAtIn),
          pid(pidIn),
          queuedMs(queuedMsIn),
          skippedOverlap(skippedOverlapIn),
          exit(std::move(exitIn)),
          skipReason(std::move(skipReasonIn)),
          skipSuppressed(skipSuppressedIn) {}

    RunRecord(std::string labelIn, RunTrigger triggerIn, Date startedAtIn, std::optional<std::int32_t> pidIn,
              std::int64_t queuedMsIn, bool skippedOverlapIn,
              std::optional<RecordedExit> exitIn = std::nullopt,
              std::optional<std::string> skipReasonIn = std::nullopt,
              std::optional<std::int64_t> skipSuppressedIn = std::nullopt)
        : RunRecord(std::move(labelIn), std::string(rawValue(triggerIn)), startedAtIn, pidIn, queuedMsIn,
                    skippedOverlapIn, std::move(exitIn), std::move(skipReasonIn), skipSuppressedIn) {}

    JSONValue toJSON() const;
    // Throws JobDecodingError (subject "a state record").
    static RunRecord fromJSON(const JSONValue& value);

    friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

}  // namespace marnow
