#include "MarnowUI/model/DateText.hpp"

#include <date/date.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace marnow::ui {
namespace {

struct Fields {
    long long year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    unsigned weekday = 4;  // 0 = Sunday
    long long hour = 0;
    long long minute = 0;
    long long second = 0;
};

// Dates beyond these are clamped: far outside any run record, and inside
// what the civil algorithms handle without overflow.
constexpr double kLimitSeconds = 1.0e13;

Fields localFields(Date date, const TimeZone& zone) {
    double seconds = date.secondsSince1970();
    if (!std::isfinite(seconds)) {
        seconds = 0;
    }
    seconds = std::clamp(seconds, -kLimitSeconds, kLimitSeconds);
    const auto whole = static_cast<std::int64_t>(std::floor(seconds));
    const std::int64_t local = whole + zone.offsetFromUTC(whole);
    const date::sys_seconds instant{std::chrono::seconds(local)};
    const auto day = date::floor<date::days>(instant);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<std::chrono::seconds> time{instant - day};
    Fields fields;
    fields.year = static_cast<int>(ymd.year());
    fields.month = static_cast<unsigned>(ymd.month());
    fields.day = static_cast<unsigned>(ymd.day());
    fields.weekday = date::weekday{day}.c_encoding();
    fields.hour = time.hours().count();
    fields.minute = time.minutes().count();
    fields.second = time.seconds().count();
    return fields;
}

std::string dayText(const Fields& f) {
    std::array<char, 40> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%04lld-%02u-%02u", f.year, f.month, f.day);
    return buffer.data();
}

}  // namespace

std::string DateText::timestamp(Date date, const TimeZone& zone) {
    const Fields f = localFields(date, zone);
    std::array<char, 16> time{};
    std::snprintf(time.data(), time.size(), " %02lld:%02lld:%02lld", f.hour, f.minute, f.second);
    return dayText(f) + time.data();
}

std::string DateText::dayAndMinute(Date date, const TimeZone& zone) {
    static constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const Fields f = localFields(date, zone);
    std::array<char, 16> time{};
    std::snprintf(time.data(), time.size(), " %02lld:%02lld", f.hour, f.minute);
    return std::string(kWeekdays[f.weekday % 7]) + " " + dayText(f) + time.data();
}

}  // namespace marnow::ui
