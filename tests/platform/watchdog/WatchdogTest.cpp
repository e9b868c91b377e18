#include "MarnowPlatform/watchdog/Watchdog.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "MarnowPlatform/log/LogSink.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using namespace std::chrono_literals;

using test::eventually;

class WatchdogTest : public ::testing::Test {
  protected:
    Watchdog::StuckHandler record() {
        return [this](double silence) {
            std::lock_guard lock(mutex_);
            calls_.push_back(silence);
        };
    }
    std::vector<double> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Moves virtual time in steps of `step`, each after the watch thread has
    // gone back to sleep.
    void pass(WaitClock::Duration total, WaitClock::Duration step, const std::function<void()>& each = {}) {
        for (WaitClock::Duration done{}; done < total; done += step) {
            ASSERT_TRUE(clock_->waitForSleepers(1));
            clock_->advance(step);
            if (each) {
                each();
            }
        }
    }

    std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped_{sink_};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::mutex mutex_;
    std::vector<double> calls_;
};

TEST(WatchdogInterval, IsAQuarterOfTheLimitWithinBounds) {
    const std::pair<double, WaitClock::Duration> cases[] = {
        {120, 1s}, {4, 1s}, {2, 500ms}, {0.2, 50ms}, {0.04, 20ms}, {0.001, 20ms}, {0.1234567, 30864us},
    };
    for (const auto& [limit, expected] : cases) {
        EXPECT_EQ(Watchdog::interval(limit), expected) << limit;
    }
}

TEST_F(WatchdogTest, ADisabledWatchdogStartsNoThread) {
    for (const double limit : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
        Watchdog watchdog(limit, record(), clock_);
        watchdog.start();
        EXPECT_FALSE(clock_->waitForSleepers(1, 20ms)) << limit;
        clock_->advance(1h);
        EXPECT_FALSE(watchdog.hasFired());
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(WatchdogTest, FiresOnceWhenTheSilenceExceedsTheLimit) {
    Watchdog watchdog(120, record(), clock_);
    clock_->advance(1000s);  // before start(): never silence
    watchdog.start();
    pass(120s, 1s);
    EXPECT_FALSE(watchdog.hasFired()) << "a silence of exactly the limit is no stall";
    ASSERT_TRUE(clock_->waitForSleepers(1));
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return calls().size() == 1; }));
    EXPECT_EQ(calls()[0], 121.0);
    EXPECT_TRUE(watchdog.hasFired());
    EXPECT_TRUE(sink_->contains("watchdog.stuck limitSeconds=120 silentSeconds=121"));

    // Its thread has ended: a longer stall changes nothing.
    EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));
    clock_->advance(1h);
    EXPECT_EQ(calls().size(), 1U);
    EXPECT_EQ(sink_->entries().size(), 1U);
}

TEST_F(WatchdogTest, BeatsKeepItQuietAndStopEndsIt) {
    Watchdog watchdog(10, record(), clock_);
    watchdog.start();
    int step = 0;
    pass(600s, 1s, [&] {
        if (++step % 7 == 0) {
            watchdog.beat();
        }
    });
    watchdog.beat();
    pass(9s, 1s);  // a stall not yet past the limit
    ASSERT_TRUE(clock_->waitForSleepers(1));
    watchdog.stop();
    clock_->advance(1s);
    EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 0; })) << "the thread ends at its next wake-up";
    clock_->advance(1h);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(watchdog.hasFired());
}

// The daemon's stall callback ends the process: run it for real in a child,
// on the real uptime clock with a short limit.
TEST(WatchdogProcess, EndsAStuckProcessWithStatusOne) {
    const auto started = std::chrono::steady_clock::now();
    const int status = test::runInChild([] {
        auto sink = std::make_shared<MemoryLogSink>();
        LogSinks::install(sink);
        Watchdog watchdog(0.2, [sink](double silence) {
            ::_exit(sink->contains("watchdog.stuck") && silence > 0.2 ? 1 : 2);
        });
        watchdog.start();
        // Progress for a while: no stall.
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(50ms);
            watchdog.beat();
        }
        // Then the main work hangs.
        std::this_thread::sleep_for(30s);
        return 0;
    });
    EXPECT_EQ(status, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace marnow
