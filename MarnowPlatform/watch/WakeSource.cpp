#include "MarnowPlatform/watch/WakeSource.hpp"

#include <pthread.h>

#include <algorithm>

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

std::shared_ptr<BatchStream> fsEventBatches(const std::vector<std::string>& folders, double latency) {
    return inotifyBatches(folders, latency);
}

void WakePending::set() noexcept {
    std::lock_guard lock(mutex_);
    value_ = true;
}

bool WakePending::take() noexcept {
    std::lock_guard lock(mutex_);
    const bool value = value_;
    value_ = false;
    return value;
}

std::unique_ptr<WakeIterator> WakeSource::makeIterator() const {
    std::unique_ptr<WakeIterator> iterator(new WakeIterator());
    auto made = makeStream<Wake>(StreamBuffering::newestOne);
    iterator->wakes_ = std::move(made.first);
    const StreamContinuation<Wake> wake = made.second;

    iterator->forward_ = std::jthread(
        [events = events, accept = accept, pending = fsPending, wake](const std::stop_token& stop) {
            ::pthread_setname_np(::pthread_self(), "marnow.wakefwd");
            if (!events) {
                return;
            }
            // A stop request while waiting terminates the batch stream, which
            // stops its reader.
            while (auto batch = events->next(stop)) {
                if (accept(*batch)) {
                    pending->set();
                    wake.yield(Wake::fsEvents);
                }
            }
            if (stop.stop_requested()) {
                events->terminate();
            }
        });

    // A zero interval would spin; the shortest poll is one millisecond.
    const auto interval =
        std::max<WaitClock::Duration>(wholeMilliseconds(pollInterval), std::chrono::milliseconds(1));
    iterator->poll_ = std::jthread([clock = clock, interval, wake](const std::stop_token& stop) {
        ::pthread_setname_np(::pthread_self(), "marnow.wakepoll");
        while (clock->sleepFor(interval, stop)) {
            wake.yield(Wake::poll);
        }
    });

    iterator->wakes_->setOnTermination(
        [forward = iterator->forward_.get_stop_source(), poll = iterator->poll_.get_stop_source()]() mutable {
            forward.request_stop();
            poll.request_stop();
        });
    return iterator;
}

WakeIterator::~WakeIterator() {
    cancel();
    // The jthreads join here.
}

std::optional<Wake> WakeIterator::next() {
    return wakes_->next();
}

void WakeIterator::cancel() {
    wakes_->terminate();
}

}  // namespace marnow
