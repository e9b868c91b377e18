// DateText: dates written in fixed patterns with English names, in a given
// time zone, whatever the user's regional settings (the app shows run times
// the same way on every machine).
//
//   timestamp(date, zone)   "2025-03-01 09:05:07"   (yyyy-MM-dd HH:mm:ss)
//   dayAndMinute(date, zone) "Sat 2025-03-01 09:05" (EEE yyyy-MM-dd HH:mm)
//
// The date is taken at its whole second, rounded down; the zone's offset at
// that instant is added and the fields are the proleptic Gregorian calendar's
// (date's civil algorithms). Years outside 0000-9999 are written with as many
// digits as they need and a minus sign when negative.
//
// Pure; safe from any thread (a TimeZone's rules never change).
#pragma once

#include <string>

#include "core/scheduling/TimeZone.hpp"
#include "core/time/Date.hpp"

namespace marnow::ui {

struct DateText {
    DateText() = delete;

    static std::string timestamp(Date date, const TimeZone& zone);
    static std::string dayAndMinute(Date date, const TimeZone& zone);
};

}  // namespace marnow::ui
