#include "MarnowUI/model/FrequencySteps.hpp"

#include <algorithm>
#include <cmath>

#include "core/scheduling/ScheduleSummary.hpp"

namespace marnow::ui {

namespace {
constexpr std::int64_t kWeek = 604800;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHour = 3600;
}  // namespace

std::string FrequencySteps::labelForSeconds(std::int64_t value) {
    if (value >= 1 && value % kWeek == 0) {
        return "every " + std::to_string(value / kWeek) + "w";
    }
    return "every " + ScheduleSummary::compactDuration(value);
}

std::string FrequencySteps::labelForIndex(int index) {
    return labelForSeconds(seconds[static_cast<std::size_t>(std::clamp(index, 0, lastIndex))]);
}

int FrequencySteps::nearestIndex(std::int64_t value) {
    const double target = value < 2 ? 0.0 : std::log(static_cast<double>(value));
    int best = 0;
    double bestDistance = std::abs(std::log(static_cast<double>(seconds[0])) - target);
    for (int i = 0; i <= lastIndex; ++i) {
        const double distance =
            std::abs(std::log(static_cast<double>(seconds[static_cast<std::size_t>(i)])) - target);
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

std::int64_t FrequencySteps::approximatePeriod(const std::vector<CalendarEntry>& entries) {
    if (entries.empty()) {
        return kDay;
    }
    std::int64_t longest = 0;
    for (const CalendarEntry& entry : entries) {
        std::int64_t period = kDay;
        if (entry.day || entry.weekday) {
            period = kWeek;
        } else if (!entry.hour) {
            period = kHour;
        }
        longest = std::max(longest, period);
    }
    return std::max<std::int64_t>(longest / static_cast<std::int64_t>(entries.size()), 60);
}

}  // namespace marnow::ui
