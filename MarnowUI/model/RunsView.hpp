// RunsView: the run records of one job (runs.jsonl in the support folder,
// as the daemon appends them) as the log viewer's rows: newest first, at
// most 200, with a note on what was left out or why nothing could be read.
//
//   started   "2025-03-01 09:05:07" in the viewer's time zone
//   ended     the exit's time, or "—" without a recorded exit or for a
//             skipped start (it never ran)
//   exit      "skipped", "no exit recorded", "exit 1", "signal 15",
//             "replaced", "unknown"
//   reason    why a skipped run did not start, shown whole on a line of its
//             own under the row: "the previous run was still running", or
//             the daemon's reason escaped and cut at 300 characters; ""
//             for a run that was not skipped
//   duration  "4.3s", "10s", "1m 00s", "27h 46m", or "—" (also for a
//             skipped start)
//   trigger   escaped, cut at 40 characters; ", run by the helper" after
//             it for a root job's run that the privileged helper started
//             (runBy "helper"): the daemon records the start the helper
//             accepted, and its end only when the helper reports it; until
//             then its exit reads "exit unknown", and its end and duration
//             "—"
//
// Note: "<n> older runs not shown" and "<n> unreadable lines in runs.jsonl
// skipped", joined with "; "; "runs.jsonl cannot be read: <why>" when the
// file cannot be read (rotated files are never read).
//
// Only reads; never throws. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduling/TimeZone.hpp"
#include "core/state/RunRecord.hpp"

namespace marnow::ui {

// One row of the runs list; `id` is its position, 0 for the newest run shown.
struct RunLine {
    std::int64_t id = 0;
    std::string started;
    std::string ended;
    std::string exit;
    std::string duration;
    std::string trigger;
    std::string reason;

    friend bool operator==(const RunLine&, const RunLine&) = default;
};

struct RunsView {
    static constexpr std::size_t maxRunsShown = 200;
    // U+2014, shown for a missing time or duration.
    static constexpr std::string_view emDash = "\u2014";

    std::vector<RunLine> lines;
    std::optional<std::string> note;

    friend bool operator==(const RunsView&, const RunsView&) = default;

    static constexpr std::string_view byHelperSuffix = ", run by the helper";

    static RunsView load(const std::string& label, const std::string& supportDir, const TimeZone& zone);
    static std::string exitText(const RunRecord& record);
    static std::string skipText(const RunRecord& record);
    static std::string durationText(const RunRecord& record);
    // A run the privileged helper started (runBy "helper").
    static bool runByHelper(const RunRecord& record);
    // Such a run whose end the helper has not reported (an exit without a
    // code).
    static bool endUnknown(const RunRecord& record);
};

}  // namespace marnow::ui
