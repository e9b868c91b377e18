// ZoneinfoTimeZone: time zones read from the system's zoneinfo database
// (/usr/share/zoneinfo) through the date library's tz support.
//
// named("Europe/Berlin") gives the zone with the database's transitions.
// The compiled zone files list transitions only up to 2037; for later
// instants the rule in the file's footer (a POSIX TZ string such as
// "CET-1CEST,M3.5.0,M10.5.0/3") carries daylight saving on, as the C
// library does.
//
// The database is loaded once per process on first use; lookups are
// thread-safe, and the rules of a zone never change once built.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/scheduling/TimeZone.hpp"

namespace marnow {

struct ZoneinfoTimeZone {
    // The zone of that name in the database, or absent for a name the
    // database does not know (also for empty names and names with "..").
    static std::optional<TimeZone> named(std::string_view name);

    // The folder the database is read from.
    static std::string databaseFolder();
};

}  // namespace marnow
