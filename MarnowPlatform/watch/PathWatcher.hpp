// PathWatcher: watches a list of paths (files or folders, existing or not)
// and reports each path's first state and every later change of its
// file facts (PathSignature), with whether its existence changed, and when
// a path stops or starts answering again.
//
// A path is not watched itself: its root is its nearest existing ancestor
// folder (resolved), and the folder watch (inotify, see WakeSource.hpp)
// covers the roots, plus each watched path that is an existing folder, since
// inotify, unlike FSEvents, does not see into subfolders. When the roots
// found change (a missing folder on the way was created or one went away)
// the watch restarts on the new roots. Polling every pollInterval is the
// safety net for whatever the folder watch misses; after an inotify queue
// overflow the watch names every folder, which wakes a full check.
//
// Each wake-up is answered after `debounce` (whole milliseconds, on the
// executor's clock) by one check: every watched path is looked at, by one
// call per path through the executor's volume calls (WatchExecutor.hpp): a
// stat (links followed) and the search for its root, each path and folder
// on the way entered as a call of its own. Each answer is compared with the
// path's previous signature; a difference is offered as an observation (the
// comparison is made on the call's thread: an answer that finds nothing
// changed ends there, and only one that does comes back to the executor,
// so a watcher that polls does not wake the executor for every path). A
// path's first answer is offered as `initial`; a path whose call is still on
// its way when a check comes gets one more call after that one. Wake-ups
// during the debounce are not answered one by one: at most one waits,
// giving one more debounce and check.
//
// A path whose call outlived its time-out, or that the volume calls refuse
// (it, a folder above it, or its mount does not answer), does not answer: it
// is offered once as `notAnswering` (with the existence last seen), and the
// other paths are checked and watched meanwhile. No other call is made for
// it while its call is out, and a check that finds it still silent costs no
// thread. When its call returns, or a later check's call answers, the path is
// offered as `changed` when its facts differ from those last offered, else as
// `answering`. With a volume calls of one thread the answers come back in the
// order the calls were made; on a wider one they may not.
//
// setPaths() changes the list: a path that stays keeps what the watcher knows
// of it (a change made meanwhile is a change), a new one gets its first call
// and is offered `initial`, a path gone is forgotten.
//
// The folder watch is set up through the volume calls too (its folders'
// look-ups may wait), and started on the executor; the poll is armed once and
// goes on as the folder watch moves.
//
// Logs (category "watcher.paths"): "paths.watching" {count} at the start and
// at each setPaths(); "paths.fsevents.unavailable" {roots} when no folder
// watch could be made for a non-empty set of roots (polling alone then),
// logged once the check that follows is on its way.
//
// Runs on its executor (WatchExecutor.hpp), without threads of its own:
// construction only starts the first check; every later step runs on the
// executor's thread. observations() has one consumer; setPaths() and stop()
// may be called from any thread while the executor runs. Destruction stops.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MarnowPlatform/watch/Stream.hpp"
#include "MarnowPlatform/watch/WakeSource.hpp"
#include "MarnowPlatform/watch/WatchExecutor.hpp"

namespace marnow {

struct PathObservation {
    enum class Kind { initial, changed, notAnswering, answering };

    // The watched path exactly as given to the watcher.
    std::string path;
    // stat of the path (links followed) succeeded at this check; for
    // notAnswering, at the last check that answered.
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
    // `makeStream` (for tests) prepares the folder watch's batches,
    // fsEventBatches when empty; it is called through the volume calls, and
    // what it returns is started on the executor.
    PathWatcher(const WatchExecutor& executor, const std::vector<std::string>& paths, double debounce,
                double latency, double pollInterval, BatchStreamFactory makeStream = {});
    ~PathWatcher();
    PathWatcher(const PathWatcher&) = delete;
    PathWatcher& operator=(const PathWatcher&) = delete;

    // The observations, unbounded; one consumer. Ends after stop().
    const std::shared_ptr<Stream<PathObservation>>& observations() const noexcept { return observations_; }
    // Watches `paths` from now on (see the top of this file).
    void setPaths(const std::vector<std::string>& paths);
    // Ends the watch; buffered observations stay readable, then the end.
    // Idempotent.
    void stop();

    // The nearest existing folder above `path`, resolved with realpath; "/"
    // when there is none below the root (the root itself is not examined).
    // Blocking: every folder on the way is stat'ed, through `stat` when given
    // and through the calling thread's volume calls scope when it has one (a
    // folder refused there ends the search at "/").
    static std::string nearestExistingDirectory(const std::string& path, const StatCall& stat = {});
    // nearestExistingDirectory of each path, sorted, without duplicates.
    static std::vector<std::string> watchRoots(const std::vector<std::string>& paths);

  private:
    struct Core;

    std::shared_ptr<Stream<PathObservation>> observations_;
    std::shared_ptr<Core> core_;
};

}  // namespace marnow
