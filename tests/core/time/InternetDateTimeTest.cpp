#include "core/time/InternetDateTime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace marnow {
namespace {

TEST(InternetDateTime, ReadsUtcAndOffsetsToTheSecond) {
    const struct {
        const char* text;
        double seconds;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2025-03-01T09:30:00Z", 1740821400},
        {"2025-03-01T10:30:00+01:00", 1740821400},
        {"2025-03-01T04:00:00-05:30", 1740821400},
        {"2025-03-01t09:30:00z", 1740821400},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"1969-12-31T23:59:59Z", -1},
    };
    for (const auto& c : cases) {
        const auto parsed = parseInternetDateTime(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->secondsSince1970(), c.seconds) << c.text;
    }
}

TEST(InternetDateTime, RefusesEverythingElse) {
    for (const char* text : {
             "2025-03-01T09:30:00.5Z",     // fractional seconds
             "2025-03-01T09:30:00.000Z",   // fractional seconds, zero
             "2025-03-01T09:30:00",        // no offset
             "2025-03-01 09:30:00Z",       // a space for the T
             "2025-13-01T09:30:00Z",       // month 13
             "2025-02-30T09:30:00Z",       // 30 February
             "2025-02-29T09:30:00Z",       // not a leap year
             "2025-03-01T24:00:00Z",       // hour 24
             "2025-03-01T09:60:00Z",       // minute 60
             "2025-03-01T09:30:60Z",       // leap second
             "2025-03-01T09:30:00+24:00",  // offset hour 24
             "2025-03-01T09:30:00+0100",   // offset without a colon
             " 2025-03-01T09:30:00Z",      // leading blank
             "2025-03-01T09:30:00Z ",      // trailing blank
             "2025-3-01T09:30:00Z",        // short month
             "+025-03-01T09:30:00Z",       // sign in the year
             "",
         }) {
        EXPECT_FALSE(parseInternetDateTime(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace marnow
