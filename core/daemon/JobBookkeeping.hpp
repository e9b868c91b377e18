// JobBookkeeping: what the daemon remembers about one job's runs beside its
// supervisor state: how the last run ended, how many runs in a row failed,
// when the job last started, the run in progress and the starts that were
// skipped. Every rule that changes these is here, as a pure function of the
// value and what happened; the daemon holds one per job, saves the part the
// runtime-state file keeps and keeps the timers itself.
//
// The failure count follows one rule: a run that ends with status 0 or with
// a status the job's policy calls benign (Policy::isBenignExit) clears it;
// any other status, and a signal, adds one; an end that was not observed
// leaves it as it is; so does a run the runner itself stopped in order to
// start it again ("replaced").
//
// Plain value; not thread-safe (the daemon's executor owns it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/daemon/DaemonRules.hpp"
#include "core/job/Policy.hpp"
#include "core/job/Triggers.hpp"
#include "core/state/ProcessStartTime.hpp"
#include "core/state/RecordedExit.hpp"
#include "core/state/RunRecord.hpp"
#include "core/supervisor/SupervisorPhase.hpp"
#include "core/time/Date.hpp"

namespace marnow {

// The run of a job that is going on now.
struct RunInProgress {
    RunTrigger trigger = RunTrigger::manual;
    Date startedAt;
    std::int32_t pid = 0;
    // Milliseconds the start waited in the governor's queue.
    std::int64_t queuedMs = 0;
    // For a run adopted after a restart: the process start time it was
    // recorded with, for polling the process table.
    std::optional<ProcessStartTime> startTimeRecord;

    friend bool operator==(const RunInProgress&, const RunInProgress&) = default;
};

struct JobBookkeeping {
    std::optional<RecordedExit> lastExit;
    std::int64_t consecutiveFailures = 0;
    std::optional<Date> lastStart;
    std::optional<RunInProgress> run;
    // The reason of the last skipped start, until a start succeeds.
    std::optional<std::string> lastSkip;
    // Every skipped start since the entry was made (only ever grows).
    std::int64_t skipCount = 0;
    // The skips in a row with lastSkip's reason: a skip for another reason,
    // or after lastSkip was cleared, counts 1 again.
    std::int64_t lastSkipCount = 0;
    DaemonRules::SkipRecordState skipRecord;

    // A run began: it is the run in progress, and its start the last start.
    void started(RunInProgress begun) {
        lastStart = begun.startedAt;
        run = std::move(begun);
    }

    // A run ended with `kind` at `now`. With `restartPending` (the runner
    // stopped the run to start it again) an end by SIGTERM or SIGKILL is
    // recorded as "replaced". Sets lastExit and the failure count; the run
    // in progress stays for the caller's run record.
    RecordedExit recordExit(ExitKind kind, bool restartPending, const Policy& policy, Date now);

    // True when the last exit was a status that `policy` calls benign while
    // failures are counted: the count is then cleared (the owner made that
    // exit benign after it happened).
    bool forgiveBenignExit(const Policy& policy);

    // True when the run in progress has lasted long enough to count as
    // healthy (DaemonRules::healthyRunThreshold) while failures are counted;
    // the count is then cleared. The caller asks only while the job runs.
    bool clearAfterHealthyRun(Date now, const Triggers& triggers, std::int64_t throttleSeconds);

    // A start was skipped for `reason`: it is the last skip and is counted
    // (skipCount, and lastSkipCount among the repeats of its own reason).
    // True when `mayRecord` and a run record of it is due now (one per
    // reason per `interval`); the caller writes it with skipSuppressed() and
    // then calls skipRecorded().
    bool skipped(const std::string& reason, bool mayRecord, Date now, double interval);
    // The skips with the due record's reason left out since the last record;
    // nothing when there were none.
    std::optional<std::int64_t> skipSuppressed() const;
    void skipRecorded(const std::string& reason, Date now) { skipRecord.recorded(reason, now); }
    // skipped() for the job `label`, and the run record of the skip when one
    // is due (a run of `trigger` that never began), counted as written.
    std::optional<RunRecord> skippedStart(const std::string& label, RunTrigger trigger, std::int64_t queuedMs,
                                          const std::string& reason, bool mayRecord, Date now,
                                          double interval);
};

}  // namespace marnow
