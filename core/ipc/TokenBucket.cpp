/*
 * Keeps a fractional token count that take() tops up from the elapsed time and then spends.
 */
#include "core/ipc/TokenBucket.hpp"

#include <cmath>

namespace marnow {

TokenBucket::TokenBucket(double capacity, double refillPerSecond) noexcept
    : capacity_(std::isnan(capacity) || capacity < 1 ? 1 : capacity),
      refillPerSecond_(std::isnan(refillPerSecond) || refillPerSecond < 0 ? 0 : refillPerSecond),
      tokens_(capacity_) {}

bool TokenBucket::take(double now) noexcept {
    if (last_) {
        double elapsed = now - *last_;
        if (std::isnan(elapsed) || elapsed < 0) {
            elapsed = 0;
        }
        // With capacity 5, 2 tokens, 3 seconds at rate 0.5 give 3.5; the take leaves 2.5.
        const double refilled = tokens_ + elapsed * refillPerSecond_;
        tokens_ = std::isnan(refilled) ? capacity_ : std::fmin(refilled, capacity_);
    }
    // Set on refused takes too, or the same seconds would be earned twice.
    last_ = now;
    if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
    }
    return false;
}

}  // namespace marnow
