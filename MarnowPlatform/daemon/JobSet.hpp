// JobSet: the daemon's jobs: one JobEntry per approved job file, and the
// reasons of the invalid files that have no entry, kept in step with the
// jobs folder and the ledger.
//
// reload() looks at the folder against the ledger once (scanJobFiles),
// records the ledger's verdicts (kept here for health and the ledger work),
// makes entries for new approved files and applies changed ones. A file that disappeared is confirmed by a
// second scan at least removalConfirmInterval later; then the job is stopped and its entry goes once it is
// idle (remove(): its ledger entry, state file and spawn record go with it).
//
// A changed definition runs through applyDefinitionChange(): an imported job
// that launchd may still run is held at its gate until the launchd check
// answers (LaunchdGate); otherwise the job is activated, observed again or
// stopped, its schedule recomputed and its state saved.
//
// A job is eligible to run when it is enabled, held at no gate, not kept by
// launchd, runnable (a user job; a root job when a helper exists and it has
// no keep-alive) and not being removed.
//
// On the daemon's executor only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "MarnowPlatform/daemon/JobEntry.hpp"
#include "MarnowPlatform/daemon/JobFileRewrite.hpp"
#include "MarnowPlatform/daemon/JobScan.hpp"

namespace marnow {

class Daemon;

class JobSet {
  public:
    explicit JobSet(Daemon& daemon) : daemon_(daemon) {}

    JobEntry* find(const std::string& label);
    const JobEntry* find(const std::string& label) const;
    bool contains(const std::string& label) const { return entries_.contains(label); }
    // The entry of a label that must exist; throws std::out_of_range.
    const JobEntry& at(const std::string& label) const { return entries_.at(label); }
    std::size_t size() const noexcept { return entries_.size(); }
    // Ascending label order.
    const std::map<std::string, JobEntry>& entries() const noexcept { return entries_; }
    std::map<std::string, JobEntry>& entries() noexcept { return entries_; }
    // The labels as they are now: a copy, for loops whose work may add or
    // remove entries.
    std::vector<std::string> labels() const;
    // Invalid files without an entry, by label.
    const std::map<std::string, std::vector<std::string>>& invalidFiles() const noexcept {
        return invalidFiles_;
    }
    // Files that are invalid now, with or without an entry.
    std::int64_t invalidCount() const;
    // What the last scan said about the ledger and the unapproved files.
    LedgerVerdicts& verdicts() noexcept { return verdicts_; }

    bool isRunnable(const JobDefinition& def) const;
    bool eligible(const JobEntry& entry) const;

    void reload(bool initial);
    void remove(const std::string& label);
    void applyDefinitionChange(const std::string& label, bool wasActive);
    // Lets the job run: unheld, observed, started when it runs at load.
    void activate(const std::string& label);
    // The keep-alive conditions as they are now, as events: the other jobs'
    // at once, the paths once they answer (asked on the files pool).
    void deliverInitialObservations(const std::string& label);
    // Tells the jobs whose keep-alive watches this one whether it is enabled.
    void announceEnabledState(const std::string& label);
    // The launchd check let the job go.
    void releaseGate(const std::string& label);
    // Records the job's markers (forcedEnable, stoppedByOwner) in the ledger,
    // or defers them while ledger.lock is held elsewhere.
    void recordMarkers(const std::string& label);
    // rewriteApprovedJobFile for this daemon's support folder.
    std::string writeJobFile(const JobDefinition& def);
    // Removes the spawn record of the job, if any; with `pid`, only a record
    // of that process.
    void removeSpawnRecord(const std::string& label, std::optional<std::int32_t> pid = std::nullopt);
    // The support and jobs folders are real folders of this user; throws
    // ControlServerError::notOurs.
    void checkStateFolders() const;
    void stopRescan() { cancelTimer(rescanTask_); }

  private:
    void scheduleRescan();

    Daemon& daemon_;
    std::map<std::string, JobEntry> entries_;
    std::map<std::string, std::vector<std::string>> invalidFiles_;
    LedgerVerdicts verdicts_;
    std::map<std::string, std::string> loggedInvalid_;
    std::map<std::string, Date> firstMissAt_;
    DaemonTimerHandle rescanTask_;
};

}  // namespace marnow
