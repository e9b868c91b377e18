// JobEntry: everything the daemon holds for one approved job file: the
// definition, the supervisor's state, the bookkeeping of its runs, where its
// schedule stands, what holds it back, and the supervisor's two timers. The
// launch pipeline, the launchd gate and the ticker keep their own per-job
// state beside it.
//
// Owned by JobSet and touched on the daemon's executor only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "core/crypto/SHA256.hpp"
#include "core/daemon/JobBookkeeping.hpp"
#include "core/daemon/JobGate.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/scheduling/ScheduleEngine.hpp"
#include "core/state/RunRecord.hpp"
#include "core/supervisor/Supervisor.hpp"

namespace marnow {

// Where a job's schedule stands: when it is next due, the anchor its
// interval counts from (with the triggers the anchor was taken for), and the
// due time handed to the governor with the next start.
struct JobSchedule {
    std::optional<Date> nextDue;
    std::optional<Date> anchor;
    std::optional<TimeSignature> anchorSignature;
    std::optional<Date> dueForGovernor;
    // nextDue is the start the catch-up pass made due (its trigger is
    // "catchUp"); cleared when it fires or the due time is recomputed.
    bool catchUpDue = false;

    // Forgets the anchor (the job is no longer scheduled).
    void dropAnchor() noexcept {
        anchor.reset();
        anchorSignature.reset();
    }
};

struct JobEntry {
    JobDefinition def;
    // The digest of the file bytes `def` came from, to tell an unchanged
    // file on the next scan without keeping its bytes.
    std::optional<SHA256::Digest> fileDigest;
    SupervisorState sup;
    // Why the file on disk is invalid now; `def` is then the last good one.
    std::vector<std::string> invalidReasons;
    JobBookkeeping book;
    JobSchedule schedule;
    // What asks for the next run, and how long it waited in the queue.
    RunTrigger trigger = RunTrigger::manual;
    std::int64_t queuedMs = 0;
    // What holds an imported job back from running beside launchd; a passed
    // gate is not checked again by the next definition change.
    std::optional<JobGate> gate;
    bool gatePassed = false;
    // Start again once the current run has ended (kickstart with kill, a
    // file that came back while its run was stopping).
    bool restartAfterStop = false;
    // The file is gone; the entry goes once the job is idle.
    bool removing = false;
    bool stoppedByOwner = false;
    bool forcedEnable = false;
    // Why the helper refused the last start of this root job, or could not
    // be asked for it, until it starts or the job is switched off.
    std::optional<std::string> rootRefusal;
    DaemonTimerHandle throttleTimer;
    DaemonTimerHandle exitTimer;

    // Held when disabled, kept by launchd or run as root (the helper runs
    // those).
    JobEntry(JobDefinition def, std::optional<SHA256::Digest> fileDigest);
};

}  // namespace marnow
