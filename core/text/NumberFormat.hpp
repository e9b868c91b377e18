// The one formatter for doubles shown in texts and written in JSON.
//
// formatDouble gives the shortest decimal text that reads back to the same
// double, in the style users of the system see everywhere:
//   20.0, 4.5, 0.1, 0.0001, 1e-05, 1e+16, 9.007199254740993e+15, inf, -inf, nan
// Integral values keep a ".0"; exponent form is used when the magnitude is
// above 2^53 or the value is below 0.0001 (non-zero), with a sign and at least
// two exponent digits. Negative zero is "-0.0".
//
// Pure and thread-safe.
#pragma once

#include <string>

namespace marnow {

std::string formatDouble(double value);

}  // namespace marnow
