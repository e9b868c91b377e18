// Watcher factories for daemon tests: every watcher the daemon makes is
// recorded with its paths (or folder) and a stream the test feeds itself;
// a path watcher's later paths (setPaths) are recorded on it.
// Thread-safe: the daemon makes watchers on the test's thread, the pumps read
// the streams on theirs.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MarnowPlatform/daemon/DaemonDependencies.hpp"

namespace marnow::test {

class FakeWatchers {
  public:
    struct PathWatch {
        // The paths it watches now (setPaths() changes them).
        std::set<std::string> paths;
        double debounce = 0;
        StreamContinuation<PathObservation> feed;
        std::shared_ptr<bool> stopped = std::make_shared<bool>(false);
        // The paths it was made for, then those of each setPaths().
        std::vector<std::set<std::string>> moves;
    };
    struct FolderWatch {
        std::string folder;
        std::string extension;
        StreamContinuation<JobsReloadEvent> feed;
    };

    void install(DaemonDependencies& deps) {
        deps.makePathWatcher = [this](const WatchExecutor&, const std::vector<std::string>& paths,
                                      double debounce, double, double) {
            auto [stream, feed] = makeStream<PathObservation>();
            const std::lock_guard lock(mutex_);
            const std::set<std::string> watched(paths.begin(), paths.end());
            paths_.push_back(PathWatch{watched, debounce, feed, std::make_shared<bool>(false), {watched}});
            auto stopped = paths_.back().stopped;
            const std::size_t index = paths_.size() - 1;
            return DaemonWatch<PathObservation>{stream,
                                                [feed = feed, stopped] {
                                                    *stopped = true;
                                                    feed.finish();
                                                },
                                                nullptr,
                                                [this, index](const std::vector<std::string>& next) {
                                                    const std::lock_guard moved(mutex_);
                                                    paths_[index].paths = {next.begin(), next.end()};
                                                    paths_[index].moves.push_back(paths_[index].paths);
                                                }};
        };
        deps.makeFolderWatcher = [this](const WatchExecutor&, const std::string& folder,
                                        const std::string& extension, double, double,
                                        double) -> FolderWatchStart {
            {
                const std::lock_guard lock(mutex_);
                if (unwatchable_.contains(folder)) {
                    throw WatcherError(WatcherError::Kind::directoryMissing, folder);
                }
            }
            return [this, folder, extension] {
                auto [stream, feed] = makeStream<JobsReloadEvent>();
                const std::lock_guard lock(mutex_);
                folders_.push_back(FolderWatch{folder, extension, feed});
                return DaemonWatch<JobsReloadEvent>{stream, [feed = feed] { feed.finish(); }, nullptr, {}};
            };
        };
    }

    void refuse(const std::string& folder) {
        const std::lock_guard lock(mutex_);
        unwatchable_.insert(folder);
    }

    std::vector<PathWatch> pathWatchers() const {
        const std::lock_guard lock(mutex_);
        return paths_;
    }
    std::vector<FolderWatch> folderWatchers() const {
        const std::lock_guard lock(mutex_);
        return folders_;
    }
    // The newest path watcher made for exactly `paths`.
    std::optional<PathWatch> watcherFor(const std::set<std::string>& paths) const {
        const std::lock_guard lock(mutex_);
        for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
            if (it->paths == paths) {
                return *it;
            }
        }
        return std::nullopt;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<PathWatch> paths_;
    std::vector<FolderWatch> folders_;
    std::set<std::string> unwatchable_;
};

}  // namespace marnow::test
