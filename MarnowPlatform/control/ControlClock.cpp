#include "MarnowPlatform/control/ControlClock.hpp"

#include <time.h>

namespace marnow {

double SystemControlClock::now() const noexcept {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::shared_ptr<ControlClock> SystemControlClock::shared() {
    static const std::shared_ptr<ControlClock> clock = std::make_shared<SystemControlClock>();
    return clock;
}

double ManualControlClock::now() const noexcept {
    const std::lock_guard lock(mutex_);
    return now_;
}

void ManualControlClock::advance(double seconds) {
    const std::lock_guard lock(mutex_);
    now_ += seconds;
}

}  // namespace marnow
