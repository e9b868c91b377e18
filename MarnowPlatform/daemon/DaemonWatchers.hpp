// DaemonWatchers: the file-system watchers the daemon runs. The jobs folder
// (a debounced batch of changed names reloads the job set) and the launchd
// folders it was given (each batch goes to ExternalPlists),
// the keep-alive paths of eligible jobs (pathStateChanged events) and their
// watch paths (a change starts the job with the trigger "watchPath"). The
// path watchers are replaced whole whenever the set of paths that eligible
// jobs name changes.
//
// Each watcher is made through DaemonDependencies' factories (tests hand in
// their own) on the daemon's executor: its descriptor, poll and debounce are
// the io_context's and the daemon clock's, with no thread of its own. Its
// stream is carried to the daemon by a pump of its own (DaemonWatch.hpp), one
// element at a time and in order.
//
// On the daemon's executor only.
#pragma once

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
    WatchExecutor executor() const;
    void jobsFolderChanged(const JobsReloadEvent& event);
    void pathStateObserved(const PathObservation& observation);
    void watchPathObserved(const PathObservation& observation);
    template <class T, class Handler>
    std::unique_ptr<DaemonStreamPump<T>> pump(const DaemonWatch<T>& watch, Handler handler);

    Daemon& daemon_;
    std::optional<DaemonWatch<JobsReloadEvent>> jobsWatcher_;
    std::vector<DaemonWatch<JobsReloadEvent>> plistWatchers_;
    std::vector<std::unique_ptr<DaemonStreamPump<JobsReloadEvent>>> folderPumps_;
    std::optional<DaemonWatch<PathObservation>> pathStateWatcher_;
    std::unique_ptr<DaemonStreamPump<PathObservation>> pathStatePump_;
    std::set<std::string> watchedPathStates_;
    std::optional<DaemonWatch<PathObservation>> watchPathWatcher_;
    std::unique_ptr<DaemonStreamPump<PathObservation>> watchPathPump_;
    std::set<std::string> watchedPaths_;
};

}  // namespace marnow
