// The real clocks' sleeps: the time passes on the clock they measure, and a
// stop request ends a long sleep at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "MarnowPlatform/watch/WaitClock.hpp"

namespace marnow {
namespace {

using namespace std::chrono_literals;

TEST(WaitClockTest, ASleepLastsItsDurationOnItsOwnClockAndAStopEndsALongOne) {
    const std::shared_ptr<WaitClock> clocks[] = {std::make_shared<ContinuousClock>(),
                                                 std::make_shared<UptimeClock>()};
    for (const auto& clock : clocks) {
        const auto before = clock->now();
        EXPECT_TRUE(clock->sleepFor(30ms, {}));
        EXPECT_GE(clock->now() - before, 30ms);
        EXPECT_TRUE(clock->sleepFor(0ms, {}));

        std::stop_source stop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(20ms);
            stop.request_stop();
        });
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_FALSE(clock->sleepFor(1h, stop.get_token()));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
        stopper.join();
        EXPECT_FALSE(clock->sleepFor(1h, stop.get_token())) << "a stop requested before the sleep";
    }
}

}  // namespace
}  // namespace marnow
