#include "MarnowUI/model/RunsView.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "MarnowPlatform/state/StateStore.hpp"
#include "MarnowUI/model/DateText.hpp"
#include "MarnowUI/model/DisplayText.hpp"

namespace marnow::ui {

RunsView RunsView::load(const std::string& label, const std::string& supportDir, const TimeZone& zone) {
    RunsView view;
    RunsReadResult read;
    try {
        const StateStore store(supportDir, std::make_shared<LocalStateFileSystem>(),
                               StateStore::defaultMaxRunsBytes, StateStore::defaultRotatedRunsKept);
        read = store.readRuns();
    } catch (const std::exception& error) {
        view.note = DisplayText::plain(std::string("runs.jsonl cannot be read: ") + error.what(), 300);
        return view;
    }

    std::vector<const RunRecord*> matching;
    for (const RunRecord& record : read.records) {
        if (record.label == label) {
            matching.push_back(&record);
        }
    }
    std::stable_sort(matching.begin(), matching.end(),
                     [](const RunRecord* a, const RunRecord* b) { return a->startedAt > b->startedAt; });

    const std::size_t shown = std::min(matching.size(), maxRunsShown);
    view.lines.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        const RunRecord& record = *matching[i];
        RunLine line;
        line.id = static_cast<std::int64_t>(i);
        line.started = DateText::timestamp(record.startedAt, zone);
        // A skipped start never ran: it has no end of its own.
        line.ended = record.exit && !endUnknown(record) && skipText(record).empty()
                         ? DateText::timestamp(record.exit->at, zone)
                         : std::string(emDash);
        line.exit = exitText(record);
        line.reason = skipText(record);
        line.duration = durationText(record);
        line.trigger = DisplayText::plain(record.trigger, 40);
        if (runByHelper(record)) {
            line.trigger += std::string(byHelperSuffix);
        }
        view.lines.push_back(std::move(line));
    }

    std::vector<std::string> parts;
    if (matching.size() > shown) {
        parts.push_back(std::to_string(matching.size() - shown) + " older runs not shown");
    }
    if (read.malformedLines > 0) {
        parts.push_back(std::to_string(read.malformedLines) + " unreadable lines in runs.jsonl skipped");
    }
    if (!parts.empty()) {
        std::string note = parts.front();
        for (std::size_t i = 1; i < parts.size(); ++i) {
            note += "; " + parts[i];
        }
        view.note = std::move(note);
    }
    return view;
}

bool RunsView::runByHelper(const RunRecord& record) {
    return record.runBy == RunRecord::kRunByHelper;
}

bool RunsView::endUnknown(const RunRecord& record) {
    return runByHelper(record) && record.exit && !record.exit->code;
}

std::string RunsView::exitText(const RunRecord& record) {
    if (endUnknown(record) || (runByHelper(record) && !record.exit)) {
        return "exit unknown";
    }
    if (!skipText(record).empty()) {
        return "skipped";
    }
    if (!record.exit) {
        return "no exit recorded";
    }
    const RecordedExit& exit = *record.exit;
    if (!exit.code) {
        return exit.exitKind == RecordedExit::Kind::replaced ? "replaced" : "unknown";
    }
    switch (exit.exitKind) {
        case RecordedExit::Kind::status:
            return "exit " + std::to_string(*exit.code);
        case RecordedExit::Kind::signal:
            return "signal " + std::to_string(*exit.code);
        case RecordedExit::Kind::replaced:
            return "replaced";
        case RecordedExit::Kind::unknown:
            break;
    }
    return "unknown";
}

std::string RunsView::skipText(const RunRecord& record) {
    if (endUnknown(record) || (runByHelper(record) && !record.exit)) {
        return {};
    }
    if (record.skippedOverlap) {
        return "the previous run was still running";
    }
    if (record.skipReason) {
        return DisplayText::plain(*record.skipReason, 300);
    }
    return {};
}

std::string RunsView::durationText(const RunRecord& record) {
    if (!record.exit || endUnknown(record) || !skipText(record).empty()) {
        return std::string(emDash);
    }
    const double d = record.exit->at - record.startedAt;
    if (std::isnan(d) || d < 0) {
        return std::string(emDash);
    }
    std::array<char, 48> buffer{};
    if (d < 10) {
        // Fixed notation with one decimal, rounded as printf rounds, with a
        // point whatever the process's locale.
        const auto done =
            std::to_chars(buffer.data(), buffer.data() + buffer.size() - 2, d, std::chars_format::fixed, 1);
        *done.ptr = 's';
        return std::string(buffer.data(), done.ptr + 1);
    }
    // Beyond a signed 64-bit count of seconds (only corrupt dates get here).
    if (d >= 9.0e18) {
        return std::string(emDash);
    }
    const auto s = static_cast<long long>(std::llround(d));
    if (s <= 59) {
        return std::to_string(s) + "s";
    }
    if (s < 3600) {
        std::snprintf(buffer.data(), buffer.size(), "%lldm %02llds", s / 60, s % 60);
    } else {
        std::snprintf(buffer.data(), buffer.size(), "%lldh %02lldm", s / 3600, (s % 3600) / 60);
    }
    return buffer.data();
}

}  // namespace marnow::ui
