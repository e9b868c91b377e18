#include "MarnowUI/model/FrequencySteps.hpp"

#include <gtest/gtest.h>

namespace marnow::ui {
namespace {

TEST(FrequencyStepsTest, NearestStepOnALogarithmicScale) {
    const std::vector<std::pair<std::int64_t, int>> cases = {
        {0, 0},   {1, 0}, {-5, 0},          {60, 0},      {84, 0},     {85, 1},
        {120, 1}, {2, 0}, {10'000'000, 13}, {604800, 13}, {86400, 11}, {5000, 6},
    };
    for (const auto& [seconds, index] : cases) {
        EXPECT_EQ(FrequencySteps::nearestIndex(seconds), index) << seconds;
    }
    for (int i = 0; i <= FrequencySteps::lastIndex; ++i) {
        EXPECT_EQ(FrequencySteps::nearestIndex(FrequencySteps::seconds[static_cast<std::size_t>(i)]), i);
    }
}

TEST(FrequencyStepsTest, Labels) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {60, "every 1m"},     {90, "every 1m30s"},       {3600, "every 1h"},    {86400, "every 1d"},
        {604800, "every 1w"}, {691200, "every 8d"},      {1209600, "every 2w"}, {0, "every 0s"},
        {-3, "every 0s"},     {90061, "every 1d1h1m1s"},
    };
    for (const auto& [seconds, label] : cases) {
        EXPECT_EQ(FrequencySteps::labelForSeconds(seconds), label) << seconds;
    }
    EXPECT_EQ(FrequencySteps::labelForIndex(-1), "every 1m");
    EXPECT_EQ(FrequencySteps::labelForIndex(0), "every 1m");
    EXPECT_EQ(FrequencySteps::labelForIndex(5), "every 30m");
    EXPECT_EQ(FrequencySteps::labelForIndex(13), "every 1w");
    EXPECT_EQ(FrequencySteps::labelForIndex(14), "every 1w");
    EXPECT_EQ(FrequencySteps::labelForIndex(99), "every 1w");
}

TEST(FrequencyStepsTest, ApproximatePeriodOfACalendar) {
    const auto entry = [](std::optional<std::int64_t> minute, std::optional<std::int64_t> hour,
                          std::optional<std::int64_t> day, std::optional<std::int64_t> weekday,
                          std::optional<std::int64_t> month) {
        return CalendarEntry(minute, hour, day, weekday, month);
    };
    EXPECT_EQ(FrequencySteps::approximatePeriod({}), 86400);
    EXPECT_EQ(FrequencySteps::approximatePeriod({entry(0, 9, {}, {}, {}), entry(0, 21, {}, {}, {})}), 43200);
    EXPECT_EQ(FrequencySteps::approximatePeriod({entry(0, {}, {}, {}, {}), entry(15, {}, {}, {}, {}),
                                                 entry(30, {}, {}, {}, {}), entry(45, {}, {}, {}, {})}),
              900);
    EXPECT_EQ(FrequencySteps::approximatePeriod({entry(0, 9, {}, 1, {})}), 604800);
    EXPECT_EQ(FrequencySteps::approximatePeriod({entry(0, 9, 1, {}, {})}), 604800);
    EXPECT_EQ(FrequencySteps::approximatePeriod({entry({}, {}, {}, {}, 3)}), 3600);
    EXPECT_EQ(FrequencySteps::approximatePeriod({entry(0, 9, {}, 1, {}), entry(5, {}, {}, {}, {})}), 302400);
    std::vector<CalendarEntry> hundred;
    for (int i = 0; i < 100; ++i) {
        hundred.push_back(entry(i % 60, {}, {}, {}, {}));
    }
    EXPECT_EQ(FrequencySteps::approximatePeriod(hundred), 60);
}

}  // namespace
}  // namespace marnow::ui
