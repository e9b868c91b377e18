/*
 * Chooses fixed or scientific notation by magnitude, has std::to_chars write the digits, then
 * patches integral results.
 */
#include "core/text/NumberFormat.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace marnow {

std::string formatDouble(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[64];
    const double magnitude = std::fabs(value);
    constexpr double kTwoTo53 = 9007199254740992.0;
    // Zero is also below 1e-4, so it is excluded explicitly and stays in fixed form.
    const bool exponential = magnitude > kTwoTo53 || (magnitude != 0.0 && magnitude < 1e-4);
    const auto format = exponential ? std::chars_format::scientific : std::chars_format::fixed;
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    if (ec != std::errc()) {
        // Cannot happen for a finite double with 64 bytes of room.
        std::snprintf(buffer, sizeof buffer, "%.17g", value);
        return buffer;
    }
    std::string text(buffer, end);
    // Fixed form writes 20.0 as "20", which becomes "20.0" here; "1e+16" must stay without the
    // suffix.
    if (!exponential && text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

}  // namespace marnow
