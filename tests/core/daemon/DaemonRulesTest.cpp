#include "core/daemon/DaemonRules.hpp"

#include <gtest/gtest.h>

namespace marnow {
namespace {

using namespace DaemonRules;

TEST(DaemonRulesTest, ReadinessRetryDoublesUpToTheCap) {
    std::vector<double> delays;
    for (int m = 0; m < 6; ++m) {
        delays.push_back(readinessRetryDelay(m, 5, 60));
    }
    EXPECT_EQ(delays, (std::vector<double>{5, 10, 20, 40, 60, 60}));
    EXPECT_EQ(readinessRetryDelay(1000, 1e-9, 1e9), 65536e-9);
}

TEST(DaemonRulesTest, HealthyRunThresholdByKindOfJob) {
    Triggers interval;
    interval.interval = 600;
    EXPECT_EQ(healthyRunThreshold(interval, 10), 3600);
    interval.interval = 7200;
    EXPECT_EQ(healthyRunThreshold(interval, 10), 14400);

    Triggers calendarOnly;
    calendarOnly.calendar.resize(1);
    EXPECT_EQ(healthyRunThreshold(calendarOnly, 10), std::nullopt);

    Triggers keepAlive;
    keepAlive.keepAlive = KeepAlive::always();
    EXPECT_EQ(healthyRunThreshold(keepAlive, 10), 60);
    EXPECT_EQ(healthyRunThreshold(keepAlive, 120), 120);
    EXPECT_EQ(healthyRunThreshold(keepAlive, 0), 60);

    Triggers atStartWithInterval;
    atStartWithInterval.atStart = true;
    atStartWithInterval.interval = 600;
    EXPECT_EQ(healthyRunThreshold(atStartWithInterval, 10), 60);
}

TEST(DaemonRulesTest, TickDelayIsBoundedByTheMaximumAndTheFloor) {
    const Date now(1000);
    EXPECT_EQ(nextTickDelay(now, {}, 10), 10);
    EXPECT_NEAR(nextTickDelay(now, {Date(1003.2), Date(1020)}, 10), 3.2, 1e-9);
    EXPECT_EQ(nextTickDelay(now, {Date(1000.01)}, 10), 0.05);
    EXPECT_EQ(nextTickDelay(now, {Date(900)}, 10), 0.05);
}

TEST(DaemonRulesTest, SecondsTextKeepsOneDigitAfterThePoint) {
    EXPECT_EQ(secondsText(5), "5.0");
    EXPECT_EQ(secondsText(30), "30.0");
    EXPECT_EQ(secondsText(2.5), "2.5");
}

TEST(DaemonRulesTest, SameSkipReasonIsRecordedOncePerIntervalAndCountsWhatItLeftOut) {
    SkipRecordState state;
    int written = 0;
    std::vector<std::int64_t> suppressedAtWrite;
    for (int minute = 0; minute <= 120; ++minute) {
        const Date now(minute * 60.0);
        if (state.shouldRecord("waiting", now, 3600)) {
            ++written;
            suppressedAtWrite.push_back(state.suppressed);
            state.recorded("waiting", now);
        }
    }
    EXPECT_EQ(written, 3);  // minutes 0, 60 and 120
    EXPECT_EQ(suppressedAtWrite, (std::vector<std::int64_t>{0, 59, 59}));
    EXPECT_TRUE(state.shouldRecord("another reason", Date(7201), 3600));
}

}  // namespace
}  // namespace marnow
