// PathWatcher: watches a fixed list of paths (files or folders, existing or
// not) and reports each path's first state and every later change of its
// file facts (PathSignature), with whether its existence changed.
//
// A path is not watched itself: its root is its nearest existing ancestor
// folder (resolved), and the folder watch (inotify, see WakeSource.hpp)
// covers the roots, plus each watched path that is an existing folder, since
// inotify, unlike FSEvents, does not see into subfolders. When a check finds
// the set of roots changed (a missing folder on the way was created or one
// went away) the watch restarts on the new roots. Polling every pollInterval
// is the safety net for whatever the folder watch misses; after an inotify
// queue overflow the watch names every folder, which wakes a full check.
//
// Each wake-up is answered after `debounce` (whole milliseconds, on the
// executor's clock) by one check: every watched path, in ascending order, is
// stat'ed (links followed) and compared with its previous signature; a
// difference is offered as an observation. The first check offers `initial`
// for every path. Wake-ups during the debounce are not answered one by one:
// at most one waits, giving one more debounce and check.
//
// Logs (category "watcher.paths"): "paths.watching" {count} at the start;
// "paths.fsevents.unavailable" {roots} when no folder watch could be made for
// a non-empty list (polling alone then).
//
// Runs on its executor (WatchExecutor.hpp), without threads of its own: the
// first check and the folder watch are made at construction, every later
// check runs on the executor's thread. observations() has one consumer;
// stop() may be called from any thread. Destruction stops.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MarnowPlatform/watch/Stream.hpp"
#include "MarnowPlatform/watch/WakeSource.hpp"
#include "MarnowPlatform/watch/WatchExecutor.hpp"

namespace marnow {

struct PathObservation {
    enum class Kind { initial, changed };

    // The watched path exactly as given to the watcher.
    std::string path;
    // stat of the path (links followed) succeeded at this check.
    bool exists = false;
    Kind kind = Kind::initial;
    // A `changed` observation whose `exists` differs from the previous one.
    bool existenceChanged = false;

    friend bool operator==(const PathObservation&, const PathObservation&) = default;
};

class PathWatcher {
  public:
    // Starts watching on `executor`; never throws for a watch that cannot be
    // made (it polls). debounce, latency and pollInterval are seconds;
    // `makeStream` (for tests) makes the folder watch's batches,
    // fsEventBatches when empty.
    PathWatcher(const WatchExecutor& executor, const std::vector<std::string>& paths, double debounce,
                double latency, double pollInterval, BatchStreamFactory makeStream = {});
    ~PathWatcher();
    PathWatcher(const PathWatcher&) = delete;
    PathWatcher& operator=(const PathWatcher&) = delete;

    // The observations, unbounded; one consumer. Ends after stop().
    const std::shared_ptr<Stream<PathObservation>>& observations() const noexcept { return observations_; }
    // Ends the watch; buffered observations stay readable, then the end.
    // Idempotent.
    void stop();

    // The nearest existing folder above `path`, resolved with realpath; "/"
    // when there is none below the root (the root itself is not examined).
    static std::string nearestExistingDirectory(const std::string& path);
    // nearestExistingDirectory of each path, sorted, without duplicates.
    static std::vector<std::string> watchRoots(const std::vector<std::string>& paths);

  private:
    struct Core;

    std::shared_ptr<Stream<PathObservation>> observations_;
    std::shared_ptr<Core> core_;
};

}  // namespace marnow
