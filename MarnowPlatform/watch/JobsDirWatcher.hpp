// JobsDirWatcher: watches one folder for files of one extension and tells its
// consumer, after a quiet period, which of those names appeared, disappeared
// or changed their file facts. It never reads contents.
//
// Every wake-up (folder watch or poll, see WakeSource.hpp) re-lists the
// folder and compares the new snapshot of PathSignatures with the previous
// one; only names without "/", not starting with "." and ending in "." +
// extension count. Changed names go to a trailing debouncer, so a burst of
// changes gives one JobsReloadEvent `debounce` after its last change, with the
// sorted union of the names. The folder watch makes changes visible within
// `latency`; the poll bounds how late a change it missed is seen. After a
// kernel queue overflow the watch names the folder itself, which wakes the
// watcher for a full re-list. The system's folder watch on a folder whose
// file system the kernel writes itself (MountTable::kernelSeesEveryChange,
// judged from the mount table without touching the volume) sees every
// change, so the poll then comes every quiet interval of the wake source
// (WakeSource.hpp) instead of every pollInterval, and an idle watcher does
// not wake every few seconds; on a network or FUSE file system, or with a
// batch stream of the caller's, the poll keeps its interval.
//
// Every re-list after the first is made through the executor's volume calls
// (WatchExecutor.hpp, each file's facts read with its `stat`), one at a time
// (wake-ups meanwhile give one more): the folder's listing is one call, each
// counted file's stat another. The listing is compared with the previous
// one on the thread that made it: a listing that finds nothing changed ends
// there, and only one that does (or that the executor must hear of) comes
// back to the executor, so a watcher that polls does not wake the executor
// for every poll. A listing whose folder call outlived its
// time-out, or that the volume calls refuse (the folder or its mount does not
// answer), logs "jobs.notAnswering" {dir} once, and "jobs.answering" when a
// listing answers again. A file whose stat outlived its time-out holds only
// itself: the folder is listed again at once, and a file whose stat is
// refused keeps the facts last seen (a new one waits until it answers); when
// that stat returns, the folder is listed again.
//
// Runs on its executor, without threads of its own: the folder watch's
// descriptor, the poll and the debounce are the executor's. A watcher is
// made in two steps: prepare() is the blocking half (it resolves, stats and
// lists the folder and prepares its folder watch, each call through the
// calling thread's volume calls scope when it has one): make it off the
// executor's thread; the constructor that takes what it prepared starts the
// watcher on the executor's thread and never blocks, so a preparation that
// returns after the executor is gone touches nothing of it. events() has one
// consumer (offered on the executor's thread); diagnostics() and stop() may
// be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "MarnowPlatform/watch/Stream.hpp"
#include "MarnowPlatform/watch/WakeSource.hpp"
#include "MarnowPlatform/watch/WatchExecutor.hpp"

namespace marnow {

// The changed file names (not paths), sorted, without duplicates, never empty.
struct JobsReloadEvent {
    std::vector<std::string> files;
    bool operator==(const JobsReloadEvent&) const = default;
};

// Why a watcher could not be made; path() is the folder (resolved when
// resolution worked).
class WatcherError : public std::exception {
  public:
    enum class Kind { directoryMissing, streamFailed, notAnswering };

    WatcherError(Kind kind, std::string path);
    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const WatcherError& other) const noexcept {
        return kind_ == other.kind_ && path_ == other.path_;
    }

  private:
    Kind kind_;
    std::string path_;
    std::string description_;
};

struct WatcherDiagnostics {
    std::int64_t batches = 0;   // folder-watch batches seen by the filter
    std::int64_t accepted = 0;  // batches that woke the watcher
    std::int64_t rejected = 0;  // batches that did not
    std::int64_t rejectedNamingTheDirectory = 0;
    std::vector<std::vector<std::string>> rejectedSamples;  // up to 5, each cut to 4 paths
    std::int64_t pollWakes = 0;                             // poll wake-ups with no batch pending
    std::int64_t changesFoundAfterFSEvents = 0;
    std::int64_t changesFoundAfterPoll = 0;

    bool operator==(const WatcherDiagnostics&) const = default;
};

using DirectorySnapshot = std::map<std::string, PathSignature>;

// The counted names of a folder with their signatures; an unlistable folder
// gives an empty snapshot. The folder's listing and each file's stat are
// calls of their own in the calling thread's volume calls scope, when it has
// one (see FolderListing for what it refuses).
DirectorySnapshot directorySnapshot(const std::string& directory, const std::string& fileExtension);

// A folder's listing through the calling thread's volume calls scope, each
// file's facts read with `stat` (links followed; the system's when empty).
struct FolderListing {
    DirectorySnapshot snapshot;
    // The folder's own listing was refused (it does not answer): nothing
    // was listed.
    bool refused = false;
    // Counted names whose stat was refused, left out of the snapshot.
    std::set<std::string> refusedNames;
};
FolderListing listFolder(const std::string& directory, const std::string& fileExtension,
                         const StatCall& stat = {});

// Whether a batch concerns the folder: it names the folder itself or a counted
// name directly inside it.
bool isRelevantBatch(const Batch& batch, const std::string& directory, const std::string& fileExtension);

// A trailing debounce without a maximum wait. schedule() adds names and
// restarts the timer (on the executor's clock); when it runs out the names go
// to `emit` sorted, as one event, on the executor's thread. A timer that a
// later schedule() or cancel() replaced never flushes. Thread-safe; `emit` is
// called with the debouncer's lock held.
class ReloadDebouncer {
  public:
    ReloadDebouncer(DaemonClock::Duration delay, std::function<void(JobsReloadEvent)> emit,
                    WatchExecutor executor);
    ~ReloadDebouncer();
    ReloadDebouncer(const ReloadDebouncer&) = delete;
    ReloadDebouncer& operator=(const ReloadDebouncer&) = delete;

    void schedule(const std::vector<std::string>& names);
    void flush();
    void cancel();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

class JobsDirWatcher {
  public:
    // The blocking half of a watcher (see the top of this file).
    struct Prepared {
        // The watched folder, resolved.
        std::string directory;
        std::string fileExtension;
        BatchStreamStart batches;
        DirectorySnapshot initial;
        // The batches come from the system's folder watch and the folder's
        // file system is one whose every change the kernel sees.
        bool watchSeesEveryChange = false;
    };

    // Prepares the watch of `directory`'s files of `fileExtension` (without
    // the dot); latency is seconds; `makeStream` (for tests) prepares the
    // folder watch's batches, fsEventBatches when empty. Blocking. Throws
    // WatcherError (notAnswering when the volume calls refuse a call).
    static Prepared prepare(const WatchExecutor& executor, const std::string& directory,
                            std::string fileExtension, double latency, BatchStreamFactory makeStream = {});
    // Starts a prepared watcher on the executor's thread; debounce and
    // pollInterval are seconds. Throws WatcherError (streamFailed) when its
    // folder watch does not start.
    JobsDirWatcher(const WatchExecutor& executor, Prepared prepared, double debounce, double pollInterval);
    // Both at once, on a thread that may block while the executor runs.
    JobsDirWatcher(const WatchExecutor& executor, const std::string& directory, std::string fileExtension,
                   double debounce, double latency, double pollInterval, BatchStreamFactory makeStream = {});
    ~JobsDirWatcher();
    JobsDirWatcher(const JobsDirWatcher&) = delete;
    JobsDirWatcher& operator=(const JobsDirWatcher&) = delete;

    // The events; one consumer. Ends after stop().
    const std::shared_ptr<Stream<JobsReloadEvent>>& events() const noexcept { return events_; }
    WatcherDiagnostics diagnostics() const;
    // Ends the watch: pending names are dropped and events() ends. Idempotent.
    void stop();
    // The watched folder, resolved.
    const std::string& directory() const noexcept { return directory_; }

  private:
    struct Diagnostics {
        mutable Mutex mutex;
        WatcherDiagnostics values GUARDED_BY(mutex);
    };
    struct Core;

    std::string directory_;
    std::string fileExtension_;
    std::shared_ptr<Diagnostics> diag_;
    std::shared_ptr<Stream<JobsReloadEvent>> events_;
    std::shared_ptr<Core> core_;
};

}  // namespace marnow
