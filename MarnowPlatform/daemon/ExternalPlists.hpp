// ExternalPlists: the daemon's room for the launchd property lists that live
// outside the runner (the user's LaunchAgents, the system's LaunchAgents and
// LaunchDaemons), and for owned-labels.json.
//
//   start()             at start: the baseline, the SHA-256 of every external
//                       list that is not the owner's own in an absorbing
//                       folder, and the pending list; batches wait for the
//                       baseline
//   detect()            the pending list: the owner's lists (agents and
//                       daemons folders) whose label has no job; asked while
//                       one is being made, it is made once more after it
//   enqueueBatch()      a watcher's batch of changed file names; the batches
//                       of one folder are handled one after the other, those
//                       that come while one is handled wait merged into one
//                       (each name once, in the order the names first came),
//                       and a batch that comes while the daemon is not ready
//                       is dropped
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
// The lists are read and decoded off the executor, in hops of the daemon's
// volume calls (Host::offload), so neither a list that takes long to decode
// nor a file or folder whose volume does not answer holds the daemon's
// answers, ticks or start; the latter holds no other list either. Each file
// (and each folder listing) is one call there, timed from when it begins
// (the decode comes after the call, bounded by the reader's budget and by
// readTimeout): a call that outlives the volumes' time-out is let go with
// its thread, the path is logged ("plists.notAnswering" {step, path}) and
// the step is read again without it, the path being refused at once while
// its call is out (a link into a dead mount costs its one call, however
// often the folder is looked at). A step whose work runs longer than
// readTimeout from when it began (work that waits for a thread is queued,
// never given up), or that finds a path silent twice, is logged
// ("plists.read.timeout" {step}) and counts as having read nothing. Work
// whose wait was given up reads no further file once it returns from the
// one it was at. The reader remembers what each file held
// (ExternalPlistReader), so an unchanged file is not decoded again when a
// folder is looked at; the names of a batch are always read anew. A burst of
// a folder's batches, or of asks for the pending list, leaves one batch of
// the folder, or one look, waiting behind the one being read, never one
// each.
//
// Not thread-safe: owned by the daemon and used on its executor. It is
// suspended while lists are read, while launchd is asked for its loaded
// labels and while an absorbed list is imported; everything it read before
// is looked at again afterwards.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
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
#include "MarnowPlatform/daemon/ExternalPlistReader.hpp"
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

    // How work handed off the executor ended.
    struct Offloaded {
        bool finished = false;
        // When it did not: the path whose call outlived its time-out, or
        // empty when the wait outlived its own time-out.
        std::string silentPath;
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
        // Runs `work` off the executor, as one hop of the daemon's volume
        // calls (VolumeCalls.hpp), where each call it makes on a file or
        // folder is entered first (PathCall). The wait ends early when a
        // call outlives the volumes' time-out (with its path; its thread is
        // let go) or when the work has run for `timeout`, counted from when
        // it began (while it waits for a thread, the wait goes on); the work
        // then goes on alone, and what it leaves behind is not to be looked
        // at.
        virtual asio::awaitable<Offloaded> offload(std::function<void()> work,
                                                   DaemonClock::Duration timeout) = 0;
        virtual Date now() const = 0;
        // The status of a list's file, links followed (off the executor).
        virtual ExternalPlistReader::Stat statPath() const = 0;
        virtual void atomicWrite(const std::string& bytes, const std::string& path) = 0;
    };

    // Keeps the host (for the daemon, ExternalPlistHost.hpp).
    ExternalPlists(std::unique_ptr<Host> host, const DaemonConfig& config, const DaemonSettings& settings,
                   StateFileSystem& files, TesselLog log);

    // The configured folders: agents (user, absorbable), system agents
    // (system, detection only), daemons (system, absorbable).
    const std::vector<Folder>& folders() const noexcept { return folders_; }

    // How long one step of reading lists may take.
    static constexpr DaemonClock::Duration readTimeout = std::chrono::seconds(30);

    // Starts taking the baseline and the pending list; returns at once.
    void start();
    void detect();
    // Queues a batch of the folder (an index into folders()).
    void enqueueBatch(std::size_t folder, std::vector<std::string> names);
    asio::awaitable<void> absorbPlist(Folder folder, std::vector<std::string> names, LoadedLabels loaded);
    void writeOwnedLabels();
    // The owned-label entries of the job set, sorted by label.
    std::vector<OwnedLabelEntry> ownedLabelEntries() const;

    const std::vector<PendingPlist>& pending() const noexcept { return pending_; }
    const std::map<std::string, std::string>& baseline() const noexcept { return baseline_; }
    // Batches handled to their end (dropped and merged ones included), for
    // tests.
    std::size_t batchesHandled() const noexcept { return batchesHandled_; }
    // Whether the baseline of start() was taken (or given up).
    bool baselineTaken() const noexcept { return baselineTaken_; }
    // Decodes lists with `decoder` from now on (tests watch and hold it).
    void setDecoder(ExternalPlistReader::Decoder decoder);

  private:
    // What an absorbed list gave when it was imported again.
    struct Imported {
        std::optional<ImportResult> result;
    };
    // What the folders hold, by index into folders_; nothing when the
    // reading did not finish in time.
    using FolderReads = std::map<std::size_t, std::vector<ExternalPlistRead>>;
    // The batch of a folder that waits behind the one being handled.
    struct WaitingBatch {
        std::vector<std::string> names;
        std::set<std::string> named;
        // How many batches it stands for.
        std::size_t batches = 0;
    };

    bool isOwned(const std::string& label, bool system) const;
    bool detectionOn() const;
    bool isPending(const ExternalPlistRead& read, const Folder& folder) const;
    // Set once the wait for a round's work was given up: the work then stops
    // before its next file or folder.
    using GivenUp = std::shared_ptr<std::atomic<bool>>;
    // Runs the work that `round` makes off the executor until one round
    // finishes, each round again without the paths found silent before;
    // false when the step gives up (see the top of this file).
    asio::awaitable<bool> offloadRounds(std::function<std::function<void()>(GivenUp)> round, LogFields step);
    asio::awaitable<std::optional<FolderReads>> scanFolders(std::vector<std::size_t> folders,
                                                            std::string step);
    asio::awaitable<void> takeBaseline();
    asio::awaitable<void> detectUntilCurrent();
    void noteDetected(const std::string& label, const std::string& path, bool system,
                      const std::string& bytes);
    void noteRecreated(const std::string& label, const std::string& path, bool system,
                       const std::string& bytes);
    void notice(const std::string& label, const std::string& kind, const std::string& path, bool system,
                bool wasLoaded, std::optional<std::string> detail, std::optional<std::string> sha256);
    bool jobFileMissing(const std::string& label) const;
    asio::awaitable<void> absorb(std::string label, std::string path, Folder folder, std::string name,
                                 LoadedLabels loaded);
    bool importOwned(const std::string& label, const ImportResult& result, const std::string& path,
                     bool system);
    void scheduleRetry(const std::string& label, const Folder& folder, const std::string& name,
                       const LoadedLabels& loaded);
    asio::awaitable<void> drain(std::size_t folder);

    std::unique_ptr<Host> host_;
    const DaemonConfig& config_;
    const DaemonSettings& settings_;
    StateFileSystem& files_;
    TesselLog log_;
    // Shared with the pool's threads, which may outlive the room.
    std::shared_ptr<ExternalPlistReader> reader_;
    std::vector<Folder> folders_;
    bool baselineTaken_ = false;
    // A pending list is being made; another was asked for meanwhile.
    bool detecting_ = false;
    bool detectAgain_ = false;
    std::map<std::string, std::string> baseline_;
    std::vector<PendingPlist> pending_;
    std::set<std::string> absorbing_;
    std::map<std::string, std::int64_t> absorbRetries_;
    // The batch waiting per folder, and whether a folder's batches are
    // being handled.
    std::map<std::size_t, WaitingBatch> queued_;
    std::set<std::size_t> draining_;
    std::size_t batchesHandled_ = 0;
};

}  // namespace marnow
