#include "MarnowPlatform/daemon/DaemonClock.hpp"

#include <time.h>

#include <asio/basic_waitable_timer.hpp>
#include <asio/post.hpp>
#include <cmath>
#include <thread>

namespace marnow {
namespace {

std::uint64_t readClock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// CLOCK_BOOTTIME as a std::chrono clock, for asio's waitable timers.
struct BootTimeClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootTimeClock>;
    [[maybe_unused]] static constexpr bool is_steady = true;
    static time_point now() noexcept { return time_point(duration(readClock(CLOCK_BOOTTIME))); }
};

using BootTimer = asio::basic_waitable_timer<BootTimeClock>;

}  // namespace

DaemonClock::Duration DaemonClock::roundedUpMilliseconds(double seconds) noexcept {
    double millis = std::ceil(seconds * 1000.0);
    if (!std::isfinite(millis) || millis < 1) {
        millis = millis > 1 ? 1e12 : 1;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(millis, 1e12)));
}

DaemonClock::Duration DaemonClock::truncatedMilliseconds(double seconds, std::int64_t floorMillis) noexcept {
    double millis = std::trunc(seconds * 1000.0);
    if (!std::isfinite(millis)) {
        millis = millis > 0 ? 1e12 : 0;
    }
    auto whole = static_cast<std::int64_t>(std::min(millis, 1e12));
    return std::chrono::milliseconds(std::max(whole, floorMillis));
}

std::uint64_t SystemDaemonClock::uptimeNanos() const {
    return readClock(CLOCK_MONOTONIC);
}

DaemonTimerHandle SystemDaemonClock::after(asio::io_context& io, Duration delay, std::function<void()> fire) {
    auto handle = std::make_shared<DaemonTimer>();
    asio::post(io, [&io, delay, fire = std::move(fire), handle]() mutable {
        if (handle->cancelled()) {
            return;
        }
        auto timer = std::make_shared<BootTimer>(io, delay);
        timer->async_wait([timer, fire = std::move(fire), handle](const std::error_code&) {
            handle->clearOnCancel();
            if (!handle->cancelled()) {
                fire();
            }
        });
        // A cancel (from any thread) stops the asio timer on the executor.
        handle->setOnCancel([&io, weak = std::weak_ptr<BootTimer>(timer)] {
            asio::post(io, [weak] {
                if (auto armed = weak.lock()) {
                    armed->cancel();
                }
            });
        });
    });
    return handle;
}

std::uint64_t ManualDaemonClock::uptimeNanos() const {
    const MutexLock lock(mutex_);
    return static_cast<std::uint64_t>(now_.count());
}

DaemonTimerHandle ManualDaemonClock::after(asio::io_context& io, Duration delay, std::function<void()> fire) {
    auto handle = std::make_shared<DaemonTimer>();
    const MutexLock lock(mutex_);
    timers_.emplace(std::pair{now_ + std::max(delay, Duration(0)), sequence_++},
                    Pending{&io, std::move(fire), handle});
    return handle;
}

DaemonClock::Duration ManualDaemonClock::now() const {
    const MutexLock lock(mutex_);
    return now_;
}

std::optional<DaemonClock::Duration> ManualDaemonClock::nextDeadline() const {
    const MutexLock lock(mutex_);
    for (const auto& [key, pending] : timers_) {
        if (!pending.handle->cancelled()) {
            return key.first;
        }
    }
    return std::nullopt;
}

std::size_t ManualDaemonClock::pending() const {
    const MutexLock lock(mutex_);
    std::size_t count = 0;
    for (const auto& [key, pending] : timers_) {
        count += pending.handle->cancelled() ? 0 : 1;
    }
    return count;
}

void ManualDaemonClock::advance(Duration by, const std::function<void()>& settle) {
    Duration target;
    {
        const MutexLock lock(mutex_);
        target = now_ + by;
    }
    if (settle) {
        settle();
    }
    for (;;) {
        std::optional<Pending> due;
        {
            const MutexLock lock(mutex_);
            while (!timers_.empty() && timers_.begin()->second.handle->cancelled()) {
                timers_.erase(timers_.begin());
            }
            if (timers_.empty() || timers_.begin()->first.first > target) {
                now_ = target;
                break;
            }
            now_ = std::max(now_, timers_.begin()->first.first);
            due = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
        }
        asio::post(*due->io, [fire = std::move(due->fire), handle = due->handle] {
            if (!handle->cancelled()) {
                fire();
            }
        });
        if (settle) {
            settle();
        }
    }
    if (settle) {
        settle();
    }
}

}  // namespace marnow

namespace marnow {

bool ManualDaemonClock::waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& ready) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool ManualDaemonClock::waitForDeadline(Duration deadline, std::chrono::milliseconds limit) const {
    return waitUntil(limit, [&] {
        const MutexLock lock(mutex_);
        for (const auto& [key, pending] : timers_) {
            if (key.first == deadline && !pending.handle->cancelled()) {
                return true;
            }
        }
        return false;
    });
}

bool ManualDaemonClock::waitForTimers(std::size_t count, std::chrono::milliseconds limit) const {
    return waitUntil(limit, [&] {
        const MutexLock lock(mutex_);
        std::size_t live = 0;
        for (const auto& [key, pending] : timers_) {
            live += key.first > now_ && !pending.handle->cancelled() ? 1 : 0;
        }
        return live >= count;
    });
}

}  // namespace marnow
