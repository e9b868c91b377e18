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

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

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
    return WatchExecutor{&daemon_.io(), daemon_.sharedClock()};
}

void DaemonWatchers::deliverStartupObservations() {
    Daemon& d = daemon_;
    std::vector<std::pair<std::string, SupervisorEvent>> events;
    for (const auto& [label, entry] : d.jobs().entries()) {  // ascending label order
        const auto& keepAlive = entry.def.triggers.keepAlive;
        for (const auto& [path, wanted] : keepAlive.pathState) {
            events.emplace_back(label, SupervisorEvent::pathStateChanged(path, pathExists(path)));
        }
        for (const auto& [other, wanted] : keepAlive.otherJobEnabled) {
            const JobEntry* found = d.jobs().find(other);
            events.emplace_back(label, SupervisorEvent::otherJobEnabledChanged(
                                           other, found != nullptr && found->def.enabled));
        }
    }
    for (auto& [label, event] : events) {
        d.send(label, std::move(event));
    }
}

void DaemonWatchers::start() {
    Daemon& d = daemon_;
    const std::string jobsDir = d.layout().jobsFolder();
    try {
        jobsWatcher_ =
            d.deps().makeFolderWatcher(executor(), jobsDir, "json", kFolderDebounce, kLatency, kPollInterval);
        folderPumps_.push_back(pump(*jobsWatcher_, [](Daemon& self, const JobsReloadEvent& event) {
            self.watchers().jobsFolderChanged(event);
        }));
    } catch (const std::exception&) {
        d.log().error("watcher.jobs.unavailable", {{"dir", jobsDir}});
    }
    const std::vector<ExternalPlists::Folder>& folders = d.externalPlists().folders();
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const std::string folder = folders[i].path;
        if (struct stat info{}; ::stat(folder.c_str(), &info) != 0 && errno == ENOENT) {
            // No launchd on this platform: a LaunchAgents or LaunchDaemons
            // folder that does not exist is the usual case, not a fault.
            d.log().debug("watcher.plists.absent", {{"dir", folder}});
            continue;
        }
        try {
            auto watch = d.deps().makeFolderWatcher(executor(), folder, "plist", kFolderDebounce, kLatency,
                                                    kPollInterval);
            folderPumps_.push_back(pump(watch, [i](Daemon& self, const JobsReloadEvent& event) {
                self.externalPlists().enqueueBatch(i, event.files);
            }));
            plistWatchers_.push_back(std::move(watch));
        } catch (const std::exception&) {
            d.log().error("watcher.plists.unavailable", {{"dir", folder}});
        }
    }
    refreshPaths();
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
    if (statePaths != watchedPathStates_ || !pathStateWatcher_) {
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
    if (d.stopped() || observation.kind != PathObservation::Kind::changed) {
        return;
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
    // The pumps first: a pump waiting on its stream is woken by its stop.
    folderPumps_.clear();
    pathStatePump_.reset();
    watchPathPump_.reset();
    stopWatch(jobsWatcher_);
    for (auto& watch : plistWatchers_) {
        if (watch.stop) {
            watch.stop();
        }
    }
    stopWatch(pathStateWatcher_);
    stopWatch(watchPathWatcher_);
}

}  // namespace marnow
