#include "core/store/ReviewSchedule.hpp"

#include <array>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/job/RawValue.hpp"

namespace marnow {
namespace {

std::string compactDuration(std::int64_t seconds) {
    std::int64_t rest = seconds < 1 ? 0 : seconds;
    std::string text;
    constexpr std::array<std::pair<std::int64_t, char>, 4> kUnits{
        {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}}};
    for (const auto& [unit, letter] : kUnits) {
        if (rest >= unit) {
            text += std::to_string(rest / unit);
            text += letter;
            rest %= unit;
        }
    }
    return text.empty() ? "0s" : text;
}

std::string twoDigits(std::int64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02lld", static_cast<long long>(value));
    return buffer;
}

std::string clockTime(std::int64_t hour, std::int64_t minute) {
    return twoDigits(hour) + ":" + twoDigits(minute);
}

std::optional<std::string> entryText(const CalendarEntry& e) {
    if (e.month || !e.minute) {
        return std::nullopt;
    }
    const std::int64_t minute = *e.minute;
    if (!e.hour) {
        if (e.day || e.weekday) {
            return std::nullopt;
        }
        return "hourly at :" + twoDigits(minute);
    }
    const std::string time = clockTime(*e.hour, minute);
    if (e.day && e.weekday) {
        return std::nullopt;
    }
    if (e.weekday) {
        constexpr std::array<const char*, 7> kNames{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
        const std::int64_t index = ((*e.weekday % 7) + 7) % 7;
        return std::string(kNames[static_cast<std::size_t>(index)]) + " " + time;
    }
    if (e.day) {
        return "monthly on day " + std::to_string(*e.day) + " at " + time;
    }
    return "daily " + time;
}

std::optional<std::string> calendarText(const std::vector<CalendarEntry>& calendar) {
    if (calendar.empty()) {
        return std::nullopt;
    }
    if (calendar.size() >= 2) {
        return std::to_string(calendar.size()) + " calendar entries";
    }
    if (auto text = entryText(calendar.front())) {
        return text;
    }
    return std::string("1 calendar entry");
}

}  // namespace

std::string reviewScheduleText(const Triggers& triggers) {
    std::vector<std::string> parts;
    const std::string_view mode = rawValue(triggers.keepAlive.mode);
    if (mode == "always") {
        parts.emplace_back("continuously");
    } else if (mode != "never") {
        parts.push_back("keep alive (" + std::string(mode) + ")");
    }
    if (triggers.interval) {
        parts.push_back("every " + compactDuration(*triggers.interval));
    }
    const auto calendar = calendarText(triggers.calendar);
    if (calendar) {
        parts.push_back(*calendar);
    }
    if (!calendar && parts.empty()) {
        parts.emplace_back(triggers.runsAtLoad() ? "at start only" : "manual");
    }
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) {
            text += ", ";
        }
        text += part;
    }
    return text;
}

}  // namespace marnow
