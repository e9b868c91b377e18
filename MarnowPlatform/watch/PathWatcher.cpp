#include "MarnowPlatform/watch/PathWatcher.hpp"

#include <sys/stat.h>

#include <asio/post.hpp>

#include <algorithm>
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

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

}  // namespace

std::string PathWatcher::nearestExistingDirectory(const std::string& path) {
    std::string folder = withoutLastComponent(path);
    while (folder != "/") {
        if (isDirectory(folder)) {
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

// The watcher's state. Checks run on the executor's thread (the first at
// construction, on the caller's); stop() may come from any thread, hence the
// lock.
struct PathWatcher::Core : std::enable_shared_from_this<PathWatcher::Core> {
    Core(WatchExecutor on, std::vector<std::string> watched, double debounceSeconds, double latencySeconds,
         double pollSeconds, BatchStreamFactory streams, StreamContinuation<PathObservation> output)
        : executor(std::move(on)),
          paths(std::move(watched)),
          debounce(wholeMilliseconds(debounceSeconds)),
          latency(latencySeconds),
          pollInterval(pollSeconds),
          makeStream(std::move(streams)),
          continuation(std::move(output)),
          log(makeModuleLogger("watcher.paths")) {}

    void checkPaths() REQUIRES(mutex) {
        for (const auto& path : paths) {
            const PathSignature signature = PathSignature::read(path);
            const auto previous = signatures.find(path);
            if (previous != signatures.end() && previous->second == signature) {
                continue;
            }
            PathObservation observation;
            observation.path = path;
            observation.exists = signature.exists;
            if (previous != signatures.end()) {
                observation.kind = PathObservation::Kind::changed;
                observation.existenceChanged = previous->second.exists != signature.exists;
                previous->second = signature;
            } else {
                signatures.emplace(path, signature);
            }
            continuation.yield(std::move(observation));
        }
    }

    void startWatching(bool first) REQUIRES(mutex) {
        roots = watchRoots(paths);
        checkPaths();
        std::shared_ptr<BatchStream> batches;
        if (!roots.empty()) {
            // inotify does not look into subfolders: watched folders that
            // exist are watched themselves too.
            std::set<std::string> folders(roots.begin(), roots.end());
            for (const auto& path : paths) {
                if (isDirectory(path)) {
                    folders.insert(path);
                }
            }
            batches = makeStream(executor, {folders.begin(), folders.end()}, latency);
        }
        checkPaths();
        if (first) {
            log.info("paths.watching", {{"count", std::to_string(paths.size())}});
        }
        if (!paths.empty() && !batches) {
            log.error("paths.fsevents.unavailable", {{"roots", joined(roots)}});
        }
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
            check();
            return;
        }
        debounceTimer = executor.clock->after(*executor.io, debounce, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                const MutexLock lock(self->mutex);
                self->debounceTimer.reset();
                if (!self->stopped) {
                    self->check();
                }
            }
        });
    }

    void check() REQUIRES(mutex) {
        checkPaths();
        if (watchRoots(paths) != roots) {
            // The watch moves to the new roots; a wake-up of the old one
            // that still waits goes with it.
            another = false;
            wakes.reset();
            startWatching(false);
            return;
        }
        if (another) {
            another = false;
            woke();
        }
    }

    void stop() {
        std::unique_ptr<WakeIterator> ending;
        {
            const MutexLock lock(mutex);
            stopped = true;
            cancelTimer(debounceTimer);
            ending = std::move(wakes);
        }
        ending.reset();
        continuation.finish();
    }

    const WatchExecutor executor;
    const std::vector<std::string> paths;
    const DaemonClock::Duration debounce;
    const double latency;
    const double pollInterval;
    const BatchStreamFactory makeStream;
    const StreamContinuation<PathObservation> continuation;
    const TesselLog log;

    Mutex mutex;
    bool stopped GUARDED_BY(mutex) = false;
    std::map<std::string, PathSignature> signatures GUARDED_BY(mutex);
    std::vector<std::string> roots GUARDED_BY(mutex);
    std::unique_ptr<WakeIterator> wakes GUARDED_BY(mutex);
    DaemonTimerHandle debounceTimer GUARDED_BY(mutex);
    bool another GUARDED_BY(mutex) = false;
};

PathWatcher::PathWatcher(const WatchExecutor& executor, const std::vector<std::string>& paths,
                         double debounce, double latency, double pollInterval,
                         BatchStreamFactory makeStream) {
    const std::set<std::string> unique(paths.begin(), paths.end());
    auto made = marnow::makeStream<PathObservation>(StreamBuffering::unbounded);
    observations_ = std::move(made.first);
    core_ = std::make_shared<Core>(
        executor, std::vector<std::string>(unique.begin(), unique.end()), debounce, latency, pollInterval,
        makeStream ? std::move(makeStream) : BatchStreamFactory(fsEventBatches), made.second);
    const MutexLock lock(core_->mutex);
    core_->startWatching(true);
}

PathWatcher::~PathWatcher() {
    stop();
}

void PathWatcher::stop() {
    core_->stop();
}

}  // namespace marnow
