// Heartbeat: the daemon's liveness record (run/heartbeat.json), rewritten at
// every tick of its loop.
//
// JSON: at (seconds since 1970), pid, bootSessionID, tick — all required.
// Plain value; thread-safe to read.
#pragma once

#include <cstdint>
#include <string>

#include "core/json/JSONValue.hpp"
#include "core/time/Date.hpp"

namespace marnow {

struct Heartbeat {
    Date at;
    std::int32_t pid = 0;
    std::string bootSessionID;
    std::int64_t tick = 0;

    Heartbeat() = default;
    Heartbeat(Date atIn, std::int32_t pidIn, std::string bootSessionIDIn, std::int64_t tickIn)
        : at(atIn), pid(pidIn), bootSessionID(std::move(bootSessionIDIn)), tick(tickIn) {}

    // Seconds from `at` to `now`; 0 when negative or not a number.
    double age(Date now) const noexcept;

    JSONValue toJSON() const;
    // Throws JobDecodingError (subject "a state record").
    static Heartbeat fromJSON(const JSONValue& value);

    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

}  // namespace marnow
