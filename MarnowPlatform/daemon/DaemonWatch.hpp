// DaemonWatch: a started file-system watcher as the daemon uses it, and the
// pump that carries its stream onto the daemon's executor.
//
// A DaemonWatch is the watcher's stream (one consumer: the daemon's pump),
// its stop (cancels the watch and finishes the stream; idempotent), the
// object that keeps the watcher alive and, for a path watcher, the change of
// its paths. The daemon makes its watchers through the factories of
// DaemonDependencies, so tests can hand in streams they feed themselves; the
// production factories make a PathWatcher or a JobsDirWatcher on the
// daemon's executor (its io_context, clock and volume calls), so they have
// no threads of their own. A folder watcher is made in two steps: its
// factory prepares it off the executor (it may block), and what that returns
// starts it on the executor's thread, so a preparation that returns after
// the daemon is gone touches nothing of it.
//
// DaemonStreamPump takes the elements of one stream, one at a time and in
// order, and hands each to `deliver`, which must only post the element to the
// executor (it must not block, and it must not hold the daemon strongly, so a
// pump never keeps a stopped daemon alive). It has no thread of its own: the
// thread that offers an element (the executor's, for the production
// watchers; a test's, for the fakes) hands it on through the stream's
// ready hook. cancel() (and the destructor) ends the pump: it waits for a
// delivery in progress, delivers nothing after, and terminates the stream.
// Not copyable; cancel() from any thread except from inside `deliver`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "MarnowPlatform/watch/JobsDirWatcher.hpp"
#include "MarnowPlatform/watch/PathWatcher.hpp"
#include "MarnowPlatform/watch/Stream.hpp"

namespace marnow {

template <class T>
struct DaemonWatch {
    std::shared_ptr<Stream<T>> stream;
    std::function<void()> stop;
    std::shared_ptr<void> owner;
    // Watches these paths from now on, keeping what the watcher knows of
    // those that stay (PathWatcher::setPaths); empty: the daemon makes a new
    // watcher for a new set.
    std::function<void(const std::vector<std::string>&)> setPaths;
};

// Makes the watcher of a set of paths on the executor: paths, debounce,
// latency and poll interval in seconds. Never throws; never blocks.
using PathWatchFactory = std::function<DaemonWatch<PathObservation>(
    const WatchExecutor&, const std::vector<std::string>&, double, double, double)>;
// Starts a prepared folder watcher on the executor's thread; throws
// WatcherError when its watch does not start.
using FolderWatchStart = std::function<DaemonWatch<JobsReloadEvent>()>;
// Prepares the watcher of one folder's files of one extension (without the
// dot), off the executor (blocking): folder, extension, debounce, latency,
// poll interval. Throws WatcherError when the folder cannot be watched.
using FolderWatchFactory = std::function<FolderWatchStart(const WatchExecutor&, const std::string&,
                                                          const std::string&, double, double, double)>;

// The production factories: a real PathWatcher and a real JobsDirWatcher.
PathWatchFactory systemPathWatchFactory();
FolderWatchFactory systemFolderWatchFactory();

template <class T>
class DaemonStreamPump {
  public:
    DaemonStreamPump(std::shared_ptr<Stream<T>> stream, std::function<void(T)> deliver)
        : stream_(std::move(stream)), core_(std::make_shared<Core>()) {
        core_->stream = stream_;
        core_->deliver = std::move(deliver);
        stream_->setOnReady([core = core_] { core->drain(); });
    }
    ~DaemonStreamPump() { cancel(); }
    DaemonStreamPump(const DaemonStreamPump&) = delete;
    DaemonStreamPump& operator=(const DaemonStreamPump&) = delete;

    void cancel() {
        {
            // Waits for a delivery in progress on the producer's thread.
            const MutexLock lock(core_->mutex);
            if (core_->cancelled) {
                return;
            }
            core_->cancelled = true;
        }
        stream_->terminate();
    }

  private:
    // What the producer's thread reaches through the stream's ready hook.
    struct Core {
        Mutex mutex;
        bool cancelled GUARDED_BY(mutex) = false;
        std::weak_ptr<Stream<T>> stream;
        std::function<void(T)> deliver;

        // Hands on what waits, in order, one producer at a time.
        void drain() {
            const MutexLock lock(mutex);
            const auto source = stream.lock();
            while (!cancelled && source) {
                std::optional<T> value;
                if (source->tryNext(value) != Stream<T>::Wait::value) {
                    return;
                }
                deliver(std::move(*value));
            }
        }
    };

    std::shared_ptr<Stream<T>> stream_;
    std::shared_ptr<Core> core_;
};

}  // namespace marnow
