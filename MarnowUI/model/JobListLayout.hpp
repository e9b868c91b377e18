// JobListLayout: the measures the job list's header and its rows share, so
// that the columns line up without a table control, and the columns
// themselves.
//
//   column        name  note  frequency  continuously  off  nextRun  status
//   width         240   rest  270        118           62   84       104
//
// Each line is inset 14 on both sides with 12 between cells; a job's line is
// 46 high; the frequency slider is 150 wide; each button cell after the
// status column is 24 wide; a frequency control that cannot be used is
// drawn at 0.4.
//
// ColumnFrame: where one cell of a line ended up, in the coordinates of the
// job list's content ("jobList"); the header's line is "__header__".
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace marnow::ui {

enum class JobColumn { name, note, frequency, continuously, off, nextRun, status };

struct JobListLayout {
    JobListLayout() = delete;

    static constexpr double name = 240;
    static constexpr double frequency = 270;
    static constexpr double sliderWidth = 150;
    static constexpr double continuously = 118;
    static constexpr double off = 62;
    static constexpr double nextRun = 84;
    static constexpr double status = 104;
    static constexpr double edit = 24;
    static constexpr double disabledOpacity = 0.4;
    static constexpr double spacing = 12;
    static constexpr double rowHeight = 46;
    static constexpr double sidePadding = 14;

    // The row id of the header line's frames.
    static constexpr std::string_view headerRow = "__header__";

    // Every column, left to right.
    static constexpr std::array<JobColumn, 7> columns = {
        JobColumn::name, JobColumn::note,    JobColumn::frequency, JobColumn::continuously,
        JobColumn::off,  JobColumn::nextRun, JobColumn::status,
    };

    // The fixed width of a column; nothing for `note`, which takes what is
    // left.
    static std::optional<double> width(JobColumn column) noexcept;
};

// The case name ("name", "nextRun" …).
std::string_view rawValue(JobColumn column) noexcept;
// The column of exactly that case name; nothing for any other text.
std::optional<JobColumn> jobColumn(std::string_view raw) noexcept;

struct ColumnFrame {
    std::string row;
    JobColumn column = JobColumn::name;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const ColumnFrame&, const ColumnFrame&) = default;
};

}  // namespace marnow::ui
