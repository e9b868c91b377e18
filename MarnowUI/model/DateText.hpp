// DateText: dates written in fixed patterns with English names, in a given
// time zone, whatever the user's regional settings (the app shows run times
// the same way on every machine).
//
//   timestamp(date, zone)   "2025-03-01 09:05:07"   (yyyy-MM-dd HH:mm:ss)
//   dayAndMinute(date, zone) "Sat 2025-03-01 09:05" (EEE yyyy-MM-dd HH:mm)
//   dayAndSecond(date, zone) "Sat 2025-03-01 09:05:07" (EEE yyyy-MM-dd
//                            HH:mm:ss), for times less than a minute apart
//
// The date is taken at its whole second, rounded down; the zone's offset at
// that instant is added and the fields are the proleptic Gregorian calendar's,
// worked out in 64-bit day numbers (civilFromDays), so every year within the
// limits is right. Years outside 0000-9999 are written with as many digits as
// they need and a minus sign when negative ("33658-09-27 01:46:40"). A date
// more than limitSeconds away from 1970 is "far in the future" or "far in the
// past"; one that is not a number is shown as 1970-01-01 00:00:00 UTC.
//
// Pure; safe from any thread (a TimeZone's rules never change).
#pragma once

#include <string>
#include <string_view>

#include "core/scheduling/TimeZone.hpp"
#include "core/time/Date.hpp"

namespace marnow::ui {

struct DateText {
    DateText() = delete;

    // About 316,000 years either side of 1970.
    static constexpr double limitSeconds = 1.0e13;
    static constexpr std::string_view farFuture = "far in the future";
    static constexpr std::string_view farPast = "far in the past";

    static std::string timestamp(Date date, const TimeZone& zone);
    static std::string dayAndMinute(Date date, const TimeZone& zone);
    static std::string dayAndSecond(Date date, const TimeZone& zone);
};

}  // namespace marnow::ui
