// Triggers: what starts a job: at load, on an interval, on calendar entries,
// by its keep-alive rule, when watched paths change, or on request only
// (`manual`, which satisfies validation's need for a trigger).
//
// JSON form: the job file's `triggers` object. `atStart`, `calendar` (always
// an array), `keepAlive`, `watchPaths` and `manual` are always written,
// `interval` when present; other members are kept in `extras`. On reading,
// `calendar` may also be one calendar-entry object.
//
// A plain value; safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/job/CalendarEntry.hpp"
#include "core/job/KeepAlive.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {

struct Triggers {
    bool atStart = false;
    // Seconds between starts.
    std::optional<std::int64_t> interval;
    std::vector<CalendarEntry> calendar;
    KeepAlive keepAlive;
    std::vector<std::string> watchPaths;
    bool manual = false;
    // Members of the triggers object that the model does not know.
    JSONValue::Object extras;

    // The triggers read from an empty object: nothing starts the job.
    Triggers() = default;
    Triggers(bool atStartIn, std::optional<std::int64_t> intervalIn, std::vector<CalendarEntry> calendarIn,
             KeepAlive keepAliveIn, std::vector<std::string> watchPathsIn, bool manualIn)
        : atStart(atStartIn),
          interval(intervalIn),
          calendar(std::move(calendarIn)),
          keepAlive(std::move(keepAliveIn)),
          watchPaths(std::move(watchPathsIn)),
          manual(manualIn) {}

    // True when the job starts as soon as it is loaded: `atStart`, or a
    // keep-alive mode other than never (conditions alone wait until one
    // holds).
    bool runsAtLoad() const noexcept { return atStart || keepAlive.impliesRunAtLoad(); }

    JSONValue toJSON() const;
    // Throws JobDecodingError.
    static Triggers fromJSON(const JSONValue& value);

    friend bool operator==(const Triggers&, const Triggers&) = default;
};

}  // namespace marnow
