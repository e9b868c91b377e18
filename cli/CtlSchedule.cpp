#include "cli/CtlSchedule.hpp"

#include "core/scheduling/ScheduleEditorModel.hpp"
#include "core/scheduling/ScheduleSummary.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "cli/CtlText.hpp"

namespace marnow {
namespace {

using ctltext::decimalInteger;
using ctltext::leadingGraphemes;

constexpr std::array<std::pair<std::string_view, std::int64_t>, 17> kWeekdayNames{{
    {"sun", 0},
    {"sunday", 0},
    {"mon", 1},
    {"monday", 1},
    {"tue", 2},
    {"tues", 2},
    {"tuesday", 2},
    {"wed", 3},
    {"wednesday", 3},
    {"thu", 4},
    {"thur", 4},
    {"thurs", 4},
    {"thursday", 4},
    {"fri", 5},
    {"friday", 5},
    {"sat", 6},
    {"saturday", 6},
}};

std::optional<std::int64_t> weekdayNumber(std::string_view name) {
    for (const auto& [text, number] : kWeekdayNames) {
        if (text == name) {
            return number;
        }
    }
    return std::nullopt;
}

std::string normalized(std::string_view text) {
    return ctltext::lowercased(ctltext::trimSpacesAndTabs(text));
}

[[noreturn]] void refuseCalendar(std::string_view quoted) {
    throw CtlUsageError("'" + leadingGraphemes(quoted, 40) +
                        "' is not a calendar spec. Use 'daily HH:MM', '<mon..sun> HH:MM', 'weekdays HH:MM', "
                        "'weekends HH:MM', 'hourly MM', 'monthly D HH:MM' or "
                        "'minute=5,hour=3,weekday=1,day=2,month=3'");
}

// An integer in [low, high], as written.
std::optional<std::int64_t> integerIn(std::string_view text, std::int64_t low, std::int64_t high) {
    const auto value = decimalInteger(text);
    if (!value || *value < low || *value > high) {
        return std::nullopt;
    }
    return value;
}

struct ClockTime {
    std::int64_t hour;
    std::int64_t minute;
};

std::optional<ClockTime> clockTime(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto hour = integerIn(text.substr(0, colon), 0, 23);
    const auto minute = integerIn(text.substr(colon + 1), 0, 59);
    if (!hour || !minute) {
        return std::nullopt;
    }
    return ClockTime{*hour, *minute};
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(separator, start);
        const auto piece =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return pieces;
}

CalendarEntry timed(std::optional<std::int64_t> weekday, std::optional<std::int64_t> day, ClockTime time) {
    return CalendarEntry(time.minute, time.hour, day, weekday, std::nullopt);
}

std::vector<CalendarEntry> keyValueSpec(const std::string& t) {
    CalendarEntry entry;
    bool seen[5] = {false, false, false, false, false};
    static constexpr std::array<std::string_view, 5> kKeys = {"minute", "hour", "day", "weekday", "month"};
    for (const std::string_view part : splitDroppingEmpty(t, ',')) {
        std::string_view rest = part;
        while (!rest.empty() && rest.front() == '=') {
            rest.remove_prefix(1);
        }
        std::vector<std::string> pieces;
        const auto equals = rest.find('=');
        if (equals == std::string_view::npos) {
            if (!rest.empty()) {
                pieces.emplace_back(rest);
            }
        } else {
            pieces.emplace_back(rest.substr(0, equals));
            if (equals + 1 < rest.size()) {
                pieces.emplace_back(rest.substr(equals + 1));
            }
        }
        if (pieces.size() != 2) {
            refuseCalendar(t);
        }
        const std::string key = ctltext::trimSpacesAndTabs(pieces[0]);
        const auto value = decimalInteger(ctltext::trimSpacesAndTabs(pieces[1]));
        if (!value) {
            refuseCalendar(t);
        }
        std::size_t index = kKeys.size();
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (kKeys[i] == key) {
                index = i;
            }
        }
        if (index == kKeys.size() || seen[index]) {
            refuseCalendar(t);
        }
        seen[index] = true;
        switch (index) {
            case 0:
                entry.minute = *value;
                break;
            case 1:
                entry.hour = *value;
                break;
            case 2:
                entry.day = *value;
                break;
            case 3:
                entry.weekday = *value;
                break;
            default:
                entry.month = *value;
                break;
        }
    }
    return {entry};
}

}  // namespace

std::int64_t CtlSchedule::duration(std::string_view text) {
    const std::string t = normalized(text);
    std::int64_t multiplier = 1;
    std::string_view number = t;
    if (!t.empty()) {
        switch (t.back()) {
            case 's':
                multiplier = 1;
                break;
            case 'm':
                multiplier = 60;
                break;
            case 'h':
                multiplier = 3'600;
                break;
            case 'd':
                multiplier = 86'400;
                break;
            case 'w':
                multiplier = 604'800;
                break;
            default:
                multiplier = 0;
                break;
        }
        if (multiplier != 0) {
            number.remove_suffix(1);
        } else {
            multiplier = 1;
        }
    }
    bool digitsOnly = !number.empty();
    for (const char ch : number) {
        digitsOnly = digitsOnly && ch >= '0' && ch <= '9';
    }
    const auto value = digitsOnly ? decimalInteger(number) : std::nullopt;
    if (!value || *value < 1 || *value > longestDurationSeconds / multiplier) {
        throw CtlUsageError("'" + leadingGraphemes(text, 30) +
                            "' is not a duration (use 90s, 15m, 2h, 1d or 1w; at most one year)");
    }
    return *value * multiplier;
}

std::int64_t CtlSchedule::interval(std::string_view text) {
    const std::int64_t seconds = duration(text);
    if (seconds < minimumIntervalSeconds) {
        throw CtlUsageError("--every " + leadingGraphemes(text, 30) + " is shorter than " +
                            std::to_string(minimumIntervalSeconds) +
                            " s; use --continuous for a job that should always run");
    }
    return seconds;
}

std::vector<CalendarEntry> CtlSchedule::calendar(std::string_view text) {
    const std::string t = normalized(text);
    if (t.find('=') != std::string::npos) {
        return keyValueSpec(t);
    }
    const auto words = splitDroppingEmpty(t, ' ');
    if (words.empty()) {
        refuseCalendar(text);
    }
    const std::string_view w = words[0];
    const std::size_t n = words.size();
    auto timeOf = [&](std::string_view word) {
        const auto time = clockTime(word);
        if (!time) {
            refuseCalendar(text);
        }
        return *time;
    };
    if (w == "daily" && n == 2) {
        return {timed(std::nullopt, std::nullopt, timeOf(words[1]))};
    }
    if (w == "hourly" && n == 2) {
        const auto minute = integerIn(words[1], 0, 59);
        if (!minute) {
            refuseCalendar(text);
        }
        return {CalendarEntry(*minute, std::nullopt, std::nullopt, std::nullopt, std::nullopt)};
    }
    if (w == "weekdays" && n == 2) {
        const ClockTime time = timeOf(words[1]);
        std::vector<CalendarEntry> entries;
        for (std::int64_t weekday = 1; weekday <= 5; ++weekday) {
            entries.push_back(timed(weekday, std::nullopt, time));
        }
        return entries;
    }
    if (w == "weekends" && n == 2) {
        const ClockTime time = timeOf(words[1]);
        return {timed(0, std::nullopt, time), timed(6, std::nullopt, time)};
    }
    if (w == "monthly" && n == 3) {
        const auto day = integerIn(words[1], 1, 31);
        if (!day) {
            refuseCalendar(text);
        }
        return {timed(std::nullopt, *day, timeOf(words[2]))};
    }
    if (n == 2 && w != "daily" && w != "hourly" && w != "weekdays" && w != "weekends" && w != "monthly") {
        const auto weekday = weekdayNumber(w);
        if (weekday) {
            return {timed(*weekday, std::nullopt, timeOf(words[1]))};
        }
    }
    refuseCalendar(text);
}

void CtlSchedule::apply(const ScheduleEdit& edit, JobDefinition& job) {
    std::visit(
        [&](const auto& change) {
            using T = std::decay_t<decltype(change)>;
            if constexpr (std::is_same_v<T, ScheduleEvery>) {
                job.triggers.interval = change.seconds;
                job.triggers.calendar.clear();
                job.triggers.keepAlive = KeepAlive::never();
            } else if constexpr (std::is_same_v<T, ScheduleCalendar>) {
                job.triggers.interval.reset();
                job.triggers.calendar = change.entries;
                job.triggers.keepAlive = KeepAlive::never();
            } else if constexpr (std::is_same_v<T, ScheduleContinuous>) {
                job.triggers.interval.reset();
                job.triggers.calendar.clear();
                job.triggers.keepAlive = KeepAlive::always();
            } else if constexpr (std::is_same_v<T, ScheduleOff>) {
                job.enabled = false;
            } else {
                job.enabled = true;
            }
        },
        edit);
}

std::string CtlSchedule::compactDuration(std::int64_t seconds) {
    return ScheduleSummary::compactDuration(seconds);
}

std::string CtlSchedule::describe(std::optional<std::int64_t> interval,
                                  std::optional<std::string> calendarText, std::string_view keepAlive,
                                  bool runsAtLoad, bool keepAliveConditions) {
    return ScheduleSummary::describe(interval, calendarText, keepAlive, runsAtLoad, keepAliveConditions);
}

std::string CtlSchedule::describeTriggers(const Triggers& triggers) {
    return describe(triggers.interval, describeCalendar(triggers.calendar), rawValue(triggers.keepAlive.mode),
                    triggers.runsAtLoad(), triggers.keepAlive.hasConditions());
}

std::optional<std::string> CtlSchedule::describeCalendar(const std::vector<CalendarEntry>& entries) {
    return ScheduleEditorModel::describeCalendar(entries);
}

}  // namespace marnow
