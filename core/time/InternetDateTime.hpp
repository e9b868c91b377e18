// The internet date-time form of RFC 3339, to the second:
//
//   2025-03-01T09:30:00Z   2025-03-01T10:30:00+01:00   2025-03-01t09:30:00z
//
// parseInternetDateTime reads exactly that: full date, "T" (or "t"), time to
// the second, and "Z" (or "z") or a numeric offset +hh:mm / -hh:mm. Anything
// else is refused: fractional seconds, a missing offset, a space for the
// "T", out-of-range fields (month 13, 30 February, hour 24, second 60,
// offset hour 24), and any character before or after.
//
// Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "core/time/Date.hpp"

namespace marnow {

std::optional<Date> parseInternetDateTime(std::string_view text) noexcept;

}  // namespace marnow
