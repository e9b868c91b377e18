// DaemonWatchers: the file-system watchers the daemon runs. The jobs folder
// (a debounced batch of changed names reloads the job set) and the launchd
// folders it was given (each batch goes to ExternalPlists),
// the keep-alive paths of eligible jobs (pathStateChanged events) and their
// watch paths (a change starts the job with the trigger "watchPath"). The
// path watchers are replaced whole whenever the set of paths that eligible
// jobs name changes.
//
// Each watcher is made through DaemonDependencies' factories (tests hand in
// their own). The folder watchers are made on the files pool (making one
// lists and stats its folder), and take their place on the executor when
// made; the jobs folder's then reloads the job set once, for a change made
// before its first listing. The path watchers are made on the executor: they
// do every file-system call on the files pool themselves (PathWatcher.hpp),
// and a path that does not answer is reported to PathChecks (for health)
// and changes no job until it answers again. Every watcher's descriptor,
// poll and debounce are the io_context's and the daemon clock's, with no
// thread of its own. Its stream is carried to the daemon by a pump of its
// own (DaemonWatch.hpp), one element at a time and in order.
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
    // Rebuilds the keep-alive and watch-path watchers whose path set changed.
    void refreshPaths();
    void stop();

    const std::set<std::string>& watchedPathStates() const noexcept { return watchedPathStates_; }
    const std::set<std::string>& watchedPaths() const noexcept { return watchedPaths_; }

  private:
    using FolderHandler = std::function<void(Daemon&, const JobsReloadEvent&)>;

    WatchExecutor executor() const;
    // Makes the watcher of one folder on the files pool; `absentIsUsual`
    // makes a folder that does not exist no fault (a launchd folder).
    void watchFolder(const std::string& folder, const std::string& extension, bool absentIsUsual,
                     const std::string& failure, FolderHandler handler, bool reloadWhenMade);
    void jobsFolderChanged(const JobsReloadEvent& event);
    void pathStateObserved(const PathObservation& observation);
    void watchPathObserved(const PathObservation& observation);
    template <class T, class Handler>
    std::unique_ptr<DaemonStreamPump<T>> pump(const DaemonWatch<T>& watch, Handler handler);

    Daemon& daemon_;
    bool stopped_ = false;
    std::vector<DaemonWatch<JobsReloadEvent>> folderWatchers_;
    std::vector<std::unique_ptr<DaemonStreamPump<JobsReloadEvent>>> folderPumps_;
    std::optional<DaemonWatch<PathObservation>> pathStateWatcher_;
    std::unique_ptr<DaemonStreamPump<PathObservation>> pathStatePump_;
    std::set<std::string> watchedPathStates_;
    std::optional<DaemonWatch<PathObservation>> watchPathWatcher_;
    std::unique_ptr<DaemonStreamPump<PathObservation>> watchPathPump_;
    std::set<std::string> watchedPaths_;
};

}  // namespace marnow
