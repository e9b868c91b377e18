// ExternalPlists: the daemon's room for the launchd property lists that live
// outside the runner (the user's LaunchAgents, the system's LaunchAgents and
// LaunchDaemons), and for owned-labels.json.
//
//   scanBaseline()      at start: the SHA-256 of every external list that is
//                       not the owner's own in an absorbing folder
//   detect()            the pending list: the owner's lists (agents and
//                       daemons folders) whose label has no job
//   enqueueBatch()      a watcher's batch of changed file names; the batches
//                       of one folder are handled one after the other
//   absorbPlist()       one batch: a list that is not absorbed is reported
//                       ("detectedPlist") when new or changed and detection
//                       is on; the owner's list whose label has a job that
//                       asks for it is reported ("recreated"); the owner's
//                       list without a job is imported into a new job file,
//                       disabled unless configured otherwise and without a
//                       ledger record ("absorbed", "keptNative", "rejected"),
//                       retried while another writer holds the ledger lock
//                       and given up after the limit ("absorbGaveUp")
//   writeOwnedLabels()  owned-labels.json from the job set, written only
//                       when its labels, states, paths or owner changed
//
// A native property list or launchd job is never changed here: lists are only
// read (at most 1 MiB, checked before reading) and hashed. A label from a
// list is checked with the job label rule before any path is built from it.
//
// Not thread-safe: owned by the daemon and used on its executor. The only
// suspension is the loaded-label query of an absorption; everything it read
// before is looked at again afterwards.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "MarnowPlatform/daemon/DaemonConfig.hpp"
#include "MarnowPlatform/daemon/DaemonSettings.hpp"
#include "MarnowPlatform/launchd/PlistFile.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "core/absorption/OwnedLabelsFile.hpp"
#include "core/daemon/AbsorbedNotice.hpp"
#include "core/daemon/OwnedLabelState.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/state/StateFileSystem.hpp"
#include "core/time/Date.hpp"

namespace marnow {

// One of the owner's property lists whose label has no job.
struct PendingPlist {
    std::string label;
    std::string plist;
    bool system = false;
    friend bool operator==(const PendingPlist&, const PendingPlist&) = default;
};

class ExternalPlists {
  public:
    using LoadedLabels = std::optional<std::set<std::string>>;

    struct Folder {
        std::string path;
        bool system = false;
        bool absorbable = false;
    };

    // What the engine lends the room; every call on the executor.
    class Host {
      public:
        virtual ~Host() = default;
        // Ready and not stopped: batches are handled only then.
        virtual bool acceptsPlists() const = 0;
        virtual bool isStopped() const = 0;
        // The definition of the job with this label, or nullptr.
        virtual const JobDefinition* jobDefinition(const std::string& label) const = 0;
        virtual bool hasInvalidFile(const std::string& label) const = 0;
        // Every job of the set with whether it is being removed.
        virtual void forEachJob(
            const std::function<void(const JobDefinition&, bool removing)>& visit) const = 0;
        // The migration state of a label (its record, or the fallback).
        virtual std::function<OwnedLabelState(const std::string&)> migrationStates() const = 0;
        virtual const std::vector<AbsorbedNotice>& notices() const = 0;
        virtual void raiseNotice(AbsorbedNotice notice) = 0;
        // The labels launchd has loaded in the user's domain (off the
        // executor); nothing when unknown.
        virtual asio::awaitable<LoadedLabels> loadedLabels() = 0;
        // Writes a new job file under the ledger lock (one attempt), with no
        // ledger record. Throws DaemonLedgerError (busy, unusable) or the
        // job store's error.
        virtual void writeNewJobFile(const JobDefinition& job) = 0;
        // Picks up changed job files (not at start).
        virtual void reloadJobs() = 0;
        // Runs `work` on the executor while the daemon lives.
        virtual void spawn(std::function<asio::awaitable<void>()> work) = 0;
        // Runs `fire` on the executor after `delay`, while the daemon lives.
        virtual void after(DaemonClock::Duration delay, std::function<void()> fire) = 0;
        virtual Date now() const = 0;
        virtual void atomicWrite(const std::string& bytes, const std::string& path) = 0;
    };

    // Keeps the host (for the daemon, ExternalPlistHost.hpp).
    ExternalPlists(std::unique_ptr<Host> host, const DaemonConfig& config, const DaemonSettings& settings,
                   StateFileSystem& files, TesselLog log);

    // The configured folders: agents (user, absorbable), system agents
    // (system, detection only), daemons (system, absorbable).
    const std::vector<Folder>& folders() const noexcept { return folders_; }

    void scanBaseline();
    void detect();
    // Queues a batch of the folder (an index into folders()).
    void enqueueBatch(std::size_t folder, std::vector<std::string> names);
    asio::awaitable<void> absorbPlist(Folder folder, std::vector<std::string> names, LoadedLabels loaded);
    void writeOwnedLabels();
    // The owned-label entries of the job set, sorted by label.
    std::vector<OwnedLabelEntry> ownedLabelEntries() const;

    const std::vector<PendingPlist>& pending() const noexcept { return pending_; }
    const std::map<std::string, std::string>& baseline() const noexcept { return baseline_; }
    // Batches handled to their end (dropped ones included), for tests.
    std::size_t batchesHandled() const noexcept { return batchesHandled_; }

  private:
    bool isOwned(const std::string& label, bool system) const;
    bool detectionOn() const;
    // The names of a folder to look at: "*.plist" not beginning with ".".
    std::vector<std::string> plistNames(const std::string& folder) const;
    std::optional<LabelledPlist> read(const std::string& path) const;
    void noteDetected(const std::string& label, const std::string& path, bool system,
                      const std::string& bytes);
    void noteRecreated(const std::string& label, const std::string& path, bool system,
                       const std::string& bytes);
    void notice(const std::string& label, const std::string& kind, const std::string& path, bool system,
                bool wasLoaded, std::optional<std::string> detail, std::optional<std::string> sha256);
    bool jobFileMissing(const std::string& label) const;
    asio::awaitable<void> absorb(std::string label, std::string path, Folder folder, std::string name,
                                 LoadedLabels loaded);
    bool importOwned(const std::string& label, const std::string& bytes, const std::string& path, bool system,
                     const std::set<std::string>& loaded);
    void scheduleRetry(const std::string& label, const Folder& folder, const std::string& name,
                       const LoadedLabels& loaded);
    asio::awaitable<void> drain(std::size_t folder);

    std::unique_ptr<Host> host_;
    const DaemonConfig& config_;
    const DaemonSettings& settings_;
    StateFileSystem& files_;
    TesselLog log_;
    std::vector<Folder> folders_;
    std::map<std::string, std::string> baseline_;
    std::vector<PendingPlist> pending_;
    std::set<std::string> absorbing_;
    std::map<std::string, std::int64_t> absorbRetries_;
    // Batches waiting per folder, and whether a folder's batches are being
    // handled.
    std::map<std::size_t, std::vector<std::vector<std::string>>> queued_;
    std::set<std::size_t> draining_;
    std::size_t batchesHandled_ = 0;
};

}  // namespace marnow
