#include "MarnowPlatform/linux/Inotify.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_set>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"

namespace marnow {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

using SteadyTime = std::chrono::steady_clock::time_point;

std::chrono::steady_clock::duration secondsToDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) {
        return std::chrono::steady_clock::duration::zero();
    }
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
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

// The reader behind one batch stream.
class InotifyReader {
  public:
    InotifyReader(std::vector<std::string> folders, double latency, InotifyBatchOptions options,
                  StreamContinuation<Batch> output)
        : folders_(std::move(folders)),
          latency_(secondsToDuration(latency)),
          rewatchInterval_(secondsToDuration(options.rewatchInterval)),
          beforeRead_(std::move(options.beforeRead)),
          output_(std::move(output)),
          watched_(folders_.size(), false),
          log_(makeModuleLogger("watcher.inotify")) {}

    ~InotifyReader() {
        stop();
        if (stopFd_ >= 0) {
            ::close(stopFd_);
        }
    }

    InotifyReader(const InotifyReader&) = delete;
    InotifyReader& operator=(const InotifyReader&) = delete;

    bool start() {
        if (!inotify_.isValid()) {
            log_.error("inotify.failed", {{"error", errnoText(inotify_.error())}});
            return false;
        }
        for (std::size_t i = 0; i < folders_.size(); ++i) {
            const int result = watch(i);
            if (result < 0 && result != -ENOENT && result != -ENOTDIR) {
                log_.error("inotify.failed", {{"path", folders_[i]}, {"error", errnoText(-result)}});
                return false;
            }
        }
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0) {
            log_.error("inotify.failed", {{"error", errnoText(errno)}});
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
            thread_.join();
        }
    }

  private:
    // Watches folder i by its path; its watch descriptor, or -errno.
    int watch(std::size_t index) {
        const int wd = inotify_.addWatch(folders_[index], kWatchMask);
        if (wd >= 0) {
            auto& indexes = byWatch_[wd];
            if (std::find(indexes.begin(), indexes.end(), index) == indexes.end()) {
                indexes.push_back(index);
            }
            watched_[index] = true;
        }
        return wd;
    }

    bool anyUnwatched() const { return std::find(watched_.begin(), watched_.end(), false) != watched_.end(); }

    void add(Batch& batch, std::unordered_set<std::string>& seen, std::string path) {
        if (seen.insert(path).second) {
            batch.push_back(std::move(path));
        }
    }

    std::string childPath(const std::string& folder, const std::string& name) const {
        if (!folder.empty() && folder.back() == '/') {
            return folder + name;
        }
        return folder + "/" + name;
    }

    void translate(const InotifyEvent& event, Batch& batch, std::unordered_set<std::string>& seen,
                   bool& overflowed) {
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            overflowed = true;
            for (const auto& folder : folders_) {
                add(batch, seen, folder);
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
                add(batch, seen, folders_[index]);
            } else {
                add(batch, seen, childPath(folders_[index], event.name));
            }
        }
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
            // The watch follows the inode, FSEvents follows the path: drop the
            // watch and watch the path again once something is there.
            if ((event.mask & IN_IGNORED) == 0) {
                inotify_.removeWatch(event.wd);
            }
            byWatch_.erase(event.wd);
            for (const std::size_t index : indexes) {
                watched_[index] = false;
                add(batch, seen, folders_[index]);
            }
        }
    }

    void rewatch(Batch& batch, std::unordered_set<std::string>& seen) {
        for (std::size_t i = 0; i < folders_.size(); ++i) {
            if (!watched_[i] && watch(i) >= 0) {
                add(batch, seen, folders_[i]);
            }
        }
    }

    static int millisUntil(SteadyTime deadline, SteadyTime now) {
        if (deadline <= now) {
            return 0;
        }
        const auto millis = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        return static_cast<int>(std::min<std::int64_t>(millis, INT_MAX));
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "marnow.fsevents");
        Batch pending;
        std::unordered_set<std::string> seen;
        bool flushArmed = false;
        SteadyTime flushAt{};
        SteadyTime nextRewatch = std::chrono::steady_clock::now() + rewatchInterval_;
        std::vector<InotifyEvent> events;
        for (;;) {
            const SteadyTime now = std::chrono::steady_clock::now();
            int timeout = -1;
            if (flushArmed) {
                timeout = millisUntil(flushAt, now);
            }
            if (anyUnwatched()) {
                const int untilRewatch = millisUntil(nextRewatch, now);
                timeout = timeout < 0 ? untilRewatch : std::min(timeout, untilRewatch);
            }
            pollfd fds[2] = {{inotify_.fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR) {
                log_.error("inotify.failed", {{"error", errnoText(errno)}});
                return;
            }
            if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
                return;
            }
            if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
                if (beforeRead_) {
                    beforeRead_();
                }
                events.clear();
                const int failure = inotify_.readQueued(events);
                bool overflowed = false;
                for (const auto& event : events) {
                    translate(event, pending, seen, overflowed);
                }
                if (overflowed) {
                    log_.error("inotify.overflow", {{"paths", join(folders_)}});
                }
                if (failure != 0) {
                    log_.error("inotify.failed", {{"error", errnoText(failure)}});
                    return;
                }
            }
            const SteadyTime after = std::chrono::steady_clock::now();
            if (anyUnwatched() && after >= nextRewatch) {
                rewatch(pending, seen);
                nextRewatch = after + rewatchInterval_;
            }
            if (!pending.empty()) {
                if (!flushArmed) {
                    flushArmed = true;
                    flushAt = after + latency_;
                }
                if (after >= flushAt) {
                    output_.yield(std::move(pending));
                    pending.clear();
                    seen.clear();
                    flushArmed = false;
                }
            }
        }
    }

    std::vector<std::string> folders_;
    std::chrono::steady_clock::duration latency_;
    std::chrono::steady_clock::duration rewatchInterval_;
    std::function<void()> beforeRead_;
    StreamContinuation<Batch> output_;
    Inotify inotify_;
    int stopFd_ = -1;
    std::map<int, std::vector<std::size_t>> byWatch_;
    std::vector<bool> watched_;
    TesselLog log_;
    std::thread thread_;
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

std::shared_ptr<BatchStream> inotifyBatches(const std::vector<std::string>& folders, double latency,
                                            const InotifyBatchOptions& options) {
    auto [stream, continuation] = makeStream<Batch>(StreamBuffering::unbounded);
    auto reader = std::make_shared<InotifyReader>(folders, latency, options, continuation);
    if (!reader->start()) {
        return nullptr;
    }
    stream->setOnTermination([reader] { reader->stop(); });
    return stream;
}

}  // namespace marnow
