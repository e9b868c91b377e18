// Reading a JSON number as a whole 64-bit count (times, counters) in the
// approval files and messages. Pure and thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "core/json/JSONValue.hpp"

namespace marnow {

// The value of an integer, or of a double that is a whole number within the
// 64-bit signed range (1e3 is 1000); nothing for a fraction, a value out of
// range, or anything that is not a number (a boolean is not).
inline std::optional<std::int64_t> wholeNumber(const JSONValue& value) noexcept {
    if (const std::int64_t* integer = value.ifInt()) {
        return *integer;
    }
    if (const double* real = value.ifDouble()) {
        constexpr double kTwoTo63 = 9223372036854775808.0;
        if (std::isfinite(*real) && std::trunc(*real) == *real && *real >= -kTwoTo63 && *real < kTwoTo63) {
            return static_cast<std::int64_t>(*real);
        }
    }
    return std::nullopt;
}

}  // namespace marnow
