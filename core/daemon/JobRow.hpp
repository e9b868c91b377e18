// JobRow: what the `list` and `status` control verbs say about one job, and
// the JSON objects they answer with (wire format: the control tool prints
// them and the app builds its job rows from them).
//
// The daemon fills a JobRowView from its entry for the job; listRow() and
// statusResult() turn it into the fixed set of keys the control tool and the
// app read (listed at each function below). Times go out as
// whole seconds since 1970 cut toward zero; an absent value as null with its
// key present.
//
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/JSONValue.hpp"
#include "core/time/Date.hpp"

namespace marnow {

struct JobRowExit {
    std::string kind;  // "status", "signal", "unknown" or "replaced"
    std::optional<std::int64_t> code;
    Date at;
};

struct JobRowView {
    std::string label;
    bool enabled = false;
    // enabled, no gate, not kept native, runnable by this daemon, not being
    // removed.
    bool runnable = false;
    std::string phase = "idle";
    // The process of a running or stopping phase.
    std::optional<std::int32_t> pid;
    std::optional<Date> nextDue;
    std::optional<Date> lastStart;
    std::optional<Date> scheduleAnchor;
    // An interval above 0 or at least one calendar entry.
    bool hasSchedule = false;
    std::optional<JobRowExit> lastExit;
    std::optional<std::string> keepNative;
    std::vector<std::string> invalidReasons;
    std::optional<std::string> gate;
    // The job file on disk waits for the owner's approval; the daemon runs
    // the last approved definition until then.
    bool waitsForApproval = false;
    bool deferred = false;
    // A deferred start: what it waits for ("network", "cap", "load",
    // "behindQueue") and the governor's message ("waiting for the network at
    // agent start, at most 4m 30s more; …").
    std::optional<std::string> deferKind;
    std::optional<std::string> deferReason;
    // When a start that waits for the throttle or the crash-loop backoff
    // really begins (unless the governor holds it further).
    std::optional<Date> startsAt;
    // The reason of the last skipped start, until a start succeeds (for a
    // root job also the helper's refusal of its last start), how many
    // starts were skipped, and how many in a row for lastSkip's reason (0
    // without one).
    std::optional<std::string> lastSkip;
    std::int64_t skipCount = 0;
    std::int64_t lastSkipCount = 0;
    // policy.runAs is root: the privileged helper runs the job, and this
    // daemon neither sees its process nor records its exits.
    bool runsAsRoot = false;

    // Status only.
    std::string program;  // argv[0], empty without one
    std::optional<std::string> stdoutPath;
    std::optional<std::string> stderrPath;
    std::optional<std::int64_t> interval;
    std::int64_t calendarEntries = 0;
    std::string keepAlive = "never";
    bool runsAtLoad = false;
    // The keep-alive rule names paths or other jobs.
    bool keepAliveConditions = false;
    std::optional<Date> startedAt;
    bool held = false;
    std::int64_t crashLoopLevel = 0;
    bool restartPending = false;
};

// Whole seconds since 1970 cut toward zero.
std::int64_t wireSeconds(Date date) noexcept;

JSONValue lastExitValue(const std::optional<JobRowExit>& exit);
// The 21 keys of a list row: the 12 of the job's state, then what a waiting
// start waits for (`deferred`, `deferKind` and `deferReason`, string or null),
// when a throttled start begins (`startsAt`, seconds or null), whether the
// file on disk waits for approval (`waitsForApproval`), why the last start
// was skipped (`lastSkip`, string or null, `skipCount`, and `lastSkipCount`,
// the skips in a row for that reason) and whether the job runs as root
// (`runsAsRoot`).
JSONValue listRow(const JobRowView& view);
// The list row plus the 13 keys of the status result.
JSONValue statusResult(const JobRowView& view);

}  // namespace marnow
