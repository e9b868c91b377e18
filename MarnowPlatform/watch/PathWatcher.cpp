#include "MarnowPlatform/watch/PathWatcher.hpp"

#include <sys/stat.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "MarnowPlatform/watch/WaitClock.hpp"

namespace marnow {

namespace {

std::string withoutLastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

int statWith(const StatCall& stat, const std::string& path, struct stat& out) {
    if (stat) {
        return stat(path, out);
    }
    return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
}

std::string resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : path;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : ",") + item;
    }
    return out;
}

// What one call found about one path, off the executor.
struct PathAnswer {
    PathSignature signature;
    bool directory = false;
    std::string root;
};

PathAnswer lookAt(const std::string& path, const StatCall& stat) {
    PathAnswer answer;
    struct stat st {};
    if (statWith(stat, path, st) == 0) {
        answer.signature = PathSignature::of(st);
        answer.directory = S_ISDIR(st.st_mode);
    }
    answer.root = PathWatcher::nearestExistingDirectory(path, stat);
    return answer;
}

}  // namespace

std::string PathWatcher::nearestExistingDirectory(const std::string& path, const StatCall& stat) {
    std::string folder = withoutLastComponent(path);
    while (folder != "/") {
        struct stat st {};
        if (statWith(stat, folder, st) == 0 && S_ISDIR(st.st_mode)) {
            return resolved(folder);
        }
        folder = withoutLastComponent(folder);
    }
    return "/";
}

std::vector<std::string> PathWatcher::watchRoots(const std::vector<std::string>& paths) {
    std::set<std::string> roots;
    for (const auto& path : paths) {
        roots.insert(nearestExistingDirectory(path));
    }
    return {roots.begin(), roots.end()};
}

// The watcher's state. Every step runs on the executor's thread; stop() may
// come from any thread, hence the lock. The calls run on the pool and hold
// the core weakly.
struct PathWatcher::Core : std::enable_shared_from_this<PathWatcher::Core> {
    // One watched path.
    struct Watched {
        // The facts last offered; none before the first answer.
        std::optional<PathSignature> offered;
        // From the last answer: its watch root, and whether it is a folder.
        std::string root;
        bool directory = false;
        // The call on its way, if any.
        bool calling = false;
        BlockingPool::Ticket ticket = 0;
        DaemonTimerHandle deadline;
        // That call is past its time-out: the path does not answer.
        bool silent = false;
        // A check came while the call was on its way: one more call follows.
        bool again = false;
    };

    Core(WatchExecutor on, const std::vector<std::string>& watched, double debounceSeconds,
         double latencySeconds, double pollSeconds, BatchStreamFactory streams,
         StreamContinuation<PathObservation> output)
        : executor(std::move(on)),
          pool(executor.callPool("marnow.paths")),
          debounce(wholeMilliseconds(debounceSeconds)),
          callTimeout(DaemonClock::roundedUpMilliseconds(executor.callTimeout)),
          latency(latencySeconds),
          pollInterval(pollSeconds),
          makeStream(std::move(streams)),
          continuation(std::move(output)),
          log(makeModuleLogger("watcher.paths")) {
        for (const auto& path : watched) {
            paths.emplace(path, Watched{});
        }
    }

    void start() {
        const MutexLock lock(mutex);
        log.info("paths.watching", {{"count", std::to_string(paths.size())}});
        listen(nullptr);
        check();
    }

    // ---- Wake-ups ----

    // Takes wake-ups from `batches` (none: the poll alone).
    void listen(std::shared_ptr<BatchStream> batches) REQUIRES(mutex) {
        WakeSource source;
        source.events = std::move(batches);
        source.pollInterval = pollInterval;
        source.executor = executor;
        wakes = source.makeIterator();
        // Answered on the executor, never inside the offer (which may come
        // while this lock is held).
        wakes->wakes()->setOnReady([weak = weak_from_this(), &io = *executor.io] {
            asio::post(io, [weak] {
                if (auto self = weak.lock()) {
                    self->drainWakes();
                }
            });
        });
    }

    void drainWakes() {
        const MutexLock lock(mutex);
        while (!stopped && wakes) {
            std::optional<Wake> wake;
            if (wakes->wakes()->tryNext(wake) != Stream<Wake>::Wait::value) {
                return;
            }
            woke();
        }
    }

    void woke() REQUIRES(mutex) {
        if (debounceTimer) {
            another = true;  // at most one waits
            return;
        }
        if (debounce <= DaemonClock::Duration::zero()) {
            checkAndAgain();
            return;
        }
        debounceTimer = executor.clock->after(*executor.io, debounce, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                const MutexLock lock(self->mutex);
                self->debounceTimer.reset();
                if (!self->stopped) {
                    self->checkAndAgain();
                }
            }
        });
    }

    void checkAndAgain() REQUIRES(mutex) {
        check();
        if (another) {
            another = false;
            woke();
        }
    }

    // ---- Calls ----

    // A call for every path that has none on its way, in ascending order;
    // a path whose call is on its way (and answers) gets one more after it,
    // which sees what changed since that call looked.
    void check() REQUIRES(mutex) {
        for (auto& [path, watched] : paths) {
            if (!watched.calling) {
                call(path, watched);
            } else if (!watched.silent) {
                watched.again = true;
            }
        }
    }

    void call(const std::string& path, Watched& watched) REQUIRES(mutex) {
        watched.calling = true;
        if (executor.pending) {
            executor.pending->fetch_add(1);
        }
        watched.ticket = pool->post([weak = weak_from_this(), path, stat = executor.stat, &io = *executor.io,
                                     pending = executor.pending] {
            PathAnswer answer = lookAt(path, stat);
            asio::post(io, [weak, path, pending, answer = std::move(answer)] {
                if (pending) {
                    pending->fetch_sub(1);
                }
                if (auto self = weak.lock()) {
                    self->answered(path, answer);
                }
            });
        });
        watched.deadline = executor.clock->after(*executor.io, callTimeout, [weak = weak_from_this(), path] {
            if (auto self = weak.lock()) {
                self->timedOut(path);
            }
        });
    }

    void answered(const std::string& path, const PathAnswer& answer) {
        const MutexLock lock(mutex);
        if (stopped) {
            return;
        }
        Watched& watched = paths.at(path);
        cancelTimer(watched.deadline);
        watched.calling = false;
        const bool wasSilent = std::exchange(watched.silent, false);
        watched.root = answer.root;
        watched.directory = answer.directory;
        offer(path, watched, answer.signature, wasSilent);
        if (std::exchange(watched.again, false)) {
            call(path, watched);
        }
        rewatchWhenSettled();
    }

    // Offers what changed about the path since it was last offered.
    void offer(const std::string& path, Watched& watched, const PathSignature& signature, bool wasSilent)
        REQUIRES(mutex) {
        PathObservation observation;
        observation.path = path;
        observation.exists = signature.exists;
        if (!watched.offered) {
            observation.kind = PathObservation::Kind::initial;
        } else if (!(*watched.offered == signature)) {
            observation.kind = PathObservation::Kind::changed;
            observation.existenceChanged = watched.offered->exists != signature.exists;
        } else if (wasSilent) {
            observation.kind = PathObservation::Kind::answering;
        } else {
            return;
        }
        watched.offered = signature;
        continuation.yield(std::move(observation));
    }

    void timedOut(const std::string& path) {
        const MutexLock lock(mutex);
        if (stopped) {
            return;
        }
        Watched& watched = paths.at(path);
        watched.deadline.reset();
        if (!watched.calling || watched.silent) {
            return;
        }
        watched.silent = true;
        pool->overdue(watched.ticket);
        PathObservation observation;
        observation.path = path;
        observation.exists = watched.offered && watched.offered->exists;
        observation.kind = PathObservation::Kind::notAnswering;
        continuation.yield(std::move(observation));
        rewatchWhenSettled();
    }

    // ---- The folder watch ----

    // Once every call that still answers has come back, the folder watch
    // moves when the folders it should cover changed.
    void rewatchWhenSettled() REQUIRES(mutex) {
        for (const auto& [path, watched] : paths) {
            if (watched.calling && !watched.silent) {
                return;
            }
        }
        std::set<std::string> wanted;
        for (const auto& [path, watched] : paths) {
            if (!watched.root.empty()) {
                wanted.insert(watched.root);
            }
            if (watched.directory) {
                // inotify does not look into subfolders: watched folders
                // that exist are watched themselves too.
                wanted.insert(path);
            }
        }
        std::vector<std::string> folders(wanted.begin(), wanted.end());
        if (settingUp || folders == watchedFolders) {
            return;
        }
        std::vector<std::string> roots;
        for (const auto& [path, watched] : paths) {
            if (!watched.root.empty()) {
                roots.push_back(watched.root);
            }
        }
        std::sort(roots.begin(), roots.end());
        roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
        settingUp = true;
        watchedFolders = folders;
        pool->post([weak = weak_from_this(), folders, roots, makeStream = makeStream, executor = executor,
                    latency = latency, &io = *executor.io] {
            // Setting up a watch looks every folder up: off the executor.
            std::shared_ptr<BatchStream> batches =
                folders.empty() ? nullptr : makeStream(executor, folders, latency);
            asio::post(io, [weak, batches, roots, empty = folders.empty()] {
                if (auto self = weak.lock()) {
                    self->watching(batches, roots, empty);
                } else if (batches) {
                    batches->terminate();
                }
            });
        });
    }

    void watching(const std::shared_ptr<BatchStream>& batches, const std::vector<std::string>& roots,
                  bool empty) {
        const MutexLock lock(mutex);
        settingUp = false;
        if (stopped) {
            if (batches) {
                batches->terminate();
            }
            return;
        }
        if (!empty && !batches) {
            log.error("paths.fsevents.unavailable", {{"roots", joined(roots)}});
        }
        another = false;
        listen(batches);
        // A change between the last check and the watch's start is seen now.
        check();
    }

    void stop() {
        std::unique_ptr<WakeIterator> ending;
        {
            const MutexLock lock(mutex);
            stopped = true;
            cancelTimer(debounceTimer);
            for (auto& [path, watched] : paths) {
                cancelTimer(watched.deadline);
            }
            ending = std::move(wakes);
        }
        ending.reset();
        continuation.finish();
    }

    const WatchExecutor executor;
    const std::shared_ptr<BlockingPool> pool;
    const DaemonClock::Duration debounce;
    const DaemonClock::Duration callTimeout;
    const double latency;
    const double pollInterval;
    const BatchStreamFactory makeStream;
    const StreamContinuation<PathObservation> continuation;
    const TesselLog log;

    Mutex mutex;
    bool stopped GUARDED_BY(mutex) = false;
    std::map<std::string, Watched> paths GUARDED_BY(mutex);
    // The folders of the folder watch in place or being set up.
    std::vector<std::string> watchedFolders GUARDED_BY(mutex);
    bool settingUp GUARDED_BY(mutex) = false;
    std::unique_ptr<WakeIterator> wakes GUARDED_BY(mutex);
    DaemonTimerHandle debounceTimer GUARDED_BY(mutex);
    bool another GUARDED_BY(mutex) = false;
};

PathWatcher::PathWatcher(const WatchExecutor& executor, const std::vector<std::string>& paths,
                         double debounce, double latency, double pollInterval,
                         BatchStreamFactory makeStream) {
    auto made = marnow::makeStream<PathObservation>(StreamBuffering::unbounded);
    observations_ = std::move(made.first);
    core_ = std::make_shared<Core>(executor, paths, debounce, latency, pollInterval,
                                   makeStream ? std::move(makeStream) : BatchStreamFactory(fsEventBatches),
                                   made.second);
    core_->start();
}

PathWatcher::~PathWatcher() {
    stop();
}

void PathWatcher::stop() {
    core_->stop();
}

}  // namespace marnow
