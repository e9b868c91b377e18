/*
 * Reads each field at its fixed position, checks separators and ranges, and converts the local
 * time to UTC seconds. Both helpers check bounds themselves, so a short text fails like a bad
 * field and is not read past its end.
 */
#include "core/time/InternetDateTime.hpp"

#include <date/date.h>

#include <chrono>
#include <cstdint>

namespace marnow {
namespace {

// `count` decimal digits at `at`, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) noexcept {
    if (at + count > text.size()) {
        return -1;
    }
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        // Signs and spaces are refused too, so a parsed value is never negative and -1 can only
        // mean failure.
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Passing the same character twice asks for an exact match.
bool charAt(std::string_view text, std::size_t at, char lower, char upper) noexcept {
    return at < text.size() && (text[at] == lower || text[at] == upper);
}

}  // namespace

std::optional<Date> parseInternetDateTime(std::string_view text) noexcept {
    // yyyy-mm-ddThh:mm:ss then the offset.
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
        !charAt(text, 4, '-', '-') || !charAt(text, 7, '-', '-') || !charAt(text, 10, 't', 'T') ||
        !charAt(text, 13, ':', ':') || !charAt(text, 16, ':', ':')) {
        return std::nullopt;
    }
    if (hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                                   date::day(static_cast<unsigned>(day))};
    // Catches days the month lacks, such as 29 February in 2025, and month or day 00.
    if (!ymd.ok()) {
        return std::nullopt;
    }
    std::int64_t offsetSeconds = 0;
    // The exact sizes, 20 here and 25 for a numeric offset, refuse trailing characters.
    if (charAt(text, 19, 'z', 'Z') && text.size() == 20) {
        offsetSeconds = 0;
    } else if ((charAt(text, 19, '+', '+') || charAt(text, 19, '-', '-')) && text.size() == 25 &&
               charAt(text, 22, ':', ':')) {
        const int offsetHours = digits(text, 20, 2);
        const int offsetMinutes = digits(text, 23, 2);
        if (offsetHours < 0 || offsetMinutes < 0 || offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (text[19] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
    // Days are negative before 1970 while the time of day still counts forward:
    // 1969-12-31T23:59:59Z gives -86400 + 86399 = -1.
    const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
    // An offset east of UTC is positive and is subtracted: 10:30:00+01:00 is 37800 - 3600 = 34200
    // seconds into the day, 09:30:00Z.
    return Date(static_cast<double>(local - offsetSeconds));
}

}  // namespace marnow
