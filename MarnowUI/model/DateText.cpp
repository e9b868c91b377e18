#include "MarnowUI/model/DateText.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "core/scheduling/ScheduleEngine.hpp"

namespace marnow::ui {
namespace {

struct Fields {
    std::int64_t year = 1970;
    std::int64_t month = 1;
    std::int64_t day = 1;
    std::int64_t weekday = 4;  // 0 = Sunday
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;
};

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The whole seconds of `date` when they lie within the limits; a date that is
// not a number counts as the epoch.
std::optional<std::int64_t> wholeSeconds(Date date) {
    const double seconds = date.secondsSince1970();
    if (std::isnan(seconds)) {
        return 0;
    }
    if (!(std::abs(seconds) <= DateText::limitSeconds)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::floor(seconds));
}

// The fields of a local time, through the 64-bit civil algorithms (years of
// any size within the limits).
Fields localFields(std::int64_t whole, const TimeZone& zone) {
    const std::int64_t local = whole + zone.offsetFromUTC(whole);
    const std::int64_t days = floorDiv(local, 86400);
    const std::int64_t inDay = local - days * 86400;
    const CivilDate civil = civilFromDays(days);
    Fields fields;
    fields.year = civil.year;
    fields.month = civil.month;
    fields.day = civil.day;
    fields.weekday = weekdayOfDay(days);
    fields.hour = inDay / 3600;
    fields.minute = inDay / 60 % 60;
    fields.second = inDay % 60;
    return fields;
}

std::string dayText(const Fields& f) {
    std::array<char, 48> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%04lld-%02lld-%02lld", static_cast<long long>(f.year),
                  static_cast<long long>(f.month), static_cast<long long>(f.day));
    return buffer.data();
}

std::string beyond(Date date) {
    return date.secondsSince1970() > 0 ? std::string(DateText::farFuture) : std::string(DateText::farPast);
}

}  // namespace

std::string DateText::timestamp(Date date, const TimeZone& zone) {
    const std::optional<std::int64_t> whole = wholeSeconds(date);
    if (!whole) {
        return beyond(date);
    }
    const Fields f = localFields(*whole, zone);
    std::array<char, 16> time{};
    std::snprintf(time.data(), time.size(), " %02lld:%02lld:%02lld", static_cast<long long>(f.hour),
                  static_cast<long long>(f.minute), static_cast<long long>(f.second));
    return dayText(f) + time.data();
}

std::string DateText::dayAndMinute(Date date, const TimeZone& zone) {
    static constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const std::optional<std::int64_t> whole = wholeSeconds(date);
    if (!whole) {
        return beyond(date);
    }
    const Fields f = localFields(*whole, zone);
    std::array<char, 16> time{};
    std::snprintf(time.data(), time.size(), " %02lld:%02lld", static_cast<long long>(f.hour),
                  static_cast<long long>(f.minute));
    return std::string(kWeekdays[static_cast<std::size_t>(f.weekday % 7)]) + " " + dayText(f) + time.data();
}

std::string DateText::dayAndSecond(Date date, const TimeZone& zone) {
    const std::optional<std::int64_t> whole = wholeSeconds(date);
    if (!whole) {
        return beyond(date);
    }
    const Fields f = localFields(*whole, zone);
    std::array<char, 8> seconds{};
    std::snprintf(seconds.data(), seconds.size(), ":%02lld", static_cast<long long>(f.second));
    return dayAndMinute(date, zone) + seconds.data();
}

}  // namespace marnow::ui
