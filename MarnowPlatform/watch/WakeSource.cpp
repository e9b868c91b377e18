#include "MarnowPlatform/watch/WakeSource.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>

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

BatchStreamStart fsEventBatches(const WatchExecutor& executor, const std::vector<std::string>& folders,
                                double latency) {
    return prepareInotifyBatches(executor, folders, latency);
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
          quietInterval(std::max<DaemonClock::Duration>(wholeMilliseconds(source.quietPollInterval),
                                                        std::chrono::milliseconds(1))),
          accept(source.accept),
          pending(source.fsPending),
          wake(std::move(output)) {}

    void armPoll() REQUIRES(mutex) { armPollIn(quiet ? quietInterval : interval); }

    void armPollIn(DaemonClock::Duration delay) REQUIRES(mutex) {
        pollDue = clock->uptimeNanos() + static_cast<std::uint64_t>(delay.count());
        pollTimer = clock->after(io, delay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->polled();
            }
        });
    }

    // The batch stream that saw every change ended: the poll comes every
    // `interval` again, at the latest one interval from now.
    void eventsEnded(const std::shared_ptr<BatchStream>& source) {
        const MutexLock lock(mutex);
        if (!cancelled && source == events) {
            leaveQuiet();
        }
    }

    void leaveQuiet() REQUIRES(mutex) {
        if (!std::exchange(quiet, false)) {
            return;
        }
        const auto soonest = clock->uptimeNanos() + static_cast<std::uint64_t>(interval.count());
        if (pollDue > soonest) {
            cancelTimer(pollTimer);
            armPollIn(interval);
        }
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

    // Takes batches from `stream` as they come, on the executor.
    void listenTo(const std::shared_ptr<BatchStream>& stream) {
        // Taken on the executor, whichever thread offered them.
        stream->setOnReady([weak = weak_from_this(), &io = io] {
            asio::post(io, [weak] {
                if (auto self = weak.lock()) {
                    self->takeBatches();
                }
            });
        });
    }

    void setEvents(std::shared_ptr<BatchStream> next) {
        std::shared_ptr<BatchStream> previous;
        bool ended = false;
        {
            const MutexLock lock(mutex);
            ended = cancelled;
            previous = ended ? std::move(next) : std::exchange(events, next);
            if (!ended) {
                leaveQuiet();  // a stream handed over is not known to see everything
            }
        }
        if (previous) {
            previous->terminate();  // ends its folder watch
        }
        if (next && !ended) {
            listenTo(next);
        }
    }

    // On the executor: every batch that waits, in order.
    void takeBatches() {
        for (;;) {
            std::shared_ptr<BatchStream> source;
            {
                const MutexLock lock(mutex);
                if (cancelled) {
                    return;
                }
                source = events;
            }
            std::optional<Batch> batch;
            if (!source) {
                return;
            }
            const auto got = source->tryNext(batch);
            if (got == BatchStream::Wait::ended) {
                eventsEnded(source);
                return;
            }
            if (got != BatchStream::Wait::value) {
                return;
            }
            if (accept(*batch)) {
                pending->set();
                wake.yield(Wake::fsEvents);
            }
        }
    }

    void cancel() {
        std::shared_ptr<BatchStream> ending;
        {
            const MutexLock lock(mutex);
            if (cancelled) {
                return;
            }
            cancelled = true;
            cancelTimer(pollTimer);
            ending = std::move(events);
        }
        if (ending) {
            ending->terminate();  // ends its folder watch
        }
    }

    asio::io_context& io;
    const std::shared_ptr<DaemonClock> clock;
    const DaemonClock::Duration interval;
    const DaemonClock::Duration quietInterval;
    const std::function<bool(const Batch&)> accept;
    const std::shared_ptr<WakePending> pending;
    const StreamContinuation<Wake> wake;

    Mutex mutex;
    bool cancelled GUARDED_BY(mutex) = false;
    std::shared_ptr<BatchStream> events GUARDED_BY(mutex);
    // The poll comes every quietInterval: `events` sees every change.
    bool quiet GUARDED_BY(mutex) = false;
    DaemonTimerHandle pollTimer GUARDED_BY(mutex);
    // When the armed poll is due (uptime in nanoseconds).
    std::uint64_t pollDue GUARDED_BY(mutex) = 0;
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
        core->events = events;
        core->quiet = events && eventsSeeEveryChange;
        core->armPoll();
    }
    if (events) {
        core->listenTo(events);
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

void WakeIterator::setEvents(std::shared_ptr<BatchStream> events) {
    core_->setEvents(std::move(events));
}

}  // namespace marnow
