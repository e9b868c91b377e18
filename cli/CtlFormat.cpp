#include "cli/CtlFormat.hpp"

#include <date/tz.h>

#include <algorithm>
#include <cstdio>

#include "cli/CtlSchedule.hpp"
#include "cli/CtlText.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

const std::string* stringAt(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    return value == nullptr ? nullptr : value->ifString();
}
std::optional<std::int64_t> intAt(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    if (value == nullptr || value->ifInt() == nullptr) {
        return std::nullopt;
    }
    return *value->ifInt();
}

// The daemon counts a job file that waits for approval among the invalid
// ones (no version of it runs, or not this one); the owner reads them apart:
// "2 invalid, 1 waiting for approval". The invalid count is shown even when
// it is 0 with `always`; the waiting one only when some wait.
std::string invalidAndWaiting(const JSONValue& result, bool always) {
    const std::int64_t invalid = intAt(result, "invalid").value_or(0);
    const std::int64_t waiting =
        std::clamp<std::int64_t>(intAt(result, "unapproved").value_or(0), 0, invalid);
    std::vector<std::string> parts;
    if (always || invalid - waiting > 0) {
        parts.push_back(std::to_string(invalid - waiting) + " invalid");
    }
    if (waiting > 0) {
        parts.push_back(std::to_string(waiting) + " waiting for approval");
    }
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}
bool isTrue(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    return value != nullptr && value->ifBool() != nullptr && *value->ifBool();
}
const JSONValue::Array* arrayAt(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    return value == nullptr ? nullptr : value->ifArray();
}

std::string esc(std::string_view text) {
    return SafeText::escape(text, false);
}
std::string escOr(const std::string* text, std::string_view fallback) {
    return text == nullptr ? std::string(fallback) : esc(*text);
}

std::string formatRow(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths,
                      const std::vector<CtlFormat::Align>& align) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::size_t cellWidth = CtlFormat::width(cells[i]);
        const std::size_t columnWidth = i < widths.size() ? widths[i] : cellWidth;
        const std::string pad(columnWidth > cellWidth ? columnWidth - cellWidth : 0, ' ');
        const bool right = i < align.size() && align[i] == CtlFormat::Align::right;
        if (i > 0) {
            line += "  ";
        }
        if (right) {
            line += pad + cells[i];
        } else {
            line += cells[i];
            if (i + 1 < cells.size()) {
                line += pad;
            }
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

// A table indented by two blanks, every line ending with a line feed.
std::string indented(const std::string& table) {
    std::string out;
    std::size_t start = 0;
    while (start < table.size()) {
        auto end = table.find('\n', start);
        if (end == std::string::npos) {
            end = table.size();
        }
        if (end > start) {
            out += "  " + table.substr(start, end - start) + "\n";
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

CtlClock CtlClock::live() {
    const date::time_zone* zone = nullptr;
    try {
        zone = date::current_zone();
    } catch (const std::exception&) {
        zone = nullptr;
    }
    return CtlClock(std::chrono::system_clock::now(), zone);
}

CtlClock CtlClock::fixed(std::int64_t unixSeconds, std::string_view zoneName) {
    const date::time_zone* zone = nullptr;
    try {
        zone = date::locate_zone(zoneName);
    } catch (const std::exception&) {
        zone = nullptr;
    }
    return CtlClock(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)), zone);
}

std::size_t CtlFormat::width(std::string_view text) {
    return ctltext::graphemeCount(text);
}

std::string CtlFormat::safe(std::string_view text, bool multiline) {
    return SafeText::escape(text, multiline);
}

std::string CtlFormat::table(const std::vector<std::string>& headers,
                             const std::vector<std::vector<std::string>>& rows,
                             const std::optional<std::vector<Align>>& align) {
    std::vector<std::string> escapedHeaders;
    for (const auto& header : headers) {
        escapedHeaders.push_back(esc(header));
    }
    std::vector<std::vector<std::string>> escapedRows;
    for (const auto& row : rows) {
        std::vector<std::string> cells;
        for (const auto& cell : row) {
            cells.push_back(esc(cell));
        }
        escapedRows.push_back(std::move(cells));
    }
    const std::vector<Align> alignments = align.value_or(std::vector<Align>(headers.size(), Align::left));
    std::vector<std::size_t> widths;
    for (const auto& header : escapedHeaders) {
        widths.push_back(width(header));
    }
    for (const auto& row : escapedRows) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], width(row[i]));
        }
    }
    std::string out = formatRow(escapedHeaders, widths, alignments);
    for (const auto& row : escapedRows) {
        out += "\n" + formatRow(row, widths, alignments);
    }
    return out + "\n";
}

std::string CtlFormat::block(const std::optional<std::string>& title, const Pairs& pairs) {
    std::vector<std::pair<std::string, std::string>> escaped;
    std::size_t keyWidth = 0;
    for (const auto& [key, value] : pairs) {
        escaped.emplace_back(esc(key), esc(value));
        keyWidth = std::max(keyWidth, width(escaped.back().first));
    }
    std::string out = title ? esc(*title) + "\n" : std::string();
    for (const auto& [key, value] : escaped) {
        out += "  " + key + std::string(keyWidth - width(key), ' ') + "  " + value + "\n";
    }
    return out;
}

std::string CtlFormat::durationText(std::int64_t s) {
    if (s < 60) {
        return std::to_string(s) + "s";
    }
    if (s < 3'600) {
        return std::to_string(s / 60) + "m";
    }
    if (s < 86'400) {
        std::string out = std::to_string(s / 3'600) + "h";
        const std::int64_t rest = s % 3'600;
        if (rest >= 60) {
            char minutes[16];
            std::snprintf(minutes, sizeof minutes, "%02lldm", static_cast<long long>(rest / 60));
            out += minutes;
        }
        return out;
    }
    std::string out = std::to_string(s / 86'400) + "d";
    const std::int64_t rest = s % 86'400;
    if (rest >= 3'600) {
        out += std::to_string(rest / 3'600) + "h";
    }
    return out;
}

std::string CtlFormat::relative(std::int64_t t, const CtlClock& clock) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now.time_since_epoch()).count();
    const std::int64_t d = t - now;
    if (d >= -1 && d <= 1) {
        return "now";
    }
    if (d >= 2) {
        return "in " + durationText(d);
    }
    return durationText(-d) + " ago";
}

std::string CtlFormat::clockTime(std::int64_t t, const CtlClock& clock) {
    const date::sys_seconds instant{std::chrono::seconds(t)};
    try {
        if (clock.timeZone != nullptr) {
            return date::format("%Y-%m-%d %H:%M", date::make_zoned(clock.timeZone, instant));
        }
    } catch (const std::exception&) {
        // fall back to UTC below
    }
    return date::format("%Y-%m-%d %H:%M", instant);
}

std::string CtlFormat::stateText(const JSONValue& summary) {
    // A job whose changed file waits for approval still runs its approved
    // definition: its state is that definition's.
    if (isTrue(summary, "invalid") && !isTrue(summary, "waitsForApproval")) {
        return "invalid";
    }
    if (stringAt(summary, "keepNative") != nullptr) {
        return "native";
    }
    if (!isTrue(summary, "enabled")) {
        return "off";
    }
    if (stringAt(summary, "gate") != nullptr) {
        return "held";
    }
    if (isTrue(summary, "runnable")) {
        return escOr(stringAt(summary, "phase"), "?");
    }
    return "stopped";
}

std::string CtlFormat::noteText(const JSONValue& summary) {
    if (const auto* keepNative = stringAt(summary, "keepNative")) {
        return "stays under launchd: " + esc(*keepNative);
    }
    if (const auto* gate = stringAt(summary, "gate")) {
        const std::string word = esc(*gate);
        if (word == "nativeLoaded") {
            return "native copy is loaded; enable --force to run both";
        }
        if (word == "launchdUnobserved") {
            return "launchd unreadable; retrying, enable --force to skip";
        }
        if (word == "checking") {
            return "checking launchd";
        }
    }
    if (isTrue(summary, "invalid")) {
        return isTrue(summary, "waitsForApproval") ? "changed job file waits for approval"
                                                   : "job file is invalid";
    }
    return {};
}

std::string CtlFormat::rootSkipText(const JSONValue& summary) {
    const auto* lastSkip = stringAt(summary, "lastSkip");
    if (lastSkip == nullptr || !isTrue(summary, "runsAsRoot") || !isTrue(summary, "enabled")) {
        return {};
    }
    return "not started: " + esc(*lastSkip);
}

std::string CtlFormat::waitText(const JSONValue& summary) {
    if (isTrue(summary, "deferred")) {
        const auto* kind = stringAt(summary, "deferKind");
        const auto* reason = stringAt(summary, "deferReason");
        if (kind == nullptr || reason == nullptr) {
            return "waiting for a free slot";
        }
        // The governor's reason without its queue position.
        const std::string clause = esc(reason->substr(0, reason->find("; ")));
        if (*kind == "cap") {
            return "waiting for a free slot (" + clause + ")";
        }
        if (*kind == "load") {
            return "waiting for the load to drop (" + clause + ")";
        }
        return clause;
    }
    if (intAt(summary, "startsAt")) {
        const auto* phase = stringAt(summary, "phase");
        return phase != nullptr && *phase == "crashLoop" ? "start held by the crash-loop backoff"
                                                         : "start held by the throttle";
    }
    return {};
}

std::string CtlFormat::waitingFilesText(std::int64_t count) {
    if (count < 1) {
        return {};
    }
    return count == 1 ? "1 job file waits for approval: marnowctl approve --list\n"
                      : std::to_string(count) + " job files wait for approval: marnowctl approve --list\n";
}

std::string CtlFormat::exitText(const JSONValue* lastExit, const CtlClock& clock) {
    if (lastExit == nullptr || !lastExit->isObject()) {
        return "-";
    }
    std::string suffix;
    if (const auto at = intAt(*lastExit, "at")) {
        suffix = " " + relative(*at, clock);
    }
    const std::string kind = escOr(stringAt(*lastExit, "kind"), "?");
    std::string text = kind;
    if (const auto code = intAt(*lastExit, "code")) {
        if (kind == "status") {
            text = *code == 0 ? "ok" : "exit " + std::to_string(*code);
        } else if (kind == "signal") {
            text = "signal " + std::to_string(*code);
        }
    }
    return text + suffix;
}

std::optional<std::int64_t> CtlFormat::rootStartedAt(const JSONValue& summary) {
    const JSONValue* lastExit = summary.find("lastExit");
    if (!isTrue(summary, "runsAsRoot") || lastExit == nullptr || !lastExit->isObject()) {
        return std::nullopt;
    }
    const auto* kind = stringAt(*lastExit, "kind");
    const auto at = intAt(*lastExit, "at");
    if (kind == nullptr || *kind != "unknown" || !at) {
        return std::nullopt;
    }
    return at;
}

std::optional<std::string> CtlFormat::calendarCountText(std::int64_t count) {
    if (count < 1) {
        return std::nullopt;
    }
    if (count == 1) {
        return "1 calendar entry";
    }
    return std::to_string(count) + " calendar entries";
}

std::string CtlFormat::list(const JSONValue::Array& jobs, const CtlClock& clock, std::int64_t waitingFiles) {
    struct Row {
        std::vector<std::string> cells;
        std::string sortKey;
    };
    std::vector<Row> rows;
    std::int64_t enabled = 0;
    for (const auto& job : jobs) {
        if (isTrue(job, "enabled")) {
            ++enabled;
        }
        const auto* label = stringAt(job, "label");
        if (!job.isObject() || label == nullptr) {
            continue;
        }
        const auto pid = intAt(job, "pid");
        // A start held by the throttle begins at startsAt, whatever the
        // schedule says next.
        const auto nextRun = intAt(job, "startsAt") ? intAt(job, "startsAt") : intAt(job, "nextDue");
        std::string note = noteText(job);
        if (note.empty()) {
            note = rootSkipText(job);
        }
        if (note.empty()) {
            note = waitText(job);
        }
        Row row;
        row.cells = {esc(*label),
                     stateText(job),
                     pid ? std::to_string(*pid) : "-",
                     nextRun ? relative(*nextRun, clock) : "-",
                     rootStartedAt(job) ? "unknown (started " + relative(*rootStartedAt(job), clock) + ")"
                                        : exitText(job.find("lastExit"), clock),
                     note};
        row.sortKey = ctltext::composed(row.cells[0]);
        rows.push_back(std::move(row));
    }
    if (rows.empty()) {
        return "no jobs\n" + waitingFilesText(waitingFiles);
    }
    // Byte order of UTF-8 is code-point order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.sortKey < b.sortKey; });
    std::vector<std::vector<std::string>> cells;
    std::int64_t running = 0;
    for (auto& row : rows) {
        running += row.cells[1] == "running" ? 1 : 0;
        cells.push_back(std::move(row.cells));
    }
    const std::size_t n = cells.size();
    std::string out = table(
        {"LABEL", "STATE", "PID", "NEXT RUN", "LAST EXIT", "NOTE"}, cells,
        std::vector<Align>{Align::left, Align::left, Align::right, Align::left, Align::left, Align::left});
    out += "\n" + std::to_string(n) + " job" + (n == 1 ? "" : "s") + ": " + std::to_string(enabled) +
           " enabled, " + std::to_string(running) + " running\n";
    return out + waitingFilesText(waitingFiles);
}

std::string CtlFormat::status(const JSONValue& result, const CtlClock& clock) {
    const auto* label = stringAt(result, "label");
    if (!result.isObject() || label == nullptr) {
        return "unexpected status result\n";
    }
    Pairs rows;
    std::string state = stateText(result);
    if (const auto pid = intAt(result, "pid")) {
        state += " (pid " + std::to_string(*pid);
        if (const auto startedAt = intAt(result, "startedAt")) {
            state += ", since " + clockTime(*startedAt, clock);
        }
        state += ")";
    }
    if (isTrue(result, "deferred")) {
        // Only a start held by maxConcurrentRuns waits for a free slot; the
        // others say what holds them, in the governor's words.
        const auto* kind = stringAt(result, "deferKind");
        const auto* reason = stringAt(result, "deferReason");
        if (kind != nullptr && *kind != "cap" && reason != nullptr) {
            state += ", " + esc(*reason);
        } else {
            state += ", waiting for a free slot";
        }
    }
    const auto startsAt = intAt(result, "startsAt");
    if (startsAt && !isTrue(result, "deferred")) {
        state += ", " + waitText(result);
    }
    rows.emplace_back("state", state);
    rows.emplace_back("enabled", isTrue(result, "enabled") ? "yes" : "no");
    std::optional<std::string> calendarText;
    if (const auto entries = intAt(result, "calendarEntries")) {
        calendarText = calendarCountText(*entries);
    }
    const auto* keepAlive = stringAt(result, "keepAlive");
    rows.emplace_back(
        "schedule",
        CtlSchedule::describe(intAt(result, "interval"), calendarText, keepAlive ? esc(*keepAlive) : "never",
                              isTrue(result, "runsAtLoad"), isTrue(result, "keepAliveConditions")));
    const auto nextRun = startsAt ? startsAt : intAt(result, "nextDue");
    rows.emplace_back("next run",
                      nextRun ? relative(*nextRun, clock) + " (" + clockTime(*nextRun, clock) + ")" : "-");
    const bool root = isTrue(result, "runsAsRoot");
    if (root) {
        // The helper starts and reaps a root job; this daemon only asks it to.
        rows.emplace_back("runs as",
                          "root, in the privileged helper ('marnowctl helper status' shows if it runs)");
    }
    const JSONValue* lastExit = result.find("lastExit");
    std::string exit;
    if (const auto started = rootStartedAt(result)) {
        exit = "unknown: started by the helper " + relative(*started, clock) + " (" +
               clockTime(*started, clock) + ")";
    } else if (root && (lastExit == nullptr || !lastExit->isObject())) {
        exit = "unknown: root jobs run in the privileged helper";
    } else {
        exit = exitText(lastExit, clock);
    }
    rows.emplace_back("last exit", exit);
    rows.emplace_back("program", escOr(stringAt(result, "program"), "-"));
    rows.emplace_back("stdout", escOr(stringAt(result, "stdout"), "-"));
    rows.emplace_back("stderr", escOr(stringAt(result, "stderr"), "-"));
    if (const auto* lastSkip = stringAt(result, "lastSkip")) {
        std::string skip = esc(*lastSkip);
        // The repeats of this reason; a daemon that does not count them
        // apart gives all skips.
        const auto repeats =
            intAt(result, "lastSkipCount") ? intAt(result, "lastSkipCount") : intAt(result, "skipCount");
        if (repeats && *repeats > 1) {
            skip += " (x" + std::to_string(*repeats) + ")";
        }
        rows.emplace_back("last skip", skip);
    }
    if (isTrue(result, "restartPending")) {
        rows.emplace_back("restart", "pending");
    }
    if (const auto level = intAt(result, "crashLoopLevel"); level && *level > 0) {
        rows.emplace_back("crash loop", "level " + std::to_string(*level));
    }
    const bool waits = isTrue(result, "invalid") && isTrue(result, "waitsForApproval");
    if (const std::string note = noteText(result); !note.empty() && !waits) {
        rows.emplace_back("note", note);
    }
    if (waits) {
        // The file's only fault is that nobody approved it yet; the daemon
        // runs the approved definition until then.
        rows.emplace_back("approval", waitingFileText(*label));
    } else if (const auto* reasons = arrayAt(result, "invalidReasons");
               reasons != nullptr && !reasons->empty()) {
        std::string joined;
        bool first = true;
        for (const auto& reason : *reasons) {
            if (const auto* text = reason.ifString()) {
                joined += (first ? "" : "; ") + esc(*text);
                first = false;
            }
        }
        rows.emplace_back("invalid", joined);
    }
    return block(esc(*label), rows);
}

std::string CtlFormat::health(const JSONValue& result, const CtlClock& /*clock*/) {
    if (!result.isObject()) {
        return "unexpected health result\n";
    }
    auto count = [&](const JSONValue& object, std::string_view key) {
        return std::to_string(intAt(object, key).value_or(0));
    };
    Pairs rows;
    rows.emplace_back("status", "ok");
    const auto pid = intAt(result, "pid");
    rows.emplace_back("pid", pid ? std::to_string(*pid) : "-");
    rows.emplace_back("uptime", CtlSchedule::compactDuration(intAt(result, "uptimeSeconds").value_or(0)));
    rows.emplace_back("jobs", count(result, "jobs") + " (" + count(result, "enabled") + " enabled, " +
                                  count(result, "running") + " running, " + invalidAndWaiting(result, true) +
                                  ")");
    rows.emplace_back("watchdog", count(result, "watchdogSeconds") + " s");
    const auto cap = intAt(result, "governorCap");
    rows.emplace_back("concurrency cap", cap ? std::to_string(*cap) : "none");
    if (const JSONValue* governor = result.find("governor"); governor != nullptr && governor->isObject()) {
        rows.emplace_back("governor", count(*governor, "counted") + " counted, " +
                                          count(*governor, "exempt") + " exempt, " +
                                          count(*governor, "queued") + " queued");
    }
    if (const auto* ledger = stringAt(result, "ledger")) {
        std::string text = esc(*ledger);
        if (const auto unapproved = intAt(result, "unapproved"); unapproved && *unapproved > 0) {
            text += ", " + std::to_string(*unapproved) + " job file(s) waiting for approval";
        }
        rows.emplace_back("hash ledger", text);
    }
    if (const auto* pin = stringAt(result, "ledgerKeyPin")) {
        rows.emplace_back("ledger key pin", esc(*pin));
    }
    std::string out = block(std::nullopt, rows);
    if (const JSONValue* launches = result.find("launches"); launches != nullptr && launches->isObject()) {
        if (const auto* inFlight = arrayAt(*launches, "inFlight");
            inFlight != nullptr && !inFlight->empty()) {
            std::vector<std::vector<std::string>> cells;
            for (const auto& launch : *inFlight) {
                if (!launch.isObject()) {
                    continue;
                }
                cells.push_back({escOr(stringAt(launch, "label"), "?"),
                                 CtlSchedule::compactDuration(intAt(launch, "ageSeconds").value_or(0)),
                                 isTrue(launch, "stalled") ? "yes" : "no"});
            }
            out += "\nlaunches in flight\n" + indented(table({"LABEL", "AGE", "STALLED"}, cells));
        }
    }
    if (const auto* alerts = arrayAt(result, "alerts"); alerts != nullptr && !alerts->empty()) {
        std::string lines;
        bool first = true;
        for (const auto& alert : *alerts) {
            if (const auto* text = alert.ifString()) {
                lines += (first ? "" : "\n") + std::string("  ! ") + esc(*text);
                first = false;
            }
        }
        out += "\nALERTS\n" + lines + "\n";
    }
    return out;
}

std::string CtlFormat::waitingFileText(std::string_view label) {
    const std::string shown = esc(label);
    return "jobs/" + shown + ".json waits for your approval: marnowctl approve " + shown;
}

std::string CtlFormat::notices(const JSONValue& result, const CtlClock& clock) {
    if (!result.isObject()) {
        return "unexpected notices result\n";
    }
    std::string out;
    if (const auto* absorbed = arrayAt(result, "absorbed"); absorbed != nullptr && !absorbed->empty()) {
        std::vector<std::vector<std::string>> cells;
        for (const auto& notice : *absorbed) {
            if (!notice.isObject()) {
                continue;
            }
            const auto at = intAt(notice, "at");
            cells.push_back({escOr(stringAt(notice, "label"), "?"), escOr(stringAt(notice, "kind"), "?"),
                             at ? relative(*at, clock) : "-", escOr(stringAt(notice, "detail"), "")});
        }
        out += table({"LABEL", "KIND", "WHEN", "DETAIL"}, cells);
    } else {
        out += "no notices\n";
    }
    if (const auto* unapproved = arrayAt(result, "unapproved");
        unapproved != nullptr && !unapproved->empty()) {
        std::vector<std::vector<std::string>> cells;
        for (const auto& file : *unapproved) {
            if (!file.isObject()) {
                continue;
            }
            const auto* sha = stringAt(file, "sha256");
            cells.push_back({escOr(stringAt(file, "label"), "?"),
                             sha ? ctltext::leadingGraphemes(*sha, 12) : std::string()});
        }
        out += "\njob files waiting for approval (not run)\n" + table({"LABEL", "SHA256"}, cells);
    }
    if (const auto* pending = arrayAt(result, "pending"); pending != nullptr && !pending->empty()) {
        std::vector<std::vector<std::string>> cells;
        for (const auto& plist : *pending) {
            if (!plist.isObject()) {
                continue;
            }
            cells.push_back({escOr(stringAt(plist, "label"), "?"), escOr(stringAt(plist, "plist"), "?")});
        }
        out += "\nplists not imported yet\n" + table({"LABEL", "PLIST"}, cells);
    }
    return out;
}

std::string CtlFormat::action(std::string_view verb, const JSONValue& result) {
    const auto* label = stringAt(result, "label");
    if (!result.isObject() || result.asObject().empty() || label == nullptr) {
        return "ok\n";
    }
    std::string word;
    if (const auto* actionWord = stringAt(result, "action")) {
        word = esc(*actionWord);
    } else if (const JSONValue* enabled = result.find("enabled"); enabled != nullptr && enabled->isBool()) {
        word = enabled->asBool() ? "enabled" : "disabled";
        if (const JSONValue* changed = result.find("changed");
            changed != nullptr && changed->isBool() && !changed->asBool()) {
            word += " (no change)";
        }
    } else {
        word = std::string(verb);
    }
    std::string out = esc(*label) + "  " + word + "\n";
    // What the daemon adds about the switch (a change set aside, a file
    // never approved).
    if (const auto* message = stringAt(result, "message")) {
        out += esc(*message) + "\n";
    }
    if (const auto* warning = stringAt(result, "warning")) {
        out += "warning: " + esc(*warning) + "\n";
    }
    return out;
}

std::string CtlFormat::reload(const JSONValue& result) {
    if (!result.isObject()) {
        return "ok\n";
    }
    std::string out = "reloaded: " + std::to_string(intAt(result, "jobs").value_or(0)) + " job(s)";
    if (intAt(result, "invalid").value_or(0) >= 1) {
        out += ", " + invalidAndWaiting(result, false);
    }
    return out + "\n";
}

std::string CtlFormat::tail(const JSONValue& result) {
    const auto* lines = arrayAt(result, "lines");
    if (!result.isObject() || result.asObject().empty() || lines == nullptr) {
        return {};
    }
    std::string out;
    if (isTrue(result, "truncated")) {
        out += "[earlier output not shown]\n";
    }
    bool any = false;
    for (const auto& line : *lines) {
        if (const auto* text = line.ifString()) {
            out += (any ? "\n" : "") + SafeText::escape(*text, true);
            any = true;
        }
    }
    if (any) {
        out += "\n";
    }
    return out;
}

}  // namespace marnow
