#include "MarnowPlatform/watch/WakeSource.hpp"

#include <asio/post.hpp>

#include <algorithm>

#include "MarnowPlatform/watch/WaitClock.hpp"

namespace marnow {

PathSignature PathSignature::of(const struct stat& st) noexcept {
    PathSignature signature;
    signature.exists = true;
    signature.inode = static_cast<std::uint64_t>(st.st_ino);
    signature.size = static_cast<std::int64_t>(st.st_size);
    signature.mtimeSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    signature.mtimeNanos = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return signature;
}

PathSignature PathSignature::read(const std::string& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return PathSignature{};
    }
    return of(st);
}

std::shared_ptr<BatchStream> fsEventBatches(const WatchExecutor& executor,
                                            const std::vector<std::string>& folders, double latency) {
    return inotifyBatches(executor, folders, latency);
}

void WakePending::set() noexcept {
    const MutexLock lock(mutex_);
    value_ = true;
}

bool WakePending::take() noexcept {
    const MutexLock lock(mutex_);
    const bool value = value_;
    value_ = false;
    return value;
}

// What the executor's handlers reach: the batch stream, the poll timer and
// the wake stream's producing end.
struct WakeIterator::Core : std::enable_shared_from_this<WakeIterator::Core> {
    Core(const WakeSource& source, StreamContinuation<Wake> output)
        : io(*source.executor.io),
          clock(source.executor.clock),
          // A zero interval would spin; the shortest poll is one millisecond.
          interval(std::max<DaemonClock::Duration>(wholeMilliseconds(source.pollInterval),
                                                   std::chrono::milliseconds(1))),
          events(source.events),
          accept(source.accept),
          pending(source.fsPending),
          wake(std::move(output)) {}

    void armPoll() REQUIRES(mutex) {
        pollTimer = clock->after(io, interval, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->polled();
            }
        });
    }

    void polled() {
        {
            const MutexLock lock(mutex);
            if (cancelled) {
                return;
            }
        }
        wake.yield(Wake::poll);
        const MutexLock lock(mutex);
        if (!cancelled) {
            armPoll();
        }
    }

    // On the executor: every batch that waits, in order.
    void takeBatches() {
        for (;;) {
            {
                const MutexLock lock(mutex);
                if (cancelled) {
                    return;
                }
            }
            std::optional<Batch> batch;
            if (events->tryNext(batch) != BatchStream::Wait::value) {
                return;
            }
            if (accept(*batch)) {
                pending->set();
                wake.yield(Wake::fsEvents);
            }
        }
    }

    void cancel() {
        {
            const MutexLock lock(mutex);
            if (cancelled) {
                return;
            }
            cancelled = true;
            cancelTimer(pollTimer);
        }
        if (events) {
            events->terminate();  // ends its folder watch
        }
    }

    asio::io_context& io;
    const std::shared_ptr<DaemonClock> clock;
    const DaemonClock::Duration interval;
    const std::shared_ptr<BatchStream> events;
    const std::function<bool(const Batch&)> accept;
    const std::shared_ptr<WakePending> pending;
    const StreamContinuation<Wake> wake;

    Mutex mutex;
    bool cancelled GUARDED_BY(mutex) = false;
    DaemonTimerHandle pollTimer GUARDED_BY(mutex);
};

std::unique_ptr<WakeIterator> WakeSource::makeIterator() const {
    std::unique_ptr<WakeIterator> iterator(new WakeIterator());
    auto made = makeStream<Wake>(StreamBuffering::newestOne);
    iterator->wakes_ = std::move(made.first);
    auto core = std::make_shared<WakeIterator::Core>(*this, made.second);
    iterator->core_ = core;
    iterator->wakes_->setOnTermination([core] { core->cancel(); });
    {
        const MutexLock lock(core->mutex);
        core->armPoll();
    }
    if (events) {
        // Taken on the executor, whichever thread offered them.
        events->setOnReady([weak = std::weak_ptr<WakeIterator::Core>(core), &io = core->io] {
            asio::post(io, [weak] {
                if (auto self = weak.lock()) {
                    self->takeBatches();
                }
            });
        });
    }
    return iterator;
}

WakeIterator::~WakeIterator() {
    cancel();
}

std::optional<Wake> WakeIterator::next() {
    return wakes_->next();
}

void WakeIterator::cancel() {
    wakes_->terminate();
}

}  // namespace marnow
