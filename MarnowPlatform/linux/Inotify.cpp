#include "MarnowPlatform/linux/Inotify.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_set>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/VolumeCalls.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

DaemonClock::Duration secondsToDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) {
        return DaemonClock::Duration::zero();
    }
    return std::chrono::duration_cast<DaemonClock::Duration>(
        std::chrono::duration<double>(std::min(seconds, 1e9)));
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) {
            out += ",";
        }
        out += item;
    }
    return out;
}

// A sentinel watch descriptor: the folder's look-up was refused (it does not
// answer); it is watched later, as a folder that does not exist yet.
constexpr int kRefused = std::numeric_limits<int>::min();

// Watches `folder` on `inotify`, through the calling thread's volume calls
// scope: its watch descriptor, -errno, or kRefused.
int watchFolder(Inotify& inotify, const std::string& folder, const InotifyBatchOptions& options) {
    const PathCall call(folder);
    if (!call) {
        return kRefused;
    }
    if (options.beforeWatch) {
        options.beforeWatch(folder);
    }
    return inotify.addWatch(folder, kWatchMask);
}

// What a preparation made, off the executor: the descriptor and the folders
// it watches already.
struct InotifySetup {
    std::shared_ptr<Inotify> inotify;
    std::map<int, std::vector<std::size_t>> byWatch;
    std::vector<bool> watched;
};

// The reader behind one batch stream. Its descriptor is waited on by the
// executor; every handler runs there. stop() may come from any thread: the
// state the handlers share with it is under the mutex. It is made on the
// executor's thread, from a preparation.
class InotifyReader : public std::enable_shared_from_this<InotifyReader> {
  public:
    InotifyReader(const WatchExecutor& executor, std::vector<std::string> folders, double latency,
                  InotifyBatchOptions options, StreamContinuation<Batch> output, InotifySetup setup)
        : io_(*executor.io),
          clock_(executor.clock),
          folders_(std::move(folders)),
          latency_(secondsToDuration(latency)),
          rewatchInterval_(std::max(secondsToDuration(options.rewatchInterval),
                                    DaemonClock::Duration(std::chrono::milliseconds(1)))),
          options_(std::move(options)),
          output_(std::move(output)),
          volumes_(executor.volumes),
          inotify_(std::move(setup.inotify)),
          descriptor_(io_),
          byWatch_(std::move(setup.byWatch)),
          watched_(std::move(setup.watched)),
          rewatching_(folders_.size(), false),
          log_(makeModuleLogger("watcher.inotify")) {}

    ~InotifyReader() {
        // The descriptor belongs to inotify_, which closes it.
        if (descriptor_.is_open()) {
            descriptor_.release();
        }
    }

    InotifyReader(const InotifyReader&) = delete;
    InotifyReader& operator=(const InotifyReader&) = delete;

    // Right after construction, before anybody else sees the reader.
    bool start() {
        std::error_code error;
        descriptor_.assign(inotify_->fd(), error);
        if (error) {
            log_.error("inotify.failed", {{"error", error.message()}});
            return false;
        }
        {
            const MutexLock lock(mutex_);
            if (anyUnwatched()) {
                armRewatch();
            }
        }
        waitReadable();
        return true;
    }

    // Ends the watch: no batch after it; the descriptor is let go on the
    // executor.
    void stop() {
        {
            const MutexLock lock(mutex_);
            if (stopped_) {
                return;
            }
            stopped_ = true;
            cancelTimer(flushTimer_);
            cancelTimer(rewatchTimer_);
        }
        asio::post(io_, [self = shared_from_this()] {
            if (self->descriptor_.is_open()) {
                self->descriptor_.release();  // cancels the wait
            }
        });
    }

  private:
    void waitReadable() {
        descriptor_.async_wait(
            asio::posix::stream_descriptor::wait_read,
            [self = shared_from_this()](const std::error_code& error) { self->readable(error); });
    }

    void readable(const std::error_code& error) {
        if (error == asio::error::operation_aborted) {
            return;
        }
        {
            const MutexLock lock(mutex_);
            if (stopped_) {
                return;
            }
        }
        if (error) {
            log_.error("inotify.failed", {{"error", error.message()}});
            fail();
            return;
        }
        if (options_.beforeRead) {
            options_.beforeRead();
        }
        std::optional<Batch> ready;
        bool failed = false;
        {
            const MutexLock lock(mutex_);
            if (stopped_) {
                return;
            }
            events_.clear();
            const int failure = inotify_->readQueued(events_);
            bool overflowed = false;
            for (const auto& event : events_) {
                translate(event, overflowed);
            }
            if (overflowed) {
                log_.error("inotify.overflow", {{"paths", join(folders_)}});
            }
            if (failure != 0) {
                log_.error("inotify.failed", {{"error", errnoText(failure)}});
                failed = true;
            }
            if (!failed && anyUnwatched() && !rewatchTimer_) {
                armRewatch();
            }
            ready = failed ? std::nullopt : takeOrArmFlush();
        }
        if (failed) {
            fail();
            return;
        }
        if (ready) {
            output_.yield(std::move(*ready));
        }
        waitReadable();
    }

    // The watch can no longer be read: what it may have missed is every
    // folder (a full rescan), and the stream ends, so that its consumer
    // polls instead.
    void fail() {
        Batch batch;
        {
            const MutexLock lock(mutex_);
            if (stopped_) {
                return;
            }
            for (const auto& folder : folders_) {
                add(folder);
            }
            batch = takePending();
            cancelTimer(flushTimer_);
        }
        output_.yield(std::move(batch));
        output_.finish();
    }

    // What waits, when the latency is zero; otherwise the flush is armed.
    std::optional<Batch> takeOrArmFlush() REQUIRES(mutex_) {
        if (pending_.empty()) {
            return std::nullopt;
        }
        if (latency_ > DaemonClock::Duration::zero()) {
            if (!flushTimer_) {
                flushTimer_ = clock_->after(io_, latency_, [weak = weak_from_this()] {
                    if (auto self = weak.lock()) {
                        self->flush();
                    }
                });
            }
            return std::nullopt;
        }
        return takePending();
    }

    Batch takePending() REQUIRES(mutex_) {
        Batch batch = std::move(pending_);
        pending_.clear();
        seen_.clear();
        return batch;
    }

    void flush() {
        Batch batch;
        {
            const MutexLock lock(mutex_);
            flushTimer_.reset();
            if (stopped_ || pending_.empty()) {
                return;
            }
            batch = takePending();
        }
        output_.yield(std::move(batch));
    }

    // Every rewatchInterval while a folder is not watched.
    void armRewatch() REQUIRES(mutex_) {
        rewatchTimer_ = clock_->after(io_, rewatchInterval_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->rewatchDue();
            }
        });
    }

    void rewatchDue() {
        std::optional<Batch> ready;
        {
            const MutexLock lock(mutex_);
            rewatchTimer_.reset();
            if (stopped_) {
                return;
            }
            for (std::size_t i = 0; i < folders_.size(); ++i) {
                if (watched_[i] || rewatching_[i]) {
                    continue;
                }
                if (volumes_) {
                    // A folder that does not answer is not asked again, at
                    // no cost, until its call has returned.
                    if (!volumes_->silent(folders_[i])) {
                        rewatchOffExecutor(i);
                    }
                } else if (const int wd = watchFolder(*inotify_, folders_[i], options_); wd >= 0) {
                    record(i, wd);
                    add(folders_[i]);
                }
            }
            if (anyUnwatched()) {
                armRewatch();
            }
            ready = takeOrArmFlush();
        }
        if (ready) {
            output_.yield(std::move(*ready));
        }
    }

    // Watching a folder looks its path up: through the volume calls, one
    // attempt per folder at a time. The call holds the descriptor, not the
    // reader: a call that never returns keeps nothing else.
    void rewatchOffExecutor(std::size_t index) REQUIRES(mutex_) {
        rewatching_[index] = true;
        volumes_->hop<int>([inotify = inotify_, folder = folders_[index], options = options_](
                               VolumeCalls::Scope&) { return watchFolder(*inotify, folder, options); },
                           [weak = weak_from_this(), index](HopResult<int> result) {
                               if (auto self = weak.lock()) {
                                   self->rewatched(index, result.value ? *result.value : kRefused, true);
                               }
                           },
                           [weak = weak_from_this(), index](int wd) {
                               // A call that outlived its time-out came back.
                               if (auto self = weak.lock()) {
                                   self->rewatched(index, wd, false);
                               }
                           });
    }

    void rewatched(std::size_t index, int wd, bool answer) {
        std::optional<Batch> ready;
        {
            const MutexLock lock(mutex_);
            if (answer) {
                rewatching_[index] = false;
            }
            if (stopped_ || wd < 0) {
                return;
            }
            record(index, wd);
            add(folders_[index]);
            ready = takeOrArmFlush();
        }
        if (ready) {
            output_.yield(std::move(*ready));
        }
    }

    void record(std::size_t index, int wd) REQUIRES(mutex_) {
        auto& indexes = byWatch_[wd];
        if (std::find(indexes.begin(), indexes.end(), index) == indexes.end()) {
            indexes.push_back(index);
        }
        watched_[index] = true;
    }

    bool anyUnwatched() const REQUIRES(mutex_) {
        return std::find(watched_.begin(), watched_.end(), false) != watched_.end();
    }

    void add(std::string path) REQUIRES(mutex_) {
        if (seen_.insert(path).second) {
            pending_.push_back(std::move(path));
        }
    }

    static std::string childPath(const std::string& folder, const std::string& name) {
        if (!folder.empty() && folder.back() == '/') {
            return folder + name;
        }
        return folder + "/" + name;
    }

    void translate(const InotifyEvent& event, bool& overflowed) REQUIRES(mutex_) {
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            overflowed = true;
            for (const auto& folder : folders_) {
                add(folder);
            }
            return;
        }
        const auto found = byWatch_.find(event.wd);
        if (found == byWatch_.end()) {
            return;
        }
        const std::vector<std::size_t> indexes = found->second;
        for (const std::size_t index : indexes) {
            if (event.name.empty()) {
                add(folders_[index]);
            } else {
                add(childPath(folders_[index], event.name));
            }
        }
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
            // The watch follows the inode, FSEvents follows the path: drop the
            // watch and watch the path again once something is there.
            if ((event.mask & IN_IGNORED) == 0) {
                inotify_->removeWatch(event.wd);
            }
            byWatch_.erase(event.wd);
            for (const std::size_t index : indexes) {
                watched_[index] = false;
                add(folders_[index]);
            }
        }
    }

    asio::io_context& io_;
    const std::shared_ptr<DaemonClock> clock_;
    const std::vector<std::string> folders_;
    const DaemonClock::Duration latency_;
    const DaemonClock::Duration rewatchInterval_;
    const InotifyBatchOptions options_;
    const StreamContinuation<Batch> output_;
    // Where re-watches are made; none: on the executor (tools and tests).
    const std::shared_ptr<VolumeCalls> volumes_;
    // Shared with a re-watch on its way.
    const std::shared_ptr<Inotify> inotify_;
    // The executor's alone.
    asio::posix::stream_descriptor descriptor_;

    Mutex mutex_;
    bool stopped_ GUARDED_BY(mutex_) = false;
    std::vector<InotifyEvent> events_ GUARDED_BY(mutex_);
    Batch pending_ GUARDED_BY(mutex_);
    std::unordered_set<std::string> seen_ GUARDED_BY(mutex_);
    DaemonTimerHandle flushTimer_ GUARDED_BY(mutex_);
    DaemonTimerHandle rewatchTimer_ GUARDED_BY(mutex_);
    std::map<int, std::vector<std::size_t>> byWatch_ GUARDED_BY(mutex_);
    std::vector<bool> watched_ GUARDED_BY(mutex_);
    std::vector<bool> rewatching_ GUARDED_BY(mutex_);
    const TesselLog log_;
};

}  // namespace

Inotify::Inotify() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0) {
        error_ = errno;
    }
}

Inotify::~Inotify() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int Inotify::addWatch(const std::string& path, std::uint32_t mask) noexcept {
    const int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
    return wd >= 0 ? wd : -errno;
}

void Inotify::removeWatch(int wd) noexcept {
    ::inotify_rm_watch(fd_, wd);
}

int Inotify::readQueued(std::vector<InotifyEvent>& out) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN ? 0 : errno;
        }
        if (n == 0) {
            return 0;
        }
        std::size_t offset = 0;
        while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
            inotify_event header{};
            std::memcpy(&header, buffer + offset, sizeof header);
            InotifyEvent event;
            event.wd = header.wd;
            event.mask = header.mask;
            event.cookie = header.cookie;
            if (header.len > 0) {
                const char* name = buffer + offset + sizeof(inotify_event);
                event.name.assign(name, ::strnlen(name, header.len));
            }
            out.push_back(std::move(event));
            offset += sizeof(inotify_event) + header.len;
        }
    }
}

BatchStreamStart prepareInotifyBatches(const WatchExecutor& executor, const std::vector<std::string>& folders,
                                       double latency, const InotifyBatchOptions& options) {
    const TesselLog log = makeModuleLogger("watcher.inotify");
    auto setup = std::make_shared<InotifySetup>();
    setup->inotify = std::make_shared<Inotify>();
    if (!setup->inotify->isValid()) {
        log.error("inotify.failed", {{"error", errnoText(setup->inotify->error())}});
        return {};
    }
    setup->watched.assign(folders.size(), false);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const int result = watchFolder(*setup->inotify, folders[i], options);
        if (result >= 0) {
            auto& indexes = setup->byWatch[result];
            if (std::find(indexes.begin(), indexes.end(), i) == indexes.end()) {
                indexes.push_back(i);
            }
            setup->watched[i] = true;
        } else if (result != kRefused && result != -ENOENT && result != -ENOTDIR) {
            log.error("inotify.failed", {{"path", folders[i]}, {"error", errnoText(-result)}});
            return {};
        }
    }
    return [executor, folders, latency, options, setup]() -> std::shared_ptr<BatchStream> {
        if (!setup->inotify) {
            return nullptr;  // started once already
        }
        auto [stream, continuation] = makeStream<Batch>(StreamBuffering::unbounded);
        auto reader = std::make_shared<InotifyReader>(executor, folders, latency, options, continuation,
                                                      std::move(*setup));
        if (!reader->start()) {
            return nullptr;
        }
        stream->setOnTermination([reader] { reader->stop(); });
        return stream;
    };
}

std::shared_ptr<BatchStream> inotifyBatches(const WatchExecutor& executor,
                                            const std::vector<std::string>& folders, double latency,
                                            const InotifyBatchOptions& options) {
    const BatchStreamStart start = prepareInotifyBatches(executor, folders, latency, options);
    return start ? start() : nullptr;
}

}  // namespace marnow
