#include "MarnowUI/model/JobRowState.hpp"

#include "MarnowUI/model/DisplayText.hpp"
#include "MarnowUI/model/FrequencySteps.hpp"
#include "core/scheduling/ScheduleEditorModel.hpp"
#include "core/scheduling/ScheduleSummary.hpp"

namespace marnow::ui {

ScheduleMode ScheduleMode::of(const Triggers& triggers) {
    const KeepAlive& keepAlive = triggers.keepAlive;
    if (keepAlive.mode == KeepAliveMode::always && !keepAlive.hasConditions()) {
        return continuous();
    }
    if (triggers.interval) {
        return interval(*triggers.interval);
    }
    if (!triggers.calendar.empty()) {
        const std::optional<std::string> described = ScheduleEditorModel::describeCalendar(triggers.calendar);
        return calendar(DisplayText::plain(described ? *described : "calendar", 40),
                        FrequencySteps::approximatePeriod(triggers.calendar));
    }
    if (!keepAlive.isActive()) {
        return manual();
    }
    if (keepAlive.mode == KeepAliveMode::never) {
        return conditional("while conditions hold");
    }
    return conditional("keep alive (" + std::string(rawValue(keepAlive.mode)) + ")");
}

std::string_view kindName(ScheduleMode::Kind kind) noexcept {
    switch (kind) {
        case ScheduleMode::Kind::interval:
            return "interval";
        case ScheduleMode::Kind::calendar:
            return "calendar";
        case ScheduleMode::Kind::conditional:
            return "conditional";
        case ScheduleMode::Kind::continuous:
            return "continuous";
        case ScheduleMode::Kind::manual:
            return "manual";
    }
    return "manual";
}

std::string_view kindName(StatusKind kind) noexcept {
    switch (kind) {
        case StatusKind::good:
            return "good";
        case StatusKind::neutral:
            return "neutral";
        case StatusKind::warning:
            return "warning";
        case StatusKind::error:
            return "error";
        case StatusKind::approval:
            return "approval";
    }
    return "neutral";
}

std::string JobRow::frequencyIdentity() const {
    return label + "#" + std::to_string(stepIndex) + "#" + frequencyText + "#" + std::to_string(revision);
}

std::string JobRowTexts::title(std::string_view label, const JobNote* note) {
    return DisplayText::plain(JobNotes::displayName(label, note), 60);
}

std::string JobRowTexts::recommendation(const JobNote& note) {
    const std::string& mode = note.recommendedMode;
    if (mode == "continuous") {
        return "Runs constantly";
    }
    if (mode == "interval") {
        return note.recommendedInterval ? "Best " + FrequencySteps::labelForSeconds(*note.recommendedInterval)
                                        : "Best at an interval";
    }
    if (mode == "calendar") {
        return note.calendar ? "Best " + *note.calendar : "Best at set times";
    }
    if (mode == "manual") {
        return "Run by hand";
    }
    return "";
}

std::string JobRowTexts::line(const JobNote& note) {
    return DisplayText::plain(note.summary + " " + recommendation(note) + ".", 300);
}

std::string JobRowTexts::detail(const JobNote& note) {
    return DisplayText::plain(note.summary + " " + recommendation(note) + ". " + note.reason, 800);
}

JobRowTexts::Frequency JobRowTexts::frequency(const ScheduleMode& mode) {
    switch (mode.kind) {
        case ScheduleMode::Kind::interval: {
            const int index = FrequencySteps::nearestIndex(mode.seconds);
            return {FrequencySteps::labelForSeconds(mode.seconds), index,
                    mode.seconds != FrequencySteps::seconds[static_cast<std::size_t>(index)]};
        }
        case ScheduleMode::Kind::calendar:
            return {mode.text, FrequencySteps::nearestIndex(mode.seconds), false};
        case ScheduleMode::Kind::conditional:
            return {mode.text, FrequencySteps::lastIndex, false};
        case ScheduleMode::Kind::continuous:
            return {"continuously", FrequencySteps::lastIndex, false};
        case ScheduleMode::Kind::manual:
            return {"manual", 0, false};
    }
    return {"manual", 0, false};
}

std::string JobRowTexts::pendingMessage(std::string_view label, std::string_view current,
                                        const std::optional<std::string>& newText,
                                        const std::vector<std::string>& discarded) {
    std::string dropped;
    for (const std::string& item : discarded) {
        dropped += (dropped.empty() ? "" : " and ") + item;
    }
    return DisplayText::plain("Change " + std::string(label) + " from " + std::string(current) + " to " +
                                  newText.value_or("the new schedule") + "? This drops " + dropped + ".",
                              300);
}

std::string JobRowTexts::describeTriggers(const Triggers& triggers) {
    return ScheduleSummary::describe(
        triggers.interval, ScheduleEditorModel::describeCalendar(triggers.calendar),
        rawValue(triggers.keepAlive.mode), triggers.runsAtLoad(), triggers.keepAlive.hasConditions());
}

}  // namespace marnow::ui
