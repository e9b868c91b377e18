// The file-system wake source shared by the jobs-folder watcher and the path
// watcher, and PathSignature, the file facts by which both decide whether
// something changed.
//
// A wake-up carries nothing worth trusting: the watcher answers each one by
// reading the file system again and comparing with what it read before.
// Wake-ups come from two places, merged into one stream that keeps only the
// newest waiting wake-up:
//   - batches of changed paths from the folder watch (inotify here, see
//     MarnowPlatform/linux/Inotify.hpp), each passed to `accept`; an accepted
//     batch sets `fsPending` and offers Wake::fsEvents;
//   - a poll timer, the safety net for whatever the folder watch misses
//     (subfolders, lost events, changes the kernel never sees), offering
//     Wake::poll every pollInterval. A folder watch that sees every change of
//     its folders (eventsSeeEveryChange: its folders lie on file systems the
//     kernel writes itself, and a lost event is reported as a full rescan)
//     misses nothing the poll would find, so while it runs the poll comes
//     every quietPollInterval instead, and an idle watcher does not wake
//     every few seconds. When that batch stream ends (its watch failed) the
//     poll comes every pollInterval again, at the latest one pollInterval
//     after the end is taken; the end is taken with the batch before it (a
//     stream that ends names its folders first, as the inotify one does).
//
// Both run on the executor (WatchExecutor.hpp), without threads of their own:
// batches are taken on the executor's thread whichever thread offered them,
// and the poll is a timer on the executor's clock. Cancelling or destroying
// the iterator stops the poll and terminates the batch stream, which ends
// its inotify watch. If the batch stream ends by itself, polling goes on
// alone. The batch stream may be replaced (setEvents) while the poll goes on
// as it was armed: no armed wake-up is dropped (a stream handed over is not
// known to see every change: a quiet poll comes within pollInterval).
//
// Thread-safety: a WakeSource is a copyable record; `accept` runs on the
// executor's thread. A WakeIterator has one consumer (next(), or a ready hook
// on wakes(), which then runs on the executor's thread); cancel() may be
// called from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/linux/Inotify.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "MarnowPlatform/watch/Stream.hpp"
#include "MarnowPlatform/watch/WatchExecutor.hpp"

namespace marnow {

// The facts of one path, read with stat (links followed). A path whose stat
// fails is `exists` false with every number 0. Mode, owner, link count and
// change time are deliberately left out: a chmod alone is no change.
struct PathSignature {
    bool exists = false;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanos = 0;

    static PathSignature read(const std::string& path) noexcept;
    static PathSignature of(const struct stat& st) noexcept;
    bool operator==(const PathSignature&) const = default;
};

// Prepares a batch stream for folders and a latency in seconds, off the
// executor (it may block, see Inotify.hpp); what it returns starts the stream
// on the executor's thread. Empty (or a start that gives null) when none can
// be made. The jobs-folder watcher and the path watcher take one of these so
// that tests can supply their own batches.
using BatchStreamFactory = std::function<BatchStreamStart(
    const WatchExecutor& executor, const std::vector<std::string>& folders, double latency)>;

// The batch stream over `folders`, coalesced over `latency` seconds, on the
// executor: prepareInotifyBatches.
BatchStreamStart fsEventBatches(const WatchExecutor& executor, const std::vector<std::string>& folders,
                                double latency);

enum class Wake { fsEvents, poll };

// "An accepted batch came in", set when a batch is accepted and read and
// cleared by the one consumer.
class WakePending {
  public:
    void set() noexcept;
    // The flag's value, leaving it false.
    bool take() noexcept;

  private:
    Mutex mutex_;
    bool value_ GUARDED_BY(mutex_) = false;
};

class WakeIterator;

struct WakeSource {
    // The folder watch's batches; null when there is none (polling alone).
    std::shared_ptr<BatchStream> events;
    // Seconds between poll wake-ups (truncated to whole milliseconds).
    double pollInterval = 2.0;
    // Whether `events` sees every change of its folders, and the seconds
    // between poll wake-ups while it does and has not ended.
    bool eventsSeeEveryChange = false;
    double quietPollInterval = 60.0;
    // Whether a batch wakes the consumer; called on the executor's thread.
    std::function<bool(const Batch&)> accept = [](const Batch&) { return true; };
    std::shared_ptr<WakePending> fsPending = std::make_shared<WakePending>();
    // Where batches are taken and the poll timer runs.
    WatchExecutor executor;

    // Starts taking batches and the poll, and gives the wake-ups.
    std::unique_ptr<WakeIterator> makeIterator() const;
};

class WakeIterator {
  public:
    ~WakeIterator();
    WakeIterator(const WakeIterator&) = delete;
    WakeIterator& operator=(const WakeIterator&) = delete;

    // The next wake-up; nothing once cancelled. Blocks (not on the
    // executor's thread).
    std::optional<Wake> next();
    // Ends the wake-ups: next() gives nothing, the poll stops and the batch
    // stream is terminated.
    void cancel();
    // Takes batches from `events` (null: none) instead of the stream before
    // it, which is terminated; the poll and a wake-up that waits stay as
    // they are. After cancel() `events` is terminated at once.
    void setEvents(std::shared_ptr<BatchStream> events);

    // The wake stream itself, for consumers that wait with a bound.
    const std::shared_ptr<Stream<Wake>>& wakes() const noexcept { return wakes_; }

  private:
    friend struct WakeSource;
    struct Core;
    WakeIterator() = default;

    std::shared_ptr<Stream<Wake>> wakes_;
    std::shared_ptr<Core> core_;
};

}  // namespace marnow
