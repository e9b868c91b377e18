#include "core/scheduling/ScheduleSummary.hpp"

#include "core/job/RawValue.hpp"
#include "core/scheduling/ScheduleEditorModel.hpp"

namespace marnow::ScheduleSummary {

std::string describe(const Triggers& triggers) {
    return describe(triggers.interval, ScheduleEditorModel::describeCalendar(triggers.calendar),
                    rawValue(triggers.keepAlive.mode), triggers.runsAtLoad(),
                    triggers.keepAlive.hasConditions());
}

std::string describe(std::optional<std::int64_t> interval, const std::optional<std::string>& calendarText,
                     std::string_view keepAlive, bool runsAtLoad, bool keepAliveConditions) {
    std::vector<std::string> parts;
    if (keepAlive == "always") {
        parts.emplace_back("continuously");
    } else if (keepAlive != "never") {
        parts.push_back("keep alive (" + std::string(keepAlive) + ")");
    }
    if (interval) {
        parts.push_back("every " + compactDuration(*interval));
    }
    if (calendarText) {
        parts.push_back(*calendarText);
    }
    if (parts.empty()) {
        if (keepAliveConditions) {
            return runsAtLoad ? "at start, and while its keep-alive conditions hold"
                              : "while its keep-alive conditions hold";
        }
        return runsAtLoad ? "at start only" : "manual";
    }
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty())
            text += ", ";
        text += part;
    }
    return text;
}

std::string compactDuration(std::int64_t seconds) {
    std::int64_t rest = seconds < 1 ? 0 : seconds;
    std::string text;
    for (const auto& [unit, letter] :
         {std::pair<std::int64_t, char>{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}}) {
        if (rest >= unit) {
            text += std::to_string(rest / unit) + letter;
            rest %= unit;
        }
    }
    return text.empty() ? "0s" : text;
}

std::string program(const std::vector<std::string>& argv) {
    if (argv.empty())
        return "-";
    if (argv.size() == 1)
        return argv.front();
    const std::size_t args = argv.size() - 1;
    return argv.front() + " (" + std::to_string(args) + " arg" + (args == 1 ? "" : "s") + ")";
}

}  // namespace marnow::ScheduleSummary
