// JobSetAside: the owner's off switch for a job whose file on disk is not the
// definition the daemon runs. Every edit at a terminal or by an agent waits
// for the owner's approval, so a waiting change (or a file that is no valid
// job) must never take the owner's off switch away while the approved
// version keeps running: disable then switches off what runs, and nothing
// the owner did not review becomes approved.
//
// switchOff(label, waits) of a job the daemon runs: the file at the label's
// path goes to the runner's trash, where the owner can take it back, and the
// approved definition is written there switched off and recorded in the
// ledger (setAsideJobFile, JobFileRewrite.hpp); the rescan that follows
// applies it. `waits` tells a change that waits for approval from a file
// that is not a valid job. The answer:
//   {"label","enabled":false,"changed":true,"setAside":<trash path>,
//    "setAsideKind":"waitingChange"|"invalidFile","message":
//      "the waiting change of <label> was moved to <path>; the approved
//       version is now off" or
//      "the invalid job file of <label> (<its first problem>) was moved to
//       <path>; the approved version is now off"}
// When the approved version is off already nothing is written; the answer
// ("changed":false) says what stays on disk: a waiting change still waits
// ("approval":"waiting"), an invalid file is left as it is. A file the
// daemon has no digest of (it changed before the first scan) is refused as
// changed since the scan.
//
// switchOffNeverApproved(label) of a job file that was never approved (the
// daemon runs no version of it): switched off in place and left unapproved,
// so that an approval later keeps it off ({"approval":"waiting",...,
// "message"}); one off already is left alone ("changed":false). A file that
// is no valid job cannot be switched: invalidState, naming its problem; no
// version of it runs.
//
// refuseWrite(label, error): the answer to a job-file write the daemon could
// not make (shared with enable and disable of an approved file): busy while
// another writer holds ledger.lock, internal for an unusable ledger, and for
// a file that changed behind the daemon a rescan, then invalidState
// (changedSinceScan). Logged as job.write.failed.
//
// Errors are IPCError. On the daemon's executor only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "MarnowPlatform/daemon/JobFileRewrite.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "core/SupportLayout.hpp"
#include "core/json/JSONValue.hpp"
#include "core/time/Date.hpp"

namespace marnow {

class JobSet;

class JobSetAside {
  public:
    // What it may touch: the job set (entries, rescans), where the job files
    // are and who signs the ledger, the log, and the daemon's wall clock
    // (trash names).
    JobSetAside(JobSet& jobs, const SupportLayout& layout, std::shared_ptr<const LedgerSigner> signer,
                const TesselLog& log, std::function<Date()> now)
        : jobs_(jobs), layout_(layout), signer_(std::move(signer)), log_(log), now_(std::move(now)) {}

    JSONValue switchOff(const std::string& label, bool waits);
    JSONValue switchOffNeverApproved(const std::string& label);
    [[noreturn]] void refuseWrite(const std::string& label, const DaemonLedgerError& error);

    static constexpr const char* changedSinceScan =
        "the job file on disk is not approved (it was changed since the last scan); nothing was written. "
        "Review it with 'marnowctl approve --list'";

  private:
    JobSet& jobs_;
    const SupportLayout& layout_;
    std::shared_ptr<const LedgerSigner> signer_;
    const TesselLog& log_;
    std::function<Date()> now_;
};

}  // namespace marnow
