// CalendarEntry: one calendar trigger of a job. Each of the five fields is
// optional; an absent field matches every value. The ranges (minute 0...59,
// hour 0...23, day 1...31, weekday 0...7 with 0 and 7 Sunday, month 1...12)
// are judged by validation, not here; matching is the schedule engine's.
//
// JSON form: an object with the integer members `minute`, `hour`, `day`,
// `weekday` and `month`, each written when present; other members are kept
// in `extras` and written back.
//
// A plain value; safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "core/json/JSONValue.hpp"

namespace marnow {

struct CalendarEntry {
    std::optional<std::int64_t> minute;
    std::optional<std::int64_t> hour;
    std::optional<std::int64_t> day;
    std::optional<std::int64_t> weekday;
    std::optional<std::int64_t> month;
    // Members of the entry's object that the model does not know.
    JSONValue::Object extras;

    // Every field absent: matches every minute.
    CalendarEntry() = default;
    CalendarEntry(std::optional<std::int64_t> minuteIn, std::optional<std::int64_t> hourIn,
                  std::optional<std::int64_t> dayIn, std::optional<std::int64_t> weekdayIn,
                  std::optional<std::int64_t> monthIn)
        : minute(minuteIn), hour(hourIn), day(dayIn), weekday(weekdayIn), month(monthIn) {}

    JSONValue toJSON() const;
    // Throws JobDecodingError.
    static CalendarEntry fromJSON(const JSONValue& value);

    friend bool operator==(const CalendarEntry&, const CalendarEntry&) = default;
};

}  // namespace marnow
