// Inotify: the Linux stand-in for an FSEvents stream. Watches a list of
// folders (not their subfolders) and delivers batches of changed paths on a
// stream, coalesced over a latency window, as FSEvents does.
//
// A batch names the changed entry (folder + "/" + name) or, for a change of
// the folder itself, the folder's path as given. When the kernel's event queue
// overflows (IN_Q_OVERFLOW) some changes are lost, so the batch names every
// watched folder: its consumer must then re-read them all (a full rescan), and
// "inotify.overflow" is logged. A watched folder that is deleted or moved away
// is reported by its path and watched again, by path, as soon as something
// exists there again (retried every `rewatchInterval`, below). When the
// descriptor can no longer be read ("inotify.failed"), the stream names
// every folder once more and ends: its consumer then polls.
//
// Only the paths of events are delivered, never their kinds: consumers compare
// file facts themselves. The descriptor is close-on-exec and non-blocking and
// is waited on by the executor's io_context (no thread of its own); batches
// are offered on the executor's thread, the latency and the re-watch retry
// count on its clock. Terminating the stream ends the watch and closes the
// descriptor. Thread-safe as the Stream it returns.
//
// Watching a folder looks its path up, which on a volume that stopped
// answering waits for as long as it is away. A watch is therefore made in
// two steps: prepareInotifyBatches() makes the descriptor and watches the
// folders (blocking: off the executor, each folder through the calling
// thread's VolumeCalls scope when it has one, see VolumeCalls.hpp; a folder
// refused there is watched later, as one that does not exist yet), and what
// it returns starts the stream on the executor's thread without touching a
// folder, so a preparation that returns after the executor is gone touches
// nothing of it. The re-watches go through the executor's volume calls when
// it has them: a folder that does not answer is not asked again, without a
// thread, until its call has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/watch/Stream.hpp"
#include "MarnowPlatform/watch/WatchExecutor.hpp"

namespace marnow {

// One batch of changed paths.
using Batch = std::vector<std::string>;
using BatchStream = Stream<Batch>;

// One event as read from an inotify descriptor.
struct InotifyEvent {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;
};

// Owns one inotify descriptor, created IN_CLOEXEC | IN_NONBLOCK.
class Inotify {
  public:
    // Creates the descriptor; on failure isValid() is false and error() says why.
    Inotify();
    ~Inotify();
    Inotify(const Inotify&) = delete;
    Inotify& operator=(const Inotify&) = delete;

    bool isValid() const noexcept { return fd_ >= 0; }
    int error() const noexcept { return error_; }
    int fd() const noexcept { return fd_; }

    // Watch descriptor, or -errno.
    int addWatch(const std::string& path, std::uint32_t mask) noexcept;
    void removeWatch(int wd) noexcept;
    // Appends every queued event without blocking; returns 0, or the errno of
    // a failed read (EAGAIN is no failure).
    int readQueued(std::vector<InotifyEvent>& out);

  private:
    int fd_ = -1;
    int error_ = 0;
};

struct InotifyBatchOptions {
    // Seconds between attempts to watch again a folder that disappeared.
    double rewatchInterval = 1.0;
    // Called on the executor's thread each time the reader is about to read
    // queued events; tests hold it to let the kernel queue overflow.
    std::function<void()> beforeRead;
    // Called with the folder right before each attempt to watch it, on the
    // thread that makes it; tests hold it to stand in a folder whose look-up
    // does not return.
    std::function<void(const std::string& folder)> beforeWatch;
};

// Starts a prepared batch stream on the executor's thread: the stream, or
// null when none can be made. Runs once.
using BatchStreamStart = std::function<std::shared_ptr<BatchStream>()>;

// Prepares the watch of `folders` (blocking, see the top of this file).
// Empty when inotify cannot be set up or a folder cannot be watched for a
// reason other than not existing (then the reason is logged as
// "inotify.failed"). A start that is never run closes what was prepared.
BatchStreamStart prepareInotifyBatches(const WatchExecutor& executor, const std::vector<std::string>& folders,
                                       double latency, const InotifyBatchOptions& options = {});

// Both steps at once, on a thread that may block while the executor runs
// (tools and tests): the stream, or null as above.
std::shared_ptr<BatchStream> inotifyBatches(const WatchExecutor& executor,
                                            const std::vector<std::string>& folders, double latency,
                                            const InotifyBatchOptions& options = {});

}  // namespace marnow
