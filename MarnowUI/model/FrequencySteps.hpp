// FrequencySteps: the ladder of run intervals behind a job row's frequency
// slider, from one minute to one week, and the arithmetic around it.
//
//   index    0   1   2   3    4    5    6   7   8   9    10   11  12  13
//   every    1m  2m  5m  10m  15m  30m  1h  2h  3h  6h  12h  1d  2d  1w
//
// labelForSeconds(s) is "every " + the duration: whole weeks as "<n>w",
// anything else in the compact form of the schedule summaries (90 → "every
// 1m30s", 0 or less → "every 0s"). nearestIndex compares on a logarithmic
// scale, so the boundary between two steps is their geometric mean (84.9 s
// between 60 and 120) and an exact tie keeps the lower step.
// approximatePeriod places a calendar schedule on the same ladder: the
// longest period of its entries (a week with a day or weekday, an hour
// without an hour, else a day) divided by the number of entries, at least
// 60 seconds, and a day for no entries.
//
// Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/job/CalendarEntry.hpp"

namespace marnow::ui {

struct FrequencySteps {
    FrequencySteps() = delete;

    static constexpr std::array<std::int64_t, 14> seconds = {
        60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800,
    };
    static constexpr int lastIndex = 13;

    static std::string labelForSeconds(std::int64_t seconds);
    // The label of a step; an index below 0 counts as 0, above 13 as 13.
    static std::string labelForIndex(int index);
    static int nearestIndex(std::int64_t seconds);
    static std::int64_t approximatePeriod(const std::vector<CalendarEntry>& entries);
};

}  // namespace marnow::ui
