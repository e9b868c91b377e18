#include "MarnowPlatform/daemon/DaemonWatchers.hpp"

#include <sys/stat.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>

#include "MarnowPlatform/daemon/Daemon.hpp"

namespace marnow {

PathWatchFactory systemPathWatchFactory() {
    return [](const WatchExecutor& executor, const std::vector<std::string>& paths, double debounce,
              double latency, double poll) {
        auto watcher = std::make_shared<PathWatcher>(executor, paths, debounce, latency, poll);
        return DaemonWatch<PathObservation>{watcher->observations(), [watcher] { watcher->stop(); }, watcher};
    };
}

FolderWatchFactory systemFolderWatchFactory() {
    return [](const WatchExecutor& executor, const std::string& folder, const std::string& extension,
              double debounce, double latency, double poll) {
        auto watcher = std::make_shared<JobsDirWatcher>(executor, folder, extension, debounce, latency, poll);
        return DaemonWatch<JobsReloadEvent>{watcher->events(), [watcher] { watcher->stop(); }, watcher};
    };
}

namespace {

constexpr double kFolderDebounce = 0.3;
constexpr double kPathStateDebounce = 0.1;
constexpr double kLatency = 0.05;
constexpr double kPollInterval = 2;

template <class T>
void stopWatch(std::optional<DaemonWatch<T>>& watch) {
    if (watch) {
        if (watch->stop) {
            watch->stop();
        }
        watch.reset();
    }
}

// A folder watcher made on the files pool, or why there is none.
struct MadeFolderWatch {
    enum class Outcome { made, absent, failed };
    Outcome outcome = Outcome::failed;
    std::optional<DaemonWatch<JobsReloadEvent>> watch;
};

}  // namespace

template <class T, class Handler>
std::unique_ptr<DaemonStreamPump<T>> DaemonWatchers::pump(const DaemonWatch<T>& watch, Handler handler) {
    std::weak_ptr<Daemon> weak = daemon_.weak_from_this();
    WorkPools& pools = daemon_.pools();
    return std::make_unique<DaemonStreamPump<T>>(
        watch.stream, [weak, &pools, &io = daemon_.io(), handler](T value) {
            // Counted until handled, so a caller waiting for the daemon to be
            // idle waits for it too. The pump is joined before the counter dies.
            pools.begin();
            asio::post(io, [weak, handler, value = std::move(value)] {
                if (auto self = weak.lock()) {
                    self->pools().end();
                    handler(*self, value);
                }
            });
        });
}

WatchExecutor DaemonWatchers::executor() const {
    WatchExecutor executor;
    executor.io = &daemon_.io();
    executor.clock = daemon_.sharedClock();
    executor.calls = daemon_.pools().sharedFiles();
    executor.callTimeout = daemon_.config().pathCheckTimeout;
    executor.stat = daemon_.deps().statPath;
    executor.pending = daemon_.pools().sharedPending();
    return executor;
}

void DaemonWatchers::deliverStartupObservations() {
    for (const auto& label : daemon_.jobs().labels()) {  // ascending label order
        daemon_.jobs().deliverInitialObservations(label);
    }
}

void DaemonWatchers::start() {
    Daemon& d = daemon_;
    watchFolder(
        d.layout().jobsFolder(), "json", false, "watcher.jobs.unavailable",
        [](Daemon& self, const JobsReloadEvent& event) { self.watchers().jobsFolderChanged(event); }, true);
    const std::vector<ExternalPlists::Folder>& folders = d.externalPlists().folders();
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // No launchd on this platform: a LaunchAgents or LaunchDaemons folder
        // that does not exist is the usual case, not a fault.
        watchFolder(
            folders[i].path, "plist", true, "watcher.plists.unavailable",
            [i](Daemon& self, const JobsReloadEvent& event) {
                self.externalPlists().enqueueBatch(i, event.files);
            },
            false);
    }
    refreshPaths();
}

void DaemonWatchers::watchFolder(const std::string& folder, const std::string& extension, bool absentIsUsual,
                                 const std::string& failure, FolderHandler handler, bool reloadWhenMade) {
    Daemon& d = daemon_;
    d.pools().offload(
        d.pools().files(),
        [make = d.deps().makeFolderWatcher, executor = executor(), folder, extension, absentIsUsual] {
            MadeFolderWatch made;
            if (struct stat info{}; absentIsUsual && ::stat(folder.c_str(), &info) != 0 && errno == ENOENT) {
                made.outcome = MadeFolderWatch::Outcome::absent;
                return made;
            }
            try {
                made.watch = make(executor, folder, extension, kFolderDebounce, kLatency, kPollInterval);
                made.outcome = MadeFolderWatch::Outcome::made;
            } catch (const std::exception&) {
                made.outcome = MadeFolderWatch::Outcome::failed;
            }
            return made;
        },
        [&d, folder, failure, handler, reloadWhenMade](MadeFolderWatch made) {
            DaemonWatchers& self = d.watchers();
            if (made.outcome == MadeFolderWatch::Outcome::absent) {
                d.log().debug("watcher.plists.absent", {{"dir", folder}});
                return;
            }
            if (!made.watch) {
                d.log().error(failure, {{"dir", folder}});
                return;
            }
            if (self.stopped_ || d.stopped()) {
                if (made.watch->stop) {
                    made.watch->stop();
                }
                return;
            }
            self.folderPumps_.push_back(self.pump(*made.watch, handler));
            self.folderWatchers_.push_back(std::move(*made.watch));
            if (reloadWhenMade && d.ready()) {
                d.jobs().reload(false);  // what changed before the watcher's first listing
            }
        });
}

void DaemonWatchers::jobsFolderChanged(const JobsReloadEvent&) {
    if (daemon_.ready() && !daemon_.stopped()) {
        daemon_.jobs().reload(false);
    }
}

void DaemonWatchers::refreshPaths() {
    Daemon& d = daemon_;
    if (d.stopped()) {
        return;
    }
    std::set<std::string> statePaths;
    std::set<std::string> watchPaths;
    for (const auto& [label, entry] : d.jobs().entries()) {
        if (!d.jobs().eligible(entry)) {
            continue;
        }
        for (const auto& [path, wanted] : entry.def.triggers.keepAlive.pathState) {
            statePaths.insert(path);
        }
        watchPaths.insert(entry.def.triggers.watchPaths.begin(), entry.def.triggers.watchPaths.end());
    }
    // A path no watcher looks at any more is no longer one that does not
    // answer, as far as the watchers know.
    const auto forget = [&d](const std::set<std::string>& before, const std::set<std::string>& now,
                             PathChecks::Use use) {
        for (const auto& path : before) {
            if (!now.contains(path)) {
                d.pathChecks().answering(path, use);
            }
        }
    };
    if (statePaths != watchedPathStates_ || !pathStateWatcher_) {
        forget(watchedPathStates_, statePaths, PathChecks::Use::keepAliveWatch);
        watchedPathStates_ = statePaths;
        stopWatch(pathStateWatcher_);
        pathStatePump_.reset();
        if (!statePaths.empty()) {
            pathStateWatcher_ = d.deps().makePathWatcher(executor(), {statePaths.begin(), statePaths.end()},
                                                         kPathStateDebounce, kLatency, kPollInterval);
            pathStatePump_ = pump(*pathStateWatcher_, [](Daemon& self, const PathObservation& observation) {
                self.watchers().pathStateObserved(observation);
            });
        }
    }
    if (watchPaths != watchedPaths_ || !watchPathWatcher_) {
        forget(watchedPaths_, watchPaths, PathChecks::Use::watchPathWatch);
        watchedPaths_ = watchPaths;
        stopWatch(watchPathWatcher_);
        watchPathPump_.reset();
        if (!watchPaths.empty()) {
            watchPathWatcher_ =
                d.deps().makePathWatcher(executor(), {watchPaths.begin(), watchPaths.end()},
                                         d.config().watchPathDebounce, kLatency, kPollInterval);
            watchPathPump_ = pump(*watchPathWatcher_, [](Daemon& self, const PathObservation& observation) {
                self.watchers().watchPathObserved(observation);
            });
        }
    }
}

void DaemonWatchers::pathStateObserved(const PathObservation& observation) {
    Daemon& d = daemon_;
    if (d.stopped()) {
        return;
    }
    if (observation.kind == PathObservation::Kind::notAnswering) {
        d.pathChecks().silent(observation.path, PathChecks::Use::keepAliveWatch);
        return;  // the condition's state is unknown: the job keeps what it last heard
    }
    d.pathChecks().answering(observation.path, PathChecks::Use::keepAliveWatch);
    std::vector<std::string> labels;
    for (const auto& [label, entry] : d.jobs().entries()) {
        if (entry.def.triggers.keepAlive.pathState.contains(observation.path)) {
            labels.push_back(label);
        }
    }
    for (const auto& label : labels) {
        d.send(label, SupervisorEvent::pathStateChanged(observation.path, observation.exists));
    }
}

void DaemonWatchers::watchPathObserved(const PathObservation& observation) {
    Daemon& d = daemon_;
    if (d.stopped()) {
        return;
    }
    if (observation.kind == PathObservation::Kind::notAnswering) {
        d.pathChecks().silent(observation.path, PathChecks::Use::watchPathWatch);
        return;
    }
    d.pathChecks().answering(observation.path, PathChecks::Use::watchPathWatch);
    if (observation.kind != PathObservation::Kind::changed) {
        return;  // a first look, or a path that answers again as it was
    }
    std::vector<std::string> labels;
    for (const auto& [label, entry] : d.jobs().entries()) {
        const auto& paths = entry.def.triggers.watchPaths;
        if (d.jobs().eligible(entry) &&
            std::find(paths.begin(), paths.end(), observation.path) != paths.end()) {
            labels.push_back(label);
        }
    }
    for (const auto& label : labels) {
        JobEntry* entry = d.jobs().find(label);
        if (entry == nullptr) {
            continue;
        }
        if (entry->def.policy.runAs == RunAs::root) {
            d.rootJobs().requestStart(label, RunTrigger::watchPath);  // root jobs start through the helper
            continue;
        }
        entry->trigger = RunTrigger::watchPath;
        d.send(label, SupervisorEvent::startRequested());
    }
}

void DaemonWatchers::stop() {
    stopped_ = true;
    // The pumps first: a pump waiting on its stream is woken by its stop.
    folderPumps_.clear();
    pathStatePump_.reset();
    watchPathPump_.reset();
    for (auto& watch : folderWatchers_) {
        if (watch.stop) {
            watch.stop();
        }
    }
    folderWatchers_.clear();
    stopWatch(pathStateWatcher_);
    stopWatch(watchPathWatcher_);
}

}  // namespace marnow
