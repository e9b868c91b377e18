#include "MarnowUI/model/DateText.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "MarnowPlatform/time/ZoneinfoTimeZone.hpp"

namespace marnow::ui {
namespace {

TEST(DateTextTest, FixedPatternsInTheGivenZone) {
    const Date date(1740819907.75);  // 2025-03-01 09:05:07.75 UTC, a Saturday
    EXPECT_EQ(DateText::timestamp(date, TimeZone::utc()), "2025-03-01 09:05:07");
    EXPECT_EQ(DateText::dayAndMinute(date, TimeZone::utc()), "Sat 2025-03-01 09:05");
    EXPECT_EQ(DateText::timestamp(date, TimeZone::fixed(-3 * 3600 - 1800)), "2025-03-01 05:35:07");
    const std::optional<TimeZone> berlin = ZoneinfoTimeZone::named("Europe/Berlin");
    ASSERT_TRUE(berlin);
    EXPECT_EQ(DateText::timestamp(date, *berlin), "2025-03-01 10:05:07");
    // Summer time.
    EXPECT_EQ(DateText::timestamp(Date(1751360400), *berlin), "2025-07-01 11:00:00");
    // Before 1970, and whole seconds rounded down.
    EXPECT_EQ(DateText::timestamp(Date(-0.5), TimeZone::utc()), "1969-12-31 23:59:59");
    EXPECT_EQ(DateText::dayAndMinute(Date(0), TimeZone::utc()), "Thu 1970-01-01 00:00");
}

// Years beyond a 16-bit integer: the date library keeps its year in a short
// and wrote 1e12 s as "-31878-09-27". Expected dates from GNU date -u, their
// weekdays from Python's calendar over the 400-year cycle.
TEST(DateTextTest, FarYearsAreWrittenWhole) {
    struct Case {
        double seconds;
        const char* timestamp;
        const char* dayAndMinute;
    };
    const Case cases[] = {
        {971890963199, "32767-12-31 23:59:59", "Sun 32767-12-31 23:59"},
        {971890963200, "32768-01-01 00:00:00", "Mon 32768-01-01 00:00"},
        {1e12, "33658-09-27 01:46:40", "Fri 33658-09-27 01:46"},
        {9999999999999, "318857-05-20 17:46:39", "Sun 318857-05-20 17:46"},
        {-62167219200, "0000-01-01 00:00:00", "Sat 0000-01-01 00:00"},
        {-62167219201, "-001-12-31 23:59:59", "Fri -001-12-31 23:59"},
        {-9999999999999, "-314918-08-13 06:13:21", "Sun -314918-08-13 06:13"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateText::timestamp(Date(c.seconds), TimeZone::utc()), c.timestamp) << c.seconds;
        EXPECT_EQ(DateText::dayAndMinute(Date(c.seconds), TimeZone::utc()), c.dayAndMinute) << c.seconds;
    }
    // The zone's offset moves a far date like any other.
    EXPECT_EQ(DateText::timestamp(Date(1e12), TimeZone::fixed(23 * 3600)), "33658-09-28 00:46:40");
}

TEST(DateTextTest, DatesBeyondTheLimitsSaySo) {
    for (const double seconds : {DateText::limitSeconds + 1, 1e300, HUGE_VAL}) {
        EXPECT_EQ(DateText::timestamp(Date(seconds), TimeZone::utc()), "far in the future") << seconds;
        EXPECT_EQ(DateText::dayAndMinute(Date(seconds), TimeZone::utc()), "far in the future") << seconds;
        EXPECT_EQ(DateText::timestamp(Date(-seconds), TimeZone::utc()), "far in the past") << seconds;
    }
    EXPECT_EQ(DateText::timestamp(Date(DateText::limitSeconds), TimeZone::utc()), "318857-05-20 17:46:40");
}

}  // namespace
}  // namespace marnow::ui
