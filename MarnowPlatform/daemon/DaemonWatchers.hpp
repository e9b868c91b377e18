// DaemonWatchers: the file-system watchers the daemon runs. The jobs folder
// (a debounced batch of changed names reloads the job set) and the launchd
// folders it was given (each batch goes to ExternalPlists),
// the keep-alive paths of eligible jobs (pathStateChanged events) and their
// watch paths (a change starts the job with the trigger "watchPath"). The
// path watchers follow the set of paths that eligible jobs name: a path that
// stays in the set keeps what its watcher knows of it (a change made while
// another job is switched is still a change), a path that joins is looked at
// first, and a set that becomes empty stops its watcher.
//
// Every call the watchers make on a path goes through the daemon's volume
// calls (VolumeCalls.hpp): no second call for a path whose call is out, a
// path (or mount) that does not answer is answered so at once, without a
// thread, and the answers come back through their gate. The folder watchers
// are prepared that way (preparing one resolves, stats and lists its folder
// and watches it), and start on the executor when prepared; the jobs
// folder's then reloads the job set once, for a change made before its first
// listing. A preparation that outlives its time-out is logged as the
// watcher's failure, and the watcher starts when it comes back. The path
// watchers are made on the executor: they make their calls themselves
// (PathWatcher.hpp), and a path that does not answer is reported to
// PathChecks (for health) and changes no job until it answers again. Every
// watcher's descriptor, poll and debounce are the io_context's and the
// daemon clock's, with no thread of its own. Its stream is carried to the
// daemon by a pump of its own (DaemonWatch.hpp), one element at a time and in
// order; what it says about a path no longer watched is dropped.
//
// On the daemon's executor only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MarnowPlatform/daemon/DaemonWatch.hpp"
#include "MarnowPlatform/daemon/PathChecks.hpp"

namespace marnow {

class Daemon;

class DaemonWatchers {
  public:
    explicit DaemonWatchers(Daemon& daemon) : daemon_(daemon) {}
    ~DaemonWatchers() { stop(); }
    DaemonWatchers(const DaemonWatchers&) = delete;
    DaemonWatchers& operator=(const DaemonWatchers&) = delete;

    // The keep-alive conditions as they are at start-up, as events.
    void deliverStartupObservations();
    void start();
    // Moves the keep-alive and watch-path watchers to the paths that
    // eligible jobs name now.
    void refreshPaths();
    void stop();

    const std::set<std::string>& watchedPathStates() const noexcept { return pathStates_.paths; }
    const std::set<std::string>& watchedPaths() const noexcept { return watchPaths_.paths; }

  private:
    using FolderHandler = std::function<void(Daemon&, const JobsReloadEvent&)>;

    // A folder watcher prepared through the volume calls, or why there is
    // none.
    struct MadeFolderWatch {
        enum class Outcome { made, absent, failed };
        Outcome outcome = Outcome::failed;
        FolderWatchStart start;
    };
    // One set of watched paths and its watcher.
    struct PathWatch {
        std::optional<DaemonWatch<PathObservation>> watch;
        std::unique_ptr<DaemonStreamPump<PathObservation>> pump;
        std::set<std::string> paths;
    };

    WatchExecutor executor() const;
    // Makes the watcher of one folder through the volume calls; `absentIsUsual`
    // makes a folder that does not exist no fault (a launchd folder).
    void watchFolder(const std::string& folder, const std::string& extension, bool absentIsUsual,
                     const std::string& failure, FolderHandler handler, bool reloadWhenMade);
    void adoptFolderWatch(MadeFolderWatch made, const std::string& folder, const std::string& failure,
                          const FolderHandler& handler, bool reloadWhenMade);
    // Moves `watch` to `paths`.
    template <class Handler>
    void follow(PathWatch& watch, const std::set<std::string>& paths, PathChecks::Use use, double debounce,
                Handler handler);
    void jobsFolderChanged(const JobsReloadEvent& event);
    void pathStateObserved(const PathObservation& observation);
    void watchPathObserved(const PathObservation& observation);
    template <class T, class Handler>
    std::unique_ptr<DaemonStreamPump<T>> pump(const DaemonWatch<T>& watch, Handler handler);

    Daemon& daemon_;
    bool stopped_ = false;
    std::vector<DaemonWatch<JobsReloadEvent>> folderWatchers_;
    std::vector<std::unique_ptr<DaemonStreamPump<JobsReloadEvent>>> folderPumps_;
    PathWatch pathStates_;
    PathWatch watchPaths_;
};

}  // namespace marnow
