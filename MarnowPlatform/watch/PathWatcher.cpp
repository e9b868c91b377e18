#include "MarnowPlatform/watch/PathWatcher.hpp"

#include <sys/stat.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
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

// The nearest existing folder above `path`, each folder on the way a call of
// its own in the thread's volume calls scope; nothing when one was refused.
std::optional<std::string> nearestFolder(const std::string& path, const StatCall& stat) {
    std::string folder = withoutLastComponent(path);
    while (folder != "/") {
        const PathCall call(folder);
        if (!call) {
            return std::nullopt;
        }
        struct stat st {};
        if (statWith(stat, folder, st) == 0 && S_ISDIR(st.st_mode)) {
            return resolved(folder);
        }
        folder = withoutLastComponent(folder);
    }
    return "/";
}

// What one call found about one path, off the executor. `refused`: a call
// it needed was refused (the path, a folder above it or its mount does not
// answer), and nothing else is known.
struct PathAnswer {
    PathSignature signature;
    bool directory = false;
    std::string root;
    bool refused = false;
};

PathAnswer lookAt(const std::string& path, const StatCall& stat) {
    PathAnswer answer;
    {
        const PathCall call(path);
        if (!call) {
            answer.refused = true;
            return answer;
        }
        struct stat st {};
        if (statWith(stat, path, st) == 0) {
            answer.signature = PathSignature::of(st);
            answer.directory = S_ISDIR(st.st_mode);
        }
    }
    std::optional<std::string> root = nearestFolder(path, stat);
    if (!root) {
        return PathAnswer{{}, false, {}, true};
    }
    answer.root = std::move(*root);
    return answer;
}

}  // namespace

std::string PathWatcher::nearestExistingDirectory(const std::string& path, const StatCall& stat) {
    return nearestFolder(path, stat).value_or("/");
}

std::vector<std::string> PathWatcher::watchRoots(const std::vector<std::string>& paths) {
    std::set<std::string> roots;
    for (const auto& path : paths) {
        roots.insert(nearestExistingDirectory(path));
    }
    return {roots.begin(), roots.end()};
}

// The watcher's state. Every step runs on the executor's thread; setPaths()
// and stop() may come from any thread, hence the lock. The calls go through
// the volume calls, whose answers come back on the executor and hold the
// core weakly.
struct PathWatcher::Core : std::enable_shared_from_this<PathWatcher::Core> {
    // One watched path.
    struct Watched {
        // Names this entry's calls: the answer of a call made for a path
        // that was dropped (and maybe added again) since is not its own.
        std::uint64_t serial = 0;
        // The facts last offered; none before the first answer.
        std::optional<PathSignature> offered;
        // From the last answer: its watch root, and whether it is a folder.
        std::string root;
        bool directory = false;
        // A call of this watcher on its way, not answered yet.
        bool calling = false;
        // That call outlived its time-out: what it finds comes when it
        // returns, and no other call is made meanwhile.
        bool hung = false;
        // Offered as not answering, and not answered since.
        bool silent = false;
        // A check came while the call was on its way: one more call follows.
        bool again = false;
    };

    Core(WatchExecutor on, const std::vector<std::string>& watched, double debounceSeconds,
         double latencySeconds, double pollSeconds, BatchStreamFactory streams,
         StreamContinuation<PathObservation> output)
        : executor(std::move(on)),
          volumes(executor.volumeCalls("marnow.paths")),
          ownsVolumes(!executor.volumes),
          debounce(wholeMilliseconds(debounceSeconds)),
          latency(latencySeconds),
          pollInterval(pollSeconds),
          makeStream(std::move(streams)),
          continuation(std::move(output)),
          log(makeModuleLogger("watcher.paths")) {
        // The folder watch's re-watches go through the same volume calls.
        executor.volumes = volumes;
        for (const auto& path : watched) {
            paths.emplace(path, fresh());
        }
    }

    void start() {
        const MutexLock lock(mutex);
        log.info("paths.watching", {{"count", std::to_string(paths.size())}});
        listen();
        check();
    }

    // ---- Wake-ups ----

    // The poll, armed once for the watcher's life, and the folder watch's
    // batches once there is a folder watch (watching()).
    void listen() REQUIRES(mutex) {
        WakeSource source;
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
    // a path whose call is on its way gets one more after it, which sees
    // what changed since that call looked. A path whose call outlived its
    // time-out gets none: its answer comes when it returns.
    void check() REQUIRES(mutex) {
        for (auto& [path, watched] : paths) {
            if (watched.calling) {
                watched.again = true;
            } else if (!watched.hung) {
                ask(path, watched);
            }
        }
    }

    // A path that does not answer for the volume calls (it or its mount has
    // a call out past its time-out) is not asked, and costs no thread.
    void ask(const std::string& path, Watched& watched) REQUIRES(mutex) {
        if (volumes->silent(path)) {
            watched.again = false;
            silence(path, watched);
            return;
        }
        call(path, watched);
    }

    void call(const std::string& path, Watched& watched) REQUIRES(mutex) {
        watched.calling = true;
        volumes->hop<PathAnswer>(
            [weak = weak_from_this(), path, serial = watched.serial,
             stat = executor.stat](VolumeCalls::Scope& scope) {
                PathAnswer answer = lookAt(path, stat);
                if (auto self = weak.lock()) {
                    self->endQuietlyWhenUnchanged(path, serial, answer, scope);
                }
                return answer;
            },
            [weak = weak_from_this(), path, serial = watched.serial](HopResult<PathAnswer> result) {
                if (auto self = weak.lock()) {
                    self->answered(path, serial, result);
                }
            },
            [weak = weak_from_this(), path, serial = watched.serial](PathAnswer late) {
                if (auto self = weak.lock()) {
                    self->cameBack(path, serial, late);
                }
            });
    }

    // On the call's thread: an answer that finds the path as it was last
    // offered, with nothing else to do for it (no check meanwhile, no silence
    // that ends), ends its hop without an answer; what the answer would have
    // done (the folder watch moves once every call is back) is done here.
    // Holds the lock while it asks the volume calls, as check() does.
    void endQuietlyWhenUnchanged(const std::string& path, std::uint64_t serial, const PathAnswer& answer,
                                 VolumeCalls::Scope& scope) {
        const MutexLock lock(mutex);
        Watched* watched = stopped ? nullptr : entry(path, serial);
        if (watched == nullptr || !watched->calling || watched->hung || watched->silent || watched->again ||
            answer.refused || !watched->offered || !(*watched->offered == answer.signature) ||
            watched->root != answer.root || watched->directory != answer.directory) {
            return;
        }
        if (scope.answerQuietly()) {
            watched->calling = false;
            rewatchWhenSettled();
        }
    }

    // A new entry, with a serial of its own.
    Watched fresh() REQUIRES(mutex) {
        Watched watched;
        watched.serial = nextSerial++;
        return watched;
    }

    // The watched entry a call's answer is for, if it is still there.
    Watched* entry(const std::string& path, std::uint64_t serial) REQUIRES(mutex) {
        const auto found = paths.find(path);
        return found != paths.end() && found->second.serial == serial ? &found->second : nullptr;
    }

    void answered(const std::string& path, std::uint64_t serial, const HopResult<PathAnswer>& result) {
        const MutexLock lock(mutex);
        Watched* watched = stopped ? nullptr : entry(path, serial);
        if (watched == nullptr) {
            return;
        }
        watched->calling = false;
        if (!result.value) {
            // Past its time-out: the call goes on without the watcher.
            watched->hung = true;
            silence(path, *watched);
        } else if (result.value->refused) {
            watched->again = false;  // the next check asks again
            silence(path, *watched);
        } else {
            settle(path, *watched, *result.value);
        }
        rewatchWhenSettled();
    }

    // A call that outlived its time-out came back.
    void cameBack(const std::string& path, std::uint64_t serial, const PathAnswer& answer) {
        const MutexLock lock(mutex);
        Watched* watched = stopped ? nullptr : entry(path, serial);
        if (watched == nullptr || !watched->hung) {
            return;
        }
        watched->hung = false;
        if (answer.refused) {
            return;  // a folder above it does not answer: still silent
        }
        settle(path, *watched, answer);
        rewatchWhenSettled();
    }

    void settle(const std::string& path, Watched& watched, const PathAnswer& answer) REQUIRES(mutex) {
        const bool wasSilent = std::exchange(watched.silent, false);
        watched.root = answer.root;
        watched.directory = answer.directory;
        offer(path, watched, answer.signature, wasSilent);
        if (std::exchange(watched.again, false)) {
            ask(path, watched);
        }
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

    // The path does not answer: said once, until it answers again.
    void silence(const std::string& path, Watched& watched) REQUIRES(mutex) {
        if (std::exchange(watched.silent, true)) {
            return;
        }
        PathObservation observation;
        observation.path = path;
        observation.exists = watched.offered && watched.offered->exists;
        observation.kind = PathObservation::Kind::notAnswering;
        continuation.yield(std::move(observation));
    }

    void setPaths(const std::vector<std::string>& wanted) {
        const MutexLock lock(mutex);
        if (stopped) {
            return;
        }
        const std::set<std::string> next(wanted.begin(), wanted.end());
        std::erase_if(paths, [&next](const auto& item) { return !next.contains(item.first); });
        for (const auto& path : next) {
            if (!paths.contains(path)) {
                ask(path, paths.emplace(path, fresh()).first->second);
            }
        }
        log.info("paths.watching", {{"count", std::to_string(paths.size())}});
        rewatchWhenSettled();
    }

    // ---- The folder watch ----

    // Once every call that still answers has come back, the folder watch
    // moves when the folders it should cover changed.
    void rewatchWhenSettled() REQUIRES(mutex) {
        for (const auto& [path, watched] : paths) {
            if (watched.calling) {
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
        // Setting up a watch looks every folder up: through the volume
        // calls. A set-up that outlives its time-out is dropped when it
        // returns (what it prepared closes with it).
        volumes->hop<BatchStreamStart>(
            [folders, makeStream = makeStream, executor = executor, latency = latency](VolumeCalls::Scope&) {
                return folders.empty() ? BatchStreamStart{} : makeStream(executor, folders, latency);
            },
            [weak = weak_from_this(), roots, empty = folders.empty()](HopResult<BatchStreamStart> result) {
                if (auto self = weak.lock()) {
                    self->watching(result, roots, empty);
                }
            });
    }

    void watching(const HopResult<BatchStreamStart>& prepared, const std::vector<std::string>& roots,
                  bool empty) {
        const MutexLock lock(mutex);
        settingUp = false;
        if (stopped) {
            return;
        }
        std::shared_ptr<BatchStream> batches;
        if (prepared.value && *prepared.value) {
            batches = (*prepared.value)();
        }
        if (!prepared.value) {
            // A folder did not answer: set up again once the paths settle,
            // without the folders that do not answer by then.
            watchedFolders.clear();
        }
        another = false;
        wakes->setEvents(batches);
        // A change between the last check and the watch's start is seen now.
        check();
        if (!empty && !batches) {
            log.error("paths.fsevents.unavailable", {{"roots", joined(roots)}});
        }
    }

    void stop() {
        std::unique_ptr<WakeIterator> ending;
        {
            const MutexLock lock(mutex);
            if (stopped) {
                return;
            }
            stopped = true;
            cancelTimer(debounceTimer);
            ending = std::move(wakes);
        }
        ending.reset();
        continuation.finish();
        if (ownsVolumes) {
            // Nothing comes back after this: a call that returns later
            // posts nothing. The watcher only hops (no coroutine waits on
            // these volume calls), so this may come from any thread.
            volumes->close();
        }
    }

    WatchExecutor executor;
    const std::shared_ptr<VolumeCalls> volumes;
    const bool ownsVolumes;
    const DaemonClock::Duration debounce;
    const double latency;
    const double pollInterval;
    const BatchStreamFactory makeStream;
    const StreamContinuation<PathObservation> continuation;
    const TesselLog log;

    Mutex mutex;
    bool stopped GUARDED_BY(mutex) = false;
    std::map<std::string, Watched> paths GUARDED_BY(mutex);
    std::uint64_t nextSerial GUARDED_BY(mutex) = 1;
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

void PathWatcher::setPaths(const std::vector<std::string>& paths) {
    core_->setPaths(paths);
}

void PathWatcher::stop() {
    core_->stop();
}

}  // namespace marnow
