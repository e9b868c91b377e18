// DaemonWatch: a started file-system watcher as the daemon uses it, and the
// pump that carries its stream onto the daemon's executor.
//
// A DaemonWatch is the watcher's stream (one consumer: the daemon's pump),
// its stop (cancels the watch and finishes the stream; idempotent) and the
// object that keeps the watcher alive. The daemon makes its watchers through
// the factories of DaemonDependencies, so tests can hand in streams they feed
// themselves; the production factories make a PathWatcher or a
// JobsDirWatcher.
//
// DaemonStreamPump takes the elements of one stream, one at a time and in
// order, on a thread of its own, and hands each to `deliver`, which must only
// post the element to the executor (it must not block, and it must not hold
// the daemon strongly, so a pump never keeps a stopped daemon alive). cancel()
// (and the destructor) ends the pump: a pump waiting for the next element
// terminates the stream and its thread is joined. Not copyable; cancel() from
// any thread except the pump's own.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "MarnowPlatform/watch/JobsDirWatcher.hpp"
#include "MarnowPlatform/watch/PathWatcher.hpp"
#include "MarnowPlatform/watch/Stream.hpp"

namespace marnow {

template <class T>
struct DaemonWatch {
    std::shared_ptr<Stream<T>> stream;
    std::function<void()> stop;
    std::shared_ptr<void> owner;
};

// Makes the watcher of a set of paths: paths, debounce, latency and poll
// interval in seconds. Never throws.
using PathWatchFactory =
    std::function<DaemonWatch<PathObservation>(const std::vector<std::string>&, double, double, double)>;
// Makes the watcher of one folder's files of one extension (without the
// dot): folder, extension, debounce, latency, poll interval. Throws
// WatcherError when the folder cannot be watched.
using FolderWatchFactory = std::function<DaemonWatch<JobsReloadEvent>(const std::string&, const std::string&,
                                                                      double, double, double)>;

// The production factories: a real PathWatcher and a real JobsDirWatcher.
PathWatchFactory systemPathWatchFactory();
FolderWatchFactory systemFolderWatchFactory();

template <class T>
class DaemonStreamPump {
  public:
    DaemonStreamPump(std::shared_ptr<Stream<T>> stream, std::function<void(T)> deliver)
        : thread_([stream = std::move(stream), deliver = std::move(deliver)](std::stop_token stop) {
              while (auto value = stream->next(stop)) {
                  if (stop.stop_requested()) {
                      break;
                  }
                  deliver(std::move(*value));
              }
          }) {}
    ~DaemonStreamPump() { cancel(); }
    DaemonStreamPump(const DaemonStreamPump&) = delete;
    DaemonStreamPump& operator=(const DaemonStreamPump&) = delete;

    void cancel() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }

  private:
    std::jthread thread_;
};

}  // namespace marnow
