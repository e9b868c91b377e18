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
        return DaemonWatch<PathObservation>{
            watcher->observations(), [watcher] { watcher->stop(); }, watcher,
            [watcher](const std::vector<std::string>& next) { watcher->setPaths(next); }};
    };
}

FolderWatchFactory systemFolderWatchFactory() {
    return [](const WatchExecutor& executor, const std::string& folder, const std::string& extension,
              double debounce, double latency, double poll) -> FolderWatchStart {
        auto prepared = std::make_shared<JobsDirWatcher::Prepared>(
            JobsDirWatcher::prepare(executor, folder, extension, latency));
        return [executor, prepared, debounce, poll] {
            auto watcher = std::make_shared<JobsDirWatcher>(executor, std::move(*prepared), debounce, poll);
            return DaemonWatch<JobsReloadEvent>{
                watcher->events(), [watcher] { watcher->stop(); }, watcher, {}};
        };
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
    executor.volumes = daemon_.pools().sharedVolumes();
    executor.callTimeout = daemon_.config().pathCheckTimeout;
    executor.stat = daemon_.deps().statPath;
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
    auto adopt = [weak = d.weak_from_this(), folder, failure, handler, reloadWhenMade](MadeFolderWatch made) {
        if (auto self = weak.lock()) {
            self->watchers().adoptFolderWatch(std::move(made), folder, failure, handler, reloadWhenMade);
        }
    };
    d.pools().volumes().hop<MadeFolderWatch>(
        [make = d.deps().makeFolderWatcher, executor = executor(), folder, extension,
         absentIsUsual](VolumeCalls::Scope& scope) {
            MadeFolderWatch made;
            if (absentIsUsual) {
                if (!scope.enter(folder)) {
                    return made;  // failed: it does not answer
                }
                if (struct stat info{}; ::stat(folder.c_str(), &info) != 0 && errno == ENOENT) {
                    made.outcome = MadeFolderWatch::Outcome::absent;
                    return made;
                }
                scope.leave();
            }
            try {
                made.start = make(executor, folder, extension, kFolderDebounce, kLatency, kPollInterval);
                made.outcome = MadeFolderWatch::Outcome::made;
            } catch (const std::exception&) {
                made.outcome = MadeFolderWatch::Outcome::failed;
            }
            return made;
        },
        [adopt](HopResult<MadeFolderWatch> result) {
            adopt(result.value ? std::move(*result.value) : MadeFolderWatch{});
        },
        // A preparation that outlived its time-out came back: the watcher
        // starts now.
        [adopt](MadeFolderWatch late) {
            if (late.outcome == MadeFolderWatch::Outcome::made) {
                adopt(std::move(late));
            }
        });
}

void DaemonWatchers::adoptFolderWatch(MadeFolderWatch made, const std::string& folder,
                                      const std::string& failure, const FolderHandler& handler,
                                      bool reloadWhenMade) {
    Daemon& d = daemon_;
    if (made.outcome == MadeFolderWatch::Outcome::absent) {
        d.log().debug("watcher.plists.absent", {{"dir", folder}});
        return;
    }
    if (made.outcome != MadeFolderWatch::Outcome::made || !made.start) {
        d.log().error(failure, {{"dir", folder}});
        return;
    }
    if (stopped_ || d.stopped()) {
        return;  // never started: what was prepared closes with it
    }
    std::optional<DaemonWatch<JobsReloadEvent>> watch;
    try {
        watch = made.start();
    } catch (const std::exception&) {
        d.log().error(failure, {{"dir", folder}});
        return;
    }
    folderPumps_.push_back(pump(*watch, handler));
    folderWatchers_.push_back(std::move(*watch));
    if (reloadWhenMade && d.ready()) {
        d.jobs().reload(false);  // what changed before the watcher's first listing
    }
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
    follow(pathStates_, statePaths, PathChecks::Use::keepAliveWatch, kPathStateDebounce,
           [](Daemon& self, const PathObservation& observation) {
               self.watchers().pathStateObserved(observation);
           });
    follow(watchPaths_, watchPaths, PathChecks::Use::watchPathWatch, d.config().watchPathDebounce,
           [](Daemon& self, const PathObservation& observation) {
               self.watchers().watchPathObserved(observation);
           });
}

template <class Handler>
void DaemonWatchers::follow(PathWatch& watch, const std::set<std::string>& paths, PathChecks::Use use,
                            double debounce, Handler handler) {
    Daemon& d = daemon_;
    if (paths == watch.paths && (watch.watch || paths.empty())) {
        return;
    }
    // A path no watcher looks at any more is no longer one that does not
    // answer, as far as the watchers know.
    for (const auto& path : watch.paths) {
        if (!paths.contains(path)) {
            d.pathChecks().answering(path, use);
        }
    }
    watch.paths = paths;
    if (watch.watch && watch.watch->setPaths && !paths.empty()) {
        watch.watch->setPaths({paths.begin(), paths.end()});
        return;
    }
    watch.pump.reset();
    stopWatch(watch.watch);
    if (!paths.empty()) {
        watch.watch = d.deps().makePathWatcher(executor(), {paths.begin(), paths.end()}, debounce, kLatency,
                                               kPollInterval);
        watch.pump = pump(*watch.watch, handler);
    }
}

void DaemonWatchers::pathStateObserved(const PathObservation& observation) {
    Daemon& d = daemon_;
    if (d.stopped() || !pathStates_.paths.contains(observation.path)) {
        return;  // said before its path left the watcher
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
    if (d.stopped() || !watchPaths_.paths.contains(observation.path)) {
        return;  // said before its path left the watcher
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
    pathStates_.pump.reset();
    watchPaths_.pump.reset();
    for (auto& watch : folderWatchers_) {
        if (watch.stop) {
            watch.stop();
        }
    }
    folderWatchers_.clear();
    stopWatch(pathStates_.watch);
    stopWatch(watchPaths_.watch);
}

}  // namespace marnow
