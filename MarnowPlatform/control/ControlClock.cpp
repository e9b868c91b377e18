#include "MarnowPlatform/control/ControlClock.hpp"

#include <time.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <vector>

namespace marnow {

double SystemControlClock::now() const noexcept {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

ControlTimerHandle SystemControlClock::at(asio::io_context& io, double deadline, std::function<void()> fire) {
    auto handle = std::make_shared<ControlTimer>();
    // steady_clock is CLOCK_MONOTONIC with libstdc++.
    const double left = deadline - now();
    auto timer = std::make_shared<asio::steady_timer>(io);
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(left > 0 ? left : 0)));
    timer->async_wait([timer, fire = std::move(fire), handle](const std::error_code&) {
        if (!handle->cancelled()) {
            fire();
        }
    });
    std::weak_ptr<asio::steady_timer> weak = timer;
    handle->setOnCancel([weak] {
        if (auto waiting = weak.lock()) {
            waiting->cancel();
        }
    });
    return handle;
}

std::shared_ptr<ControlClock> SystemControlClock::shared() {
    static const std::shared_ptr<ControlClock> clock = std::make_shared<SystemControlClock>();
    return clock;
}

double ManualControlClock::now() const noexcept {
    const MutexLock lock(mutex_);
    return now_;
}

ControlTimerHandle ManualControlClock::at(asio::io_context& io, double deadline, std::function<void()> fire) {
    auto handle = std::make_shared<ControlTimer>();
    bool due = false;
    {
        const MutexLock lock(mutex_);
        due = deadline <= now_;
        if (!due) {
            timers_.emplace(deadline, Pending{&io, std::move(fire), std::weak_ptr<ControlTimer>(handle)});
        }
    }
    if (due) {
        asio::post(io, [fire = std::move(fire), handle] {
            if (!handle->cancelled()) {
                fire();
            }
        });
    }
    return handle;
}

void ManualControlClock::advance(double seconds) {
    std::vector<Pending> due;
    {
        const MutexLock lock(mutex_);
        now_ += seconds;
        while (!timers_.empty() && timers_.begin()->first <= now_) {
            due.push_back(std::move(timers_.begin()->second));
            timers_.erase(timers_.begin());
        }
    }
    for (auto& pending : due) {
        // A timer whose handle is gone was dropped with its waiter, perhaps
        // with its io_context.
        auto handle = pending.handle.lock();
        if (!handle || handle->cancelled()) {
            continue;
        }
        asio::post(*pending.io, [fire = std::move(pending.fire), handle] {
            if (!handle->cancelled()) {
                fire();
            }
        });
    }
}

}  // namespace marnow
