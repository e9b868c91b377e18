// Watchers wiring: the jobs folder and the launchd folders (debounced
// batches of changed names), the keep-alive paths (pathStateChanged events)
// and the watch paths (starts with the trigger "watchPath"). Each watcher's
// stream is carried onto the executor by a pump of its own, one element at a
// time and in order; the path watchers are replaced whole whenever the set of
// paths that armed jobs name changes.
#include <sys/stat.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>

#include "MarnowPlatform/daemon/Daemon.hpp"

namespace marnow {

PathWatchFactory systemPathWatchFactory() {
    return [](const std::vector<std::string>& paths, double debounce, double latency, double poll) {
        auto watcher = std::make_shared<PathWatcher>(paths, debounce, latency, poll);
        return DaemonWatch<PathObservation>{watcher->observations(), [watcher] { watcher->stop(); }, watcher};
    };
}

FolderWatchFactory systemFolderWatchFactory() {
    return [](const std::string& folder, const std::string& extension, double debounce, double latency,
              double poll) {
        auto watcher = std::make_shared<JobsDirWatcher>(folder, extension, debounce, latency, poll);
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

template <class T>
std::unique_ptr<DaemonStreamPump<T>> Daemon::pump(const DaemonWatch<T>& watch,
                                                  void (Daemon::*handler)(const T&)) {
    std::weak_ptr<Daemon> weak = weak_from_this();
    std::atomic<int>* inFlight = &offloaded_;
    return std::make_unique<DaemonStreamPump<T>>(watch.stream, [weak, inFlight, &io = io_, handler](T value) {
        // Counted until handled, so a caller waiting for the daemon to be
        // idle waits for it too. The pump is joined before the counter dies.
        inFlight->fetch_add(1);
        asio::post(io, [weak, handler, value = std::move(value)] {
            if (auto self = weak.lock()) {
                self->offloaded_.fetch_sub(1);
                (self.get()->*handler)(value);
            }
        });
    });
}

void Daemon::deliverStartupObservations() {
    std::vector<std::pair<std::string, SupervisorEvent>> events;
    for (const auto& [label, entry] : jobs_) {  // ascending label order
        const auto& keepAlive = entry.def.triggers.keepAlive;
        for (const auto& [path, wanted] : keepAlive.pathState) {
            events.emplace_back(label, SupervisorEvent::pathStateChanged(path, pathExists(path)));
        }
        for (const auto& [other, wanted] : keepAlive.otherJobEnabled) {
            const auto found = jobs_.find(other);
            events.emplace_back(label, SupervisorEvent::otherJobEnabledChanged(
                                           other, found != jobs_.end() && found->second.def.enabled));
        }
    }
    for (auto& [label, event] : events) {
        send(label, std::move(event));
    }
}

void Daemon::startWatchers() {
    const std::string jobsDir = config_.supportDir + "/jobs";
    try {
        jobsWatcher_ = deps_.makeFolderWatcher(jobsDir, "json", kFolderDebounce, kLatency, kPollInterval);
        watcherTasks_.push_back(pump<JobsReloadEvent>(*jobsWatcher_, &Daemon::jobsFolderChanged));
    } catch (const std::exception&) {
        log_.error("watcher.jobs.unavailable", {{"dir", jobsDir}});
    }
    const std::vector<ExternalPlists::Folder>& folders = plists_->folders();
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const std::string folder = folders[i].path;
        if (struct stat info{}; ::stat(folder.c_str(), &info) != 0 && errno == ENOENT) {
            // No launchd on this platform: a LaunchAgents or LaunchDaemons
            // folder that does not exist is the usual case, not a fault.
            log_.debug("watcher.plists.absent", {{"dir", folder}});
            continue;
        }
        try {
            auto watch = deps_.makeFolderWatcher(folder, "plist", kFolderDebounce, kLatency, kPollInterval);
            std::weak_ptr<Daemon> weak = weak_from_this();
            std::atomic<int>* inFlight = &offloaded_;
            watcherTasks_.push_back(std::make_unique<DaemonStreamPump<JobsReloadEvent>>(
                watch.stream, [weak, inFlight, &io = io_, i](JobsReloadEvent event) {
                    inFlight->fetch_add(1);
                    asio::post(io, [weak, i, event = std::move(event)] {
                        if (auto self = weak.lock()) {
                            self->offloaded_.fetch_sub(1);
                            self->plistBatchObserved(i, event);
                        }
                    });
                }));
            plistWatchers_.push_back(std::move(watch));
        } catch (const std::exception&) {
            log_.error("watcher.plists.unavailable", {{"dir", folder}});
        }
    }
    refreshPathWatchers();
}

void Daemon::jobsFolderChanged(const JobsReloadEvent&) {
    if (ready_ && !stopped_) {
        reloadJobs(false);
    }
}

void Daemon::refreshPathWatchers() {
    if (stopped_) {
        return;
    }
    std::set<std::string> statePaths;
    std::set<std::string> watchPaths;
    for (const auto& [label, entry] : jobs_) {
        if (!eligible(entry)) {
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
        pathStateTask_.reset();
        if (!statePaths.empty()) {
            pathStateWatcher_ = deps_.makePathWatcher({statePaths.begin(), statePaths.end()},
                                                      kPathStateDebounce, kLatency, kPollInterval);
            pathStateTask_ = pump<PathObservation>(*pathStateWatcher_, &Daemon::pathStateObserved);
        }
    }
    if (watchPaths != watchedPaths_ || !watchPathWatcher_) {
        watchedPaths_ = watchPaths;
        stopWatch(watchPathWatcher_);
        watchPathTask_.reset();
        if (!watchPaths.empty()) {
            watchPathWatcher_ = deps_.makePathWatcher({watchPaths.begin(), watchPaths.end()},
                                                      config_.watchPathDebounce, kLatency, kPollInterval);
            watchPathTask_ = pump<PathObservation>(*watchPathWatcher_, &Daemon::watchPathObserved);
        }
    }
}

void Daemon::pathStateObserved(const PathObservation& observation) {
    if (stopped_) {
        return;
    }
    std::vector<std::string> labels;
    for (const auto& [label, entry] : jobs_) {
        if (entry.def.triggers.keepAlive.pathState.contains(observation.path)) {
            labels.push_back(label);
        }
    }
    for (const auto& label : labels) {
        send(label, SupervisorEvent::pathStateChanged(observation.path, observation.exists));
    }
}

void Daemon::watchPathObserved(const PathObservation& observation) {
    if (stopped_ || observation.kind != PathObservation::Kind::changed) {
        return;
    }
    std::vector<std::string> labels;
    for (const auto& [label, entry] : jobs_) {
        const auto& paths = entry.def.triggers.watchPaths;
        if (eligible(entry) && std::find(paths.begin(), paths.end(), observation.path) != paths.end()) {
            labels.push_back(label);
        }
    }
    for (const auto& label : labels) {
        auto it = jobs_.find(label);
        if (it == jobs_.end()) {
            continue;
        }
        if (it->second.def.policy.runAs == RunAs::root) {
            requestStart(label, "watchPath");  // root jobs start through the privileged helper
            continue;
        }
        it->second.triggerHint = "watchPath";
        send(label, SupervisorEvent::startRequested());
    }
}

void Daemon::stopWatchers() {
    // The pumps first: a pump waiting on its stream is woken by its stop.
    watcherTasks_.clear();
    pathStateTask_.reset();
    watchPathTask_.reset();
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
