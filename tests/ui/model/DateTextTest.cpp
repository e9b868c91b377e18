#include "MarnowUI/model/DateText.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace marnow::ui
