/*
 * Turns a POSIX TZ string into fixed offsets and two yearly transitions, then tells which offset
 * applies at a given UTC instant. parse() drives a Reader left to right over the text and gives up
 * at the first step that fails, so a rule comes back whole or not at all. Offsets are stored as
 * seconds east of UTC, the opposite sign to the text. Lookups keep no cache: offsetFromUTC() has
 * instantIn() place the transitions of neighbouring years on the UTC line and takes the state set
 * by the latest one passed.
 */
#include "core/scheduling/PosixTimeZoneRule.hpp"

#include "core/scheduling/ScheduleEngine.hpp"

namespace marnow {
namespace {

// A cursor that only moves forward. A failed step may leave it partway through a token, so the
// caller must abandon the parse, not try another form. It holds a view, so the text must outlive
// it.
class Reader {
  public:
    explicit Reader(std::string_view text) : s_(text) {}

    bool atEnd() const { return i_ == s_.size(); }
    // The '\0' given at the end matches none of the characters tested here, so loops and take()
    // stop there without a bounds check of their own.
    char peek() const { return atEnd() ? '\0' : s_[i_]; }
    bool take(char c) {
        if (peek() != c)
            return false;
        ++i_;
        return true;
    }

    // A zone abbreviation: three or more letters, or <...> of letters,
    // digits, '+' and '-' (three or more).
    bool name() {
        std::size_t count = 0;
        if (take('<')) {
            while (!atEnd() && peek() != '>') {
                const char c = peek();
                if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-')
                    return false;
                ++i_;
                ++count;
            }
            return take('>') && count >= 3;
        }
        // Digits and signs end an unbracketed name: in "EST5EDT" the first name stops at 5, where
        // the offset begins.
        while (isAlpha(peek())) {
            ++i_;
            ++count;
        }
        return count >= 3;
    }

    // [+-]h[h...][:mm[:ss]] in seconds, hours at most maxHours.
    std::optional<std::int64_t> time(std::int64_t maxHours) {
        // The sign is applied to the finished total, not to the hours, so "-0:30" gives -1800
        // although its hour is zero.
        std::int64_t sign = 1;
        if (take('-')) {
            sign = -1;
        } else {
            take('+');
        }
        const std::optional<std::int64_t> hours = number(3);
        if (!hours || *hours > maxHours)
            return std::nullopt;
        std::int64_t total = *hours * 3600;
        if (take(':')) {
            const std::optional<std::int64_t> minutes = number(2);
            if (!minutes || *minutes > 59)
                return std::nullopt;
            total += *minutes * 60;
            if (take(':')) {
                const std::optional<std::int64_t> seconds = number(2);
                if (!seconds || *seconds > 59)
                    return std::nullopt;
                total += *seconds;
            }
        }
        return sign * total;
    }

    std::optional<std::int64_t> number(std::size_t maxDigits) {
        std::size_t digits = 0;
        std::int64_t value = 0;
        while (isDigit(peek()) && digits < maxDigits) {
            value = value * 10 + (peek() - '0');
            ++i_;
            ++digits;
        }
        // A digit still waiting after maxDigits fails the whole number: with a limit of 3, "1234"
        // is refused, not read as 123 with 4 left over.
        if (digits == 0 || isDigit(peek()))
            return std::nullopt;
        return value;
    }

    std::optional<PosixTimeZoneRule::Transition> transition() {
        using T = PosixTimeZoneRule::Transition;
        T t;
        if (take('J')) {
            const auto n = number(3);
            if (!n || *n < 1 || *n > 365)
                return std::nullopt;
            t.kind = T::Kind::julianNoLeap;
            t.day = *n;
        } else if (take('M')) {
            const auto m = number(2);
            if (!m || *m < 1 || *m > 12 || !take('.'))
                return std::nullopt;
            const auto w = number(1);
            if (!w || *w < 1 || *w > 5 || !take('.'))
                return std::nullopt;
            const auto d = number(1);
            if (!d || *d > 6)
                return std::nullopt;
            t.kind = T::Kind::monthWeekDay;
            t.month = *m;
            t.week = *w;
            t.day = *d;
        } else {
            const auto n = number(3);
            if (!n || *n > 365)
                return std::nullopt;
            t.kind = T::Kind::zeroBased;
            t.day = *n;
        }
        // Without a '/', seconds keeps its default of 7200. The time may be negative: "/-1" gives
        // -3600, which is 23:00 on the day before the named date.
        if (take('/')) {
            const auto seconds = time(167);
            if (!seconds)
                return std::nullopt;
            t.seconds = *seconds;
        }
        return t;
    }

  private:
    static bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    std::string_view s_;
    std::size_t i_ = 0;
};

bool isLeap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Needs m in 1...12, since it indexes the table; transition() refuses other months.
std::int64_t daysInMonth(std::int64_t y, std::int64_t m) {
    static constexpr std::int64_t lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : lengths[m - 1];
}

// Floor division for the year of a local time.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    // Plain division truncates towards zero, which would put the last second of 1969 (a = -1, b =
    // 86400) on day 0; this gives -1. b must be positive.
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

}  // namespace

std::optional<PosixTimeZoneRule> PosixTimeZoneRule::parse(std::string_view text) {
    Reader r(text);
    PosixTimeZoneRule rule;
    rule.text_ = std::string(text);
    if (!r.name())
        return std::nullopt;
    const auto standard = r.time(24);
    if (!standard)
        return std::nullopt;
    // The text counts west as positive: "EST5" reads as 18000 and is stored as -18000.
    rule.standardOffset_ = -*standard;
    if (r.atEnd())
        return rule;
    if (!r.name())
        return std::nullopt;
    rule.daylightOffset_ = rule.standardOffset_ + 3600;
    // A comma straight after the daylight name means no offset was written, so the one-hour
    // default stands: "CET-1CEST" gives 3600 and 7200.
    if (!r.atEnd() && r.peek() != ',') {
        const auto daylight = r.time(24);
        if (!daylight)
            return std::nullopt;
        rule.daylightOffset_ = -*daylight;
    }
    if (r.atEnd()) {
        // The United States rule, as the C library assumes.
        rule.start_ = Transition{Transition::Kind::monthWeekDay, 0, 2, 3, 7200};
        rule.end_ = Transition{Transition::Kind::monthWeekDay, 0, 1, 11, 7200};
        return rule;
    }
    if (!r.take(','))
        return std::nullopt;
    const auto start = r.transition();
    if (!start || !r.take(','))
        return std::nullopt;
    const auto end = r.transition();
    if (!end || !r.atEnd())
        return std::nullopt;
    rule.start_ = *start;
    rule.end_ = *end;
    return rule;
}

std::int64_t PosixTimeZoneRule::instantIn(std::int64_t year, const Transition& t,
                                          std::int64_t offsetBefore) const {
    std::int64_t day = 0;
    switch (t.kind) {
        case Transition::Kind::julianNoLeap:
            // Day 60 is 1 March in every year. In a leap year 29 February pushes it and all later
            // days back by one, hence the extra 1.
            day = daysFromCivil(year, 1, 1) + t.day - 1 + (isLeap(year) && t.day >= 60 ? 1 : 0);
            break;
        case Transition::Kind::zeroBased:
            day = daysFromCivil(year, 1, 1) + t.day;
            break;
        case Transition::Kind::monthWeekDay: {
            const std::int64_t first = daysFromCivil(year, t.month, 1);
            // First the first wanted weekday of the month, then whole weeks on top. For M3.2.0 in
            // 2024, 1 March is a Friday (5), so 1 + 2 + 7 gives 10 March. For M10.5.0 in 2024 the
            // sum is 34, past the 31 days of October, and the loop steps back to 27, the last
            // Sunday.
            std::int64_t dom = 1 + (t.day - weekdayOfDay(first) + 7) % 7 + (t.week - 1) * 7;
            while (dom > daysInMonth(year, t.month))
                dom -= 7;
            day = first + dom - 1;
            break;
        }
    }
    return day * 86400 + t.seconds - offsetBefore;
}

std::int64_t PosixTimeZoneRule::offsetFromUTC(std::int64_t at) const {
    if (!daylightOffset_)
        return standardOffset_;
    const std::int64_t year = civilFromDays(floorDiv(at + standardOffset_, 86400)).year;
    // Look at this year's changes and the neighbours', so a change near New
    // Year on either side is seen.
    for (std::int64_t y = year + 1; y >= year - 1; --y) {
        // Each change is written in the local time it ends: 02:00 in New York is 07:00 UTC at the
        // start (offset -18000) but 06:00 UTC at the end (offset -14400).
        const std::int64_t start = instantIn(y, start_, standardOffset_);
        const std::int64_t end = instantIn(y, end_, *daylightOffset_);
        if (start < end) {
            if (at >= end)
                return standardOffset_;
            if (at >= start)
                return *daylightOffset_;
        } else {
            if (at >= start)
                return *daylightOffset_;
            if (at >= end)
                return standardOffset_;
        }
    }
    // Before the previous year's first change: the state that ends it.
    const std::int64_t start = instantIn(year - 1, start_, standardOffset_);
    const std::int64_t end = instantIn(year - 1, end_, *daylightOffset_);
    return start < end ? standardOffset_ : *daylightOffset_;
}

}  // namespace marnow
