// ClosedRange: the bounds lowerBound...upperBound, both included.
// A constexpr value; thread-safe.
#pragma once

namespace marnow {

template <typename T>
struct ClosedRange {
    T lowerBound;
    T upperBound;

    // False for a value that compares with neither bound (a NaN).
    constexpr bool contains(T value) const noexcept { return lowerBound <= value && value <= upperBound; }

    friend constexpr bool operator==(const ClosedRange&, const ClosedRange&) = default;
};

}  // namespace marnow
