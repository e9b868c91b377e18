#include "MarnowPlatform/watch/WaitClock.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>

namespace marnow {
namespace {

WaitClock::Duration read(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Sleeps until `clock` reaches the deadline. The condition variable waits on
// CLOCK_MONOTONIC, which stands still while the machine is suspended; waiting
// in slices of at most `slice` and re-reading `clock` bounds how late a
// CLOCK_BOOTTIME deadline is seen after a resume.
bool sleepOn(clockid_t clock, WaitClock::Duration duration, const std::stop_token& stop,
             WaitClock::Duration slice) {
    if (stop.stop_requested()) {
        return false;
    }
    if (duration <= WaitClock::Duration::zero()) {
        return true;
    }
    const WaitClock::Duration deadline = read(clock) + duration;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    for (;;) {
        const WaitClock::Duration remaining = deadline - read(clock);
        if (remaining <= WaitClock::Duration::zero()) {
            return true;
        }
        wake.wait_for(lock, stop, std::min(remaining, slice), [] { return false; });
        if (stop.stop_requested()) {
            return false;
        }
    }
}

// Sleeps until CLOCK_BOOTTIME reaches the deadline in one wait, with no
// slices: a timerfd on that clock (which counts on while the machine is
// suspended) beside an eventfd that a stop request writes to. Nothing when
// either descriptor cannot be made.
std::optional<bool> sleepOnBootTimer(WaitClock::Duration duration, const std::stop_token& stop) {
    const int timer = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
    if (timer < 0) {
        return std::nullopt;
    }
    const int stopped = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopped < 0) {
        ::close(timer);
        return std::nullopt;
    }
    itimerspec when{};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    when.it_value.tv_sec = static_cast<time_t>(seconds.count());
    when.it_value.tv_nsec = static_cast<long>((duration - seconds).count());
    std::optional<bool> passed;
    if (::timerfd_settime(timer, 0, &when, nullptr) == 0) {
        const std::stop_callback wake(stop, [stopped] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(stopped, &one, sizeof one);
        });
        pollfd fds[2] = {{timer, POLLIN, 0}, {stopped, POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                break;  // the sliced wait takes over
            }
            passed = !stop.stop_requested() && (fds[0].revents & POLLIN) != 0;
            break;
        }
    }
    ::close(stopped);
    ::close(timer);
    return passed;
}

}  // namespace

WaitClock::Duration wholeMilliseconds(double seconds) noexcept {
    if (!std::isfinite(seconds) || seconds <= 0) {
        return WaitClock::Duration::zero();
    }
    const double millis = std::trunc(seconds * 1000.0);
    constexpr double kMaxMillis = 9.2e15;  // keeps the nanosecond count in range
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(millis, kMaxMillis)));
}

WaitClock::Duration ContinuousClock::now() const {
    return read(CLOCK_BOOTTIME);
}

bool ContinuousClock::sleepFor(Duration duration, std::stop_token stop) {
    if (stop.stop_requested()) {
        return false;
    }
    if (duration <= Duration::zero()) {
        return true;
    }
    if (const auto passed = sleepOnBootTimer(duration, stop)) {
        return *passed;
    }
    return sleepOn(CLOCK_BOOTTIME, duration, stop, std::chrono::seconds(1));
}

WaitClock::Duration UptimeClock::now() const {
    return read(CLOCK_MONOTONIC);
}

bool UptimeClock::sleepFor(Duration duration, std::stop_token stop) {
    // The condition variable measures CLOCK_MONOTONIC itself; one slice does.
    return sleepOn(CLOCK_MONOTONIC, duration, stop, std::chrono::hours(24));
}

WaitClock::Duration ManualClock::now() const {
    const MutexLock lock(mutex_);
    return now_;
}

bool ManualClock::sleepFor(Duration duration, std::stop_token stop) {
    const MutexLock lock(mutex_);
    if (stop.stop_requested()) {
        return false;
    }
    if (duration <= Duration::zero()) {
        return true;
    }
    const Duration deadline = now_ + duration;
    const auto entry = deadlines_.insert(deadline);
    changed_.notify_all();
    const bool reached = changed_.wait(mutex_, stop, [&]() REQUIRES(mutex_) { return now_ >= deadline; });
    deadlines_.erase(entry);
    changed_.notify_all();
    return reached;
}

void ManualClock::advance(Duration by) {
    {
        const MutexLock lock(mutex_);
        now_ += by;
    }
    changed_.notify_all();
}

std::size_t ManualClock::pendingLocked() const {
    return static_cast<std::size_t>(std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

std::size_t ManualClock::sleepers() const {
    const MutexLock lock(mutex_);
    return pendingLocked();
}

bool ManualClock::waitForSleepers(std::size_t count, std::chrono::milliseconds limit) const {
    const MutexLock lock(mutex_);
    return changed_.wait_for(mutex_, limit, [&]() REQUIRES(mutex_) { return pendingLocked() >= count; });
}

bool ManualClock::waitForDeadline(Duration deadline, std::chrono::milliseconds limit) const {
    const MutexLock lock(mutex_);
    return changed_.wait_for(mutex_, limit,
                             [&]() REQUIRES(mutex_) { return deadlines_.count(deadline) != 0; });
}

}  // namespace marnow
