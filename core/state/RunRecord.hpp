// RunRecord: one line of runs.jsonl — a run that ended, a start that was
// skipped or dropped because the previous run was still going, or a run lost
// across a restart of the daemon (trigger "lost").
//
// JSON (compact, keys sorted): label, trigger, startedAt (seconds since
// 1970), pid?, queuedMs, skippedOverlap, exit?, skipReason?, skipSuppressed?.
// Plain value; thread-safe to read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/JSONValue.hpp"
#include "core/state/RecordedExit.hpp"
#include "core/time/Date.hpp"

namespace marnow {

struct RunRecord {
    std::string label;
    // What asked for the run: "schedule", "atStart", "catchUp", "watchPath",
    // "manual" …; "lost" for a run whose end was not observed.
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

    JSONValue toJSON() const;
    // Throws JobDecodingError (subject "a state record").
    static RunRecord fromJSON(const JSONValue& value);

    friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

}  // namespace marnow
