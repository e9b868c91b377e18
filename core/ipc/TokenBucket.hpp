// TokenBucket: the rate limiter of the socket servers. The caller passes the
// time of every take in seconds of a monotonic clock, so the bucket reads no
// clock of its own and behaves the same under test as in service.
//
// A bucket starts full. Each take first adds the tokens earned since the
// previous take (elapsed seconds times the refill rate, never above the
// capacity; time that runs backwards earns nothing), then spends one token if
// a whole one is there. A refused take keeps what it refilled, so taking often
// loses nothing.
//
// A plain value without a lock: a bucket shared between threads is guarded by
// its owner.
#pragma once

#include <optional>

namespace marnow {

class TokenBucket {
  public:
    // A capacity below 1 (or not a number) becomes 1; a refill rate below 0
    // (or not a number) becomes 0. The bucket starts with `capacity` tokens and
    // no previous take.
    TokenBucket(double capacity, double refillPerSecond) noexcept;

    // Spends one token at time `now` (seconds) when one is there.
    bool take(double now) noexcept;

    double capacity() const noexcept { return capacity_; }
    double refillPerSecond() const noexcept { return refillPerSecond_; }
    double tokens() const noexcept { return tokens_; }
    std::optional<double> last() const noexcept { return last_; }

    // Take effect at the next take; not clamped.
    void setCapacity(double capacity) noexcept { capacity_ = capacity; }
    void setRefillPerSecond(double refillPerSecond) noexcept { refillPerSecond_ = refillPerSecond; }

    friend bool operator==(const TokenBucket&, const TokenBucket&) = default;

  private:
    double capacity_;
    double refillPerSecond_;
    double tokens_;
    std::optional<double> last_;
};

}  // namespace marnow
