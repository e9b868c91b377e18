#include "core/scheduling/ScheduleEngine.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>

namespace marnow {

// Howard Hinnant's days-from-civil and civil-from-days (proleptic Gregorian).
CivilDate civilFromDays(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{m <= 2 ? y + 1 : y, m, d};
}

std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::int64_t weekdayOfDay(std::int64_t dayNumber) noexcept {
    const std::int64_t r = (dayNumber + 4) % 7;
    return r < 0 ? r + 7 : r;
}

namespace {

constexpr std::int64_t secondsPerDay = 86400;
constexpr int minutesPerDay = 1440;
// Beyond about 300,000 years either way there is nothing to schedule; the
// bound keeps every conversion to integers defined.
constexpr double farthestSeconds = 1e13;

using MinuteSet = std::bitset<minutesPerDay>;

bool inRange(const std::optional<std::int64_t>& v, std::int64_t lo, std::int64_t hi) {
    return !v || (*v >= lo && *v <= hi);
}

bool usable(const CalendarEntry& e) {
    return inRange(e.minute, 0, 59) && inRange(e.hour, 0, 23) && inRange(e.day, 1, 31) &&
           inRange(e.weekday, 0, 7) && inRange(e.month, 1, 12);
}

// One usable entry with its minutes of the day worked out once.
struct PreparedEntry {
    const CalendarEntry* entry;
    MinuteSet minutes;

    bool appliesTo(const CivilDate& date, std::int64_t weekday) const {
        const CalendarEntry& e = *entry;
        if (e.month && *e.month != date.month) {
            return false;
        }
        if (e.weekday) {
            return (e.day && *e.day == date.day) || (*e.weekday % 7) == weekday;
        }
        return !e.day || *e.day == date.day;
    }
};

std::vector<PreparedEntry> prepare(const std::vector<CalendarEntry>& entries) {
    std::vector<PreparedEntry> prepared;
    for (const CalendarEntry& e : entries) {
        if (!usable(e)) {
            continue;
        }
        PreparedEntry p{&e, {}};
        const std::int64_t h0 = e.hour ? *e.hour : 0;
        const std::int64_t h1 = e.hour ? *e.hour : 23;
        const std::int64_t m0 = e.minute ? *e.minute : 0;
        const std::int64_t m1 = e.minute ? *e.minute : 59;
        for (std::int64_t h = h0; h <= h1; ++h) {
            for (std::int64_t m = m0; m <= m1; ++m) {
                p.minutes.set(static_cast<std::size_t>(h * 60 + m));
            }
        }
        prepared.push_back(p);
    }
    return prepared;
}

// The instant of local wall-clock time `wall` (local seconds) on a day whose
// offsets are `before` (a day ahead of midnight) and `after` (two days past).
std::int64_t instantOf(std::int64_t wall, std::int64_t before, std::int64_t after, const TimeZone& zone) {
    if (before == after) {
        return wall - before;
    }
    const std::int64_t p = wall - before;
    const std::int64_t q = wall - after;
    const bool pFits = p + zone.offsetFromUTC(p) == wall;
    const bool qFits = q + zone.offsetFromUTC(q) == wall;
    if (pFits && qFits) {
        return std::min(p, q);
    }
    if (!pFits && qFits) {
        return q;
    }
    return p;
}

// The earlier of the interval candidate ((lastStart, or after) + interval)
// and the next calendar match: the due time nextFire starts from.
std::optional<Date> earliestCandidate(Date after, const Triggers& spec, std::optional<Date> lastStart,
                                      const TimeZone& zone) {
    std::optional<Date> best;
    if (spec.interval && *spec.interval > 0) {
        best = lastStart.value_or(after) + static_cast<double>(*spec.interval);
    }
    if (std::optional<Date> calendar = ScheduleEngine::nextCalendar(after, spec.calendar, zone)) {
        if (!best || *calendar < *best) {
            best = calendar;
        }
    }
    return best;
}

}  // namespace

namespace ScheduleEngine {

std::optional<Date> nextCalendar(Date after, const std::vector<CalendarEntry>& entries,
                                 const TimeZone& timeZone) {
    const std::vector<PreparedEntry> prepared = prepare(entries);
    if (prepared.empty()) {
        return std::nullopt;
    }
    const double a = after.secondsSince1970();
    if (!std::isfinite(a) || std::fabs(a) > farthestSeconds) {
        return std::nullopt;
    }
    const auto f = static_cast<std::int64_t>(std::floor(a));
    const std::int64_t local = f + timeZone.offsetFromUTC(f);
    const std::int64_t today =
        local >= 0 ? local / secondsPerDay : -((-local + secondsPerDay - 1) / secondsPerDay);

    for (std::int64_t d = today - 1; d <= today + horizonDays - 1; ++d) {
        const CivilDate date = civilFromDays(d);
        const std::int64_t weekday = weekdayOfDay(d);
        MinuteSet minutes;
        for (const PreparedEntry& p : prepared) {
            if (p.appliesTo(date, weekday)) {
                minutes |= p.minutes;
            }
        }
        if (minutes.none()) {
            continue;
        }
        const std::int64_t midnight = d * secondsPerDay;
        const std::int64_t before = timeZone.offsetFromUTC(midnight - secondsPerDay);
        const std::int64_t afterDay = timeZone.offsetFromUTC(midnight + 2 * secondsPerDay);
        std::optional<std::int64_t> best;
        for (int m = 0; m < minutesPerDay; ++m) {
            if (!minutes.test(static_cast<std::size_t>(m))) {
                continue;
            }
            const std::int64_t candidate = instantOf(midnight + 60 * m, before, afterDay, timeZone);
            if (static_cast<double>(candidate) > a && (!best || candidate < *best)) {
                best = candidate;
                if (before == afterDay) {
                    break;  // candidates rise with the wall clock on such a day
                }
            }
        }
        if (best) {
            return Date(static_cast<double>(*best));
        }
    }
    return std::nullopt;
}

std::optional<Date> nextFire(Date after, const Triggers& spec, std::optional<Date> lastStart,
                             const ScheduleClock& clock) {
    const std::optional<Date> candidate = earliestCandidate(after, spec, lastStart, clock.timeZone());
    if (!candidate) {
        return std::nullopt;
    }
    const Date now = clock.now();
    return *candidate <= now ? now : *candidate;
}

std::optional<Date> catchUpFire(Date lastEvaluated, const Triggers& spec, std::optional<Date> lastStart,
                                const Policy& policy, const ScheduleClock& clock) {
    if (policy.catchUp != CatchUp::coalesce) {
        return std::nullopt;
    }
    const Date now = clock.now();
    const Date windowStart = now - static_cast<double>(policy.catchUpMaxMinutes) * 60.0;
    if (spec.interval && *spec.interval > 0) {
        const Date due = lastStart.value_or(lastEvaluated) + static_cast<double>(*spec.interval);
        if (windowStart <= due && due <= now) {
            return now;
        }
    }
    const Date from = (windowStart - 1.0) >= lastEvaluated ? windowStart - 1.0 : lastEvaluated;
    if (std::optional<Date> missed = nextCalendar(from, spec.calendar, clock.timeZone());
        missed && *missed <= now) {
        return now;
    }
    return std::nullopt;
}

std::vector<Date> preview(std::int64_t count, const Triggers& spec, std::optional<Date> lastStart,
                          const ScheduleClock& clock) {
    std::vector<Date> times;
    if (count < 1) {
        return times;
    }
    const Date now = clock.now();
    const TimeZone zone = clock.timeZone();
    Date after = now;
    std::optional<Date> last = lastStart;
    while (static_cast<std::int64_t>(times.size()) < count) {
        std::optional<Date> next = earliestCandidate(after, spec, last, zone);
        if (!next) {
            break;
        }
        const Date time = *next <= now ? now : *next;
        times.push_back(time);
        after = time;
        last = time;
    }
    return times;
}

}  // namespace ScheduleEngine
}  // namespace marnow
