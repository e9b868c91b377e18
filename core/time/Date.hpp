// Date: a point in time as seconds since 1970-01-01 00:00 UTC, held as a
// double (sub-second precision, like the platform's date values). Intervals
// between dates are plain doubles of seconds.
//
// A Date says nothing about which clock it came from: wall-clock dates come
// from a clock passed in (a real one in programs, a virtual one in tests).
// Plain value; thread-safe.
#pragma once

#include <cmath>
#include <compare>
#include <cstdint>

namespace marnow {

class Date {
  public:
    constexpr Date() noexcept = default;
    constexpr explicit Date(double secondsSince1970) noexcept : seconds_(secondsSince1970) {}

    static constexpr Date fromSecondsSince1970(double seconds) noexcept { return Date(seconds); }
    constexpr double secondsSince1970() const noexcept { return seconds_; }
    // Whole seconds since 1970, rounded down.
    std::int64_t wholeSecondsSince1970() const noexcept {
        return static_cast<std::int64_t>(std::floor(seconds_));
    }

    constexpr Date adding(double seconds) const noexcept { return Date(seconds_ + seconds); }

    friend constexpr Date operator+(Date d, double seconds) noexcept { return Date(d.seconds_ + seconds); }
    friend constexpr Date operator-(Date d, double seconds) noexcept { return Date(d.seconds_ - seconds); }
    // The interval from b to a, in seconds.
    friend constexpr double operator-(Date a, Date b) noexcept { return a.seconds_ - b.seconds_; }
    friend constexpr bool operator==(Date a, Date b) noexcept { return a.seconds_ == b.seconds_; }
    friend constexpr std::partial_ordering operator<=>(Date a, Date b) noexcept {
        return a.seconds_ <=> b.seconds_;
    }

  private:
    double seconds_ = 0;
};

}  // namespace marnow
