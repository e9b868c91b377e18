// CtlFormat: the daemon's JSON answers as the text marnowctl prints for
// people, and the two layouts every verb prints through (a column table and
// a key-value block). CtlClock is the time source of every renderer that
// shows a time; tests pass a fixed one.
//
// Every text taken from a result is escaped (SafeText, one-line form; log
// lines keep tabs and line feeds) before it is placed, and table and block
// escape again (escaping is idempotent). Widths count user-perceived
// characters (grapheme clusters), so a letter with combining marks is one
// column. A key of the wrong JSON kind counts as absent.
//
// Pure functions; any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/JSONValue.hpp"

namespace date {
class time_zone;
}

namespace marnow {

struct CtlClock {
    std::chrono::system_clock::time_point now;
    const date::time_zone* timeZone = nullptr;  // nullptr: UTC

    CtlClock() = default;
    CtlClock(std::chrono::system_clock::time_point nowIn, const date::time_zone* timeZoneIn)
        : now(nowIn), timeZone(timeZoneIn) {}

    // The current instant in the system's time zone (UTC when it cannot be found).
    static CtlClock live();
    // A fixed instant (Unix seconds) in the named zone, for tests; UTC when
    // the zone is unknown.
    static CtlClock fixed(std::int64_t unixSeconds, std::string_view zoneName = "UTC");
};

struct CtlFormat {
    CtlFormat() = delete;

    enum class Align { left, right };
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    static std::string safe(std::string_view text, bool multiline = false);
    // Columns padded to the widest cell; a right column pads before the
    // cell, a left one after it (never after a row's last cell); cells joined
    // by two blanks; no line ends with a blank; ends with a line feed.
    static std::string table(const std::vector<std::string>& headers,
                             const std::vector<std::vector<std::string>>& rows,
                             const std::optional<std::vector<Align>>& align = std::nullopt);
    // The title line (when given), then "  key<pad>  value" per pair.
    static std::string block(const std::optional<std::string>& title, const Pairs& pairs);
    // "now", "in 2s", "1h ago".
    static std::string relative(std::int64_t unixSeconds, const CtlClock& clock);
    // "yyyy-MM-dd HH:mm" in the clock's time zone.
    static std::string clockTime(std::int64_t unixSeconds, const CtlClock& clock);
    // "59s", "1m", "1h01m", "1d1h".
    static std::string durationText(std::int64_t seconds);

    // The job table, the count line and, when `waitingFiles` is above 0,
    // the line that counts the job files waiting for approval.
    static std::string list(const JSONValue::Array& jobs, const CtlClock& clock,
                            std::int64_t waitingFiles = 0);
    static std::string status(const JSONValue& result, const CtlClock& clock);
    static std::string health(const JSONValue& result, const CtlClock& clock);
    static std::string notices(const JSONValue& result, const CtlClock& clock);
    static std::string action(std::string_view verb, const JSONValue& result);
    static std::string reload(const JSONValue& result);
    static std::string tail(const JSONValue& result);

    // The display width of a text: its grapheme clusters.
    static std::size_t width(std::string_view text);

    // Texts of one job summary (exposed for the verbs that show one job).
    static std::string stateText(const JSONValue& summary);
    // Why a job is held, kept native or not run as its file says.
    static std::string noteText(const JSONValue& summary);
    // Why the last start of an enabled root job did not happen (the helper
    // refused it or could not be asked): "not started: " and the escaped
    // lastSkip; empty for any other job.
    static std::string rootSkipText(const JSONValue& summary);
    // What a start waits for: the governor's reason without the queue
    // position (the network at agent start with the time left, a free slot
    // under the concurrency limit, the load gate, higher-priority jobs), or
    // the throttle or crash-loop backoff; empty when no start waits.
    static std::string waitText(const JSONValue& summary);
    // "jobs/<label>.json waits for your approval: marnowctl approve <label>"
    static std::string waitingFileText(std::string_view label);
    // "1 job file waits for approval: marnowctl approve --list" and a line
    // feed ("N job files wait ..."); empty for none.
    static std::string waitingFilesText(std::int64_t count);
    static std::string exitText(const JSONValue* lastExit, const CtlClock& clock);
    // For a root job whose last exit is unknown: when the helper started it
    // (this daemon does not see its end); nothing for any other job or
    // exit. list shows "unknown (started <relative>)", status "unknown:
    // started by the helper <relative> (<date and time>)".
    static std::optional<std::int64_t> rootStartedAt(const JSONValue& summary);
    static std::optional<std::string> calendarCountText(std::int64_t count);
};

}  // namespace marnow
