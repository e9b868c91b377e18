#include "MarnowUI/model/JobListLayout.hpp"

namespace marnow::ui {

std::optional<double> JobListLayout::width(JobColumn column) noexcept {
    switch (column) {
        case JobColumn::name:
            return name;
        case JobColumn::note:
            return std::nullopt;
        case JobColumn::frequency:
            return frequency;
        case JobColumn::continuously:
            return continuously;
        case JobColumn::off:
            return off;
        case JobColumn::nextRun:
            return nextRun;
        case JobColumn::status:
            return status;
    }
    return std::nullopt;
}

std::string_view rawValue(JobColumn column) noexcept {
    switch (column) {
        case JobColumn::name:
            return "name";
        case JobColumn::note:
            return "note";
        case JobColumn::frequency:
            return "frequency";
        case JobColumn::continuously:
            return "continuously";
        case JobColumn::off:
            return "off";
        case JobColumn::nextRun:
            return "nextRun";
        case JobColumn::status:
            return "status";
    }
    return "name";
}

std::optional<JobColumn> jobColumn(std::string_view raw) noexcept {
    for (const JobColumn column : JobListLayout::columns) {
        if (rawValue(column) == raw) {
            return column;
        }
    }
    return std::nullopt;
}

}  // namespace marnow::ui
