// JobListLayout: the measures the job list's header and its rows share, so
// that the columns line up without a table control, and the columns
// themselves.
//
//   column        name  note  frequency  continuously  off  nextRun  status
//   width         172   rest  218        104           46   76       96
//
// Each line is inset 10 on both sides with 8 between cells; a job's line is
// at least 46 high (one that says why a start waits or was skipped grows
// with that text, up to six lines of it); the frequency slider is 110 wide;
// each button cell after the status column is 22 wide; a frequency control
// that cannot be used is drawn at 0.4. At the window's default and smallest
// width (1100) that leaves the note ("What it does", where a row also says
// why a start waits or was skipped) noteAtDefaultWidth().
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

    static constexpr double name = 172;
    static constexpr double frequency = 218;
    static constexpr double sliderWidth = 110;
    static constexpr double continuously = 104;
    static constexpr double off = 46;
    static constexpr double nextRun = 76;
    static constexpr double status = 96;
    static constexpr double edit = 22;
    static constexpr double disabledOpacity = 0.4;
    static constexpr double spacing = 8;
    static constexpr double rowHeight = 46;
    static constexpr double sidePadding = 10;
    // The main window's default and smallest width.
    static constexpr double defaultWindowWidth = 1100;

    // The note column's width in a line `lineWidth` wide with `editButtons`
    // button cells (what the header and the rows compute).
    static constexpr double noteWidth(double lineWidth, int editButtons) {
        const double fixed = name + frequency + continuously + off + nextRun + status + edit * editButtons;
        const double inner = lineWidth - 2 * sidePadding - fixed - spacing * (6 + editButtons);
        return inner > 0 ? inner : 0;
    }
    static constexpr double noteAtDefaultWidth() { return noteWidth(defaultWindowWidth, 3); }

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
