// POSIX TZ rules: what parses, and offsets either side of the changes of a
// northern, a southern half-hour and a no-DST rule.
#include <gtest/gtest.h>

#include "core/scheduling/PosixTimeZoneRule.hpp"
#include "tests/core/scheduling/StepTimeZone.hpp"

namespace marnow {
namespace {

using scheduletest::utcSeconds;

TEST(PosixTimeZoneRuleTest, ParsesOnlyTheGrammar) {
    for (const char* good :
         {"UTC0", "JST-9", "EST5EDT", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3",
          "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "<-04>4<-03>,M9.1.6/24,M4.1.6/24",
          "IST-2IDT,M3.4.4/26,M10.5.0", "XXX3YYY,J60/1:30,300/-1", "ABC+3:45:10DEF2:00"}) {
        EXPECT_TRUE(PosixTimeZoneRule::parse(good)) << good;
    }
    for (const char* bad :
         {"", "EST", "ES5", "EST5EDT,M3.2.0", "EST5EDT,M13.2.0,M11.1.0", "EST5EDT,M3.6.0,M11.1.0",
          "EST5EDT,M3.2.7,M11.1.0", "EST5EDT,J0,J365", "EST5EDT,366,1", "<+1>-1", "<+10", "EST25", "EST5:60",
          "EST5EDT,M3.2.0/168,M11.1.0", "EST5EDT,M3.2.0,M11.1.0x", "EST5 "}) {
        EXPECT_FALSE(PosixTimeZoneRule::parse(bad)) << bad;
    }
}

TEST(PosixTimeZoneRuleTest, OffsetsAroundTheChanges) {
    struct Case {
        const char* rule;
        std::int64_t at;
        std::int64_t offset;
    };
    const std::vector<Case> cases = {
        {"JST-9", utcSeconds(2050, 7, 1), 32400},
        {"EST5EDT", utcSeconds(2050, 7, 1), -14400},  // the assumed US rule
        // 13 March 2050 is the second Sunday; 02:00 EST is 07:00 UTC.
        {"EST5EDT,M3.2.0,M11.1.0", utcSeconds(2050, 3, 13, 7) - 1, -18000},
        {"EST5EDT,M3.2.0,M11.1.0", utcSeconds(2050, 3, 13, 7), -14400},
        // 6 November 2050 is the first Sunday; 02:00 EDT is 06:00 UTC.
        {"EST5EDT,M3.2.0,M11.1.0", utcSeconds(2050, 11, 6, 6) - 1, -14400},
        {"EST5EDT,M3.2.0,M11.1.0", utcSeconds(2050, 11, 6, 6), -18000},
        // Southern: DST from the first Sunday of October (2 October 2050,
        // 02:00 at +10:30 = 1 October 15:30 UTC) to the first Sunday of
        // April (3 April 2050, 02:00 at +11 = 2 April 15:00 UTC).
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utcSeconds(2050, 1, 1), 39600},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utcSeconds(2050, 4, 2, 15) - 1, 39600},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utcSeconds(2050, 4, 2, 15), 37800},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utcSeconds(2050, 10, 1, 15, 30) - 1, 37800},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utcSeconds(2050, 10, 1, 15, 30), 39600},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utcSeconds(2050, 12, 31, 23), 39600},
        // Last Sunday of March 2050 is the 27th; 01:00 UTC.
        {"CET-1CEST,M3.5.0,M10.5.0/3", utcSeconds(2050, 3, 27, 1) - 1, 3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", utcSeconds(2050, 3, 27, 1), 7200},
    };
    for (const Case& c : cases) {
        const auto rule = PosixTimeZoneRule::parse(c.rule);
        ASSERT_TRUE(rule) << c.rule;
        EXPECT_EQ(rule->offsetFromUTC(c.at), c.offset) << c.rule << " at " << c.at;
    }
}

}  // namespace
}  // namespace marnow
