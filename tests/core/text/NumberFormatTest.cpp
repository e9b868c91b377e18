/*
 * Pins the text formatDouble gives for a double: the digits must read back to the same value, and
 * whole numbers in plain notation end in ".0". One test fixes the exact spelling of chosen values,
 * the other checks the way back through strtod over a wide range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/text/NumberFormat.hpp"

namespace marnow {
namespace {

TEST(FormatDouble, MatchesTheSystemStyle) {
    struct Case {
        double value;
        const char* text;
    };
    // Plain notation runs from 0.0001 up to 2 to the 53rd, 9007199254740992; the next double,
    // ending in 994, already takes an exponent.
    const Case cases[] = {
        {20.0, "20.0"},
        {4.5, "4.5"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-3.25, "-3.25"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "1e+16"},
        {9007199254740994.0, "9.007199254740994e+15"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
        {2.5, "2.5"},
        {86400.0, "86400.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDouble(c.value), c.text) << c.text;
    }
}

TEST(FormatDouble, ReadsBackExactly) {
    double x = 1.0;
    for (int i = 0; i < 2000; ++i) {
        // The one-ulp nudge fills the low digits; 2000 steps reach about 1e273.
        x = std::nextafter(x * 1.37, 1e300);
        if (!std::isfinite(x)) {
            break;
        }
        const std::string text = formatDouble(x);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
        const std::string tiny = formatDouble(1.0 / x);
        EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), 1.0 / x) << tiny;
    }
}

}  // namespace
}  // namespace marnow
