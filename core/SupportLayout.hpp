// SupportLayout: the name of every file and folder in the support folder
// (~/Library/Application Support/com.tandry.quillon, or --support-dir) and in
// its state folder. Every path to one of them is built here, from the
// support folder's path as given: parts are joined with "/" as plain text and
// never normalised. Labels are joined as they are; whoever builds a path from
// an outside label checks the label first (validateStateLabel).
//
//   jobs/<label>.json        job files            jobs/.trash/   trashed ones
//   ledger.json, ledger.lock the hash ledger and its writers' lock
//   ledger.pending[.next|.next2]   deferred ledger changes
//   ledger-migrated          marker of the key migration
//   settings.json            runner settings      job-notes.json  job notes
//   absorbed.json            notices              owned-labels.json
//   migration-ledger.json, migration-ledger.lock, migration.lock
//                            labels moved over from launchd, and their locks
//   approval-used.json, approval-used.lock, approval-tokens/
//   runs.jsonl[.N]           run records and their rotations
//   run/control.sock, run/control.lock, run/heartbeat.json
//   state/<label>.json       runtime state        state/quarantine/
//   state/spawn/<label>.json spawn records
//
// Plain value; thread-safe to read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace marnow {

class SupportLayout {
  public:
    explicit SupportLayout(std::string supportFolder) : root_(std::move(supportFolder)) {}

    const std::string& root() const noexcept { return root_; }

    std::string jobsFolder() const { return at("jobs"); }
    std::string jobFile(std::string_view label) const {
        return jobsFolder() + "/" + std::string(label) + ".json";
    }
    std::string trashFolder() const { return jobsFolder() + "/.trash"; }

    std::string ledgerFile() const { return at("ledger.json"); }
    std::string ledgerLock() const { return at("ledger.lock"); }
    std::string ledgerPending() const { return at("ledger.pending"); }
    std::string ledgerPendingNext() const { return ledgerPending() + ".next"; }
    std::string ledgerPendingNext2() const { return ledgerPending() + ".next2"; }
    std::string ledgerMigratedMarker() const { return at("ledger-migrated"); }

    std::string settingsFile() const { return at("settings.json"); }
    std::string jobNotesFile() const { return at("job-notes.json"); }
    std::string absorbedFile() const { return at("absorbed.json"); }
    std::string ownedLabelsFile() const { return at("owned-labels.json"); }
    std::string migrationLedgerFile() const { return at("migration-ledger.json"); }
    std::string migrationLedgerLock() const { return at("migration-ledger.lock"); }
    std::string migrationLock() const { return at("migration.lock"); }

    std::string approvalUsedFile() const { return at("approval-used.json"); }
    std::string approvalUsedLock() const { return at("approval-used.lock"); }
    std::string approvalTokensFolder() const { return at("approval-tokens"); }

    std::string runsFile() const { return at("runs.jsonl"); }
    // runs.jsonl.<generation>, the rotations of the run records.
    std::string runsRotation(std::int64_t generation) const {
        return runsFile() + "." + std::to_string(generation);
    }

    std::string runFolder() const { return at("run"); }
    std::string controlSocket() const { return runFolder() + "/control.sock"; }
    std::string heartbeatFile() const { return runFolder() + "/heartbeat.json"; }

    std::string stateFolder() const { return at("state"); }
    std::string stateFile(std::string_view label) const {
        return stateFolder() + "/" + std::string(label) + ".json";
    }
    std::string quarantineFolder() const { return stateFolder() + "/quarantine"; }
    std::string spawnFolder() const { return stateFolder() + "/spawn"; }
    std::string spawnRecord(std::string_view label) const {
        return spawnFolder() + "/" + std::string(label) + ".json";
    }

  private:
    std::string at(std::string_view name) const { return root_ + "/" + std::string(name); }

    std::string root_;
};

}  // namespace marnow
