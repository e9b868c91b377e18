// One look at the jobs folder against the signed hash ledger, and the
// ledger verdicts the daemon keeps from it.
//
// scanJobFiles() reads the ledger once (no lock: writers replace it
// atomically) and every "<label>.json" in <supportDir>/jobs once, sorting
// them into a JobScan: approved valid definitions; every other file with its
// reasons (unapproved ones included) and a fingerprint that identifies the
// problem found; and, for unapproved files, their hash and reason. A name
// that starts with a dot or does not end in ".json" is never touched. A file
// larger than 1 MiB is judged by its size alone; no read goes further than
// one byte past that, whatever the size said. Anything that is not a regular
// file (a FIFO, a device, also behind a link) is invalid with "not a regular
// file" and is not read. A file that vanishes while the scan runs, or a
// dangling link, is skipped. Nothing when the jobs folder cannot be listed
// (a missing folder included), after logging "jobs.list.failed" {dir, error}.
//
// noteApprovedVersions() rewrites the reason of each unapproved file whose
// label has an approved version loaded (UnapprovedFile::reasonFor): a
// changed file's reason says the approved version still runs, or stays
// switched off, instead of "so it is not run".
//
// applyLedgerVerdicts() copies what the scan said about the ledger into
// LedgerVerdicts and raises, once per distinct content, the log lines and
// notices that tell the owner a file or the ledger needs attention
// ("ledger.corrupt" with a "ledgerUnusable" notice, "job.unapproved" with an
// "unapproved" notice, "ledger.forcedEnable.dropped"). A notice raised
// earlier that no longer holds is dropped first: an "unapproved" one whose
// file is approved, gone, or no longer has that hash and reason, and the
// "ledgerUnusable" one once the ledger is not corrupt. A file's notice is
// raised again when its hash or its reason changes.
//
// Both run on the daemon's executor; not thread-safe themselves.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/daemon/DaemonNotices.hpp"
#include "MarnowPlatform/ledger/LedgerFile.hpp"
#include "MarnowPlatform/ledger/UnapprovedFile.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "core/crypto/SHA256.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/ledger/HashLedger.hpp"
#include "core/state/StateFileSystem.hpp"

namespace marnow {

struct InvalidFile {
    std::vector<std::string> reasons;
    std::string fingerprint;

    friend bool operator==(const InvalidFile&, const InvalidFile&) = default;
};

struct ScannedJob {
    JobDefinition def;
    std::string data;
    SHA256::Digest digest;  // of `data`
};

struct JobScan {
    std::map<std::string, ScannedJob> valid;
    std::map<std::string, InvalidFile> invalid;
    std::map<std::string, UnapprovedFile> unapproved;
    std::string ledger = "missing";
    std::vector<std::string> unsignedLabels;
    std::map<std::string, Markers> markers;
    std::vector<std::string> droppedGrants;
};

// `reconcileRequired`: deferred ledger changes are still waiting to be
// reconciled, so no ledger may be trusted.
std::optional<JobScan> scanJobFiles(const std::string& supportDir, const LedgerFile& ledgerFile,
                                    StateFileSystem& fs, const TesselLog& log, bool reconcileRequired);

struct LedgerVerdicts {
    std::string ledgerStatus = "missing";
    std::vector<std::string> unsignedLedgerLabels;
    std::vector<std::string> droppedForcedEnableLabels;
    bool ledgerKeyUnreadable = false;
    std::map<std::string, UnapprovedFile> unapprovedFiles;
    std::map<std::string, Markers> cachedMarkers;
};

struct LedgerVerdictContext {
    std::string supportDir;
    // The job entry's force-enable flag; nothing when the label has no entry.
    std::function<std::optional<bool>(const std::string& label)> entryForcedEnable;
    // The signer the ledger file uses.
    std::shared_ptr<const LedgerSigner> signer;
    // Now, in whole seconds since 1970.
    std::int64_t nowSeconds = 0;
};

void noteApprovedVersions(
    JobScan& scan, const std::function<UnapprovedFile::ApprovedVersion(const std::string& label)>& approved);

void applyLedgerVerdicts(LedgerVerdicts& verdicts, const JobScan& scan, const LedgerVerdictContext& context,
                         DaemonNotices& notices, const TesselLog& log);

}  // namespace marnow
