#include "MarnowPlatform/daemon/DaemonClock.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

namespace marnow {
namespace {

using namespace std::chrono_literals;

TEST(DaemonClockTest, DelaysRoundAsTimersAskForThem) {
    EXPECT_EQ(DaemonClock::roundedUpMilliseconds(0), 1ms);
    EXPECT_EQ(DaemonClock::roundedUpMilliseconds(1.0001), 1001ms);
    EXPECT_EQ(DaemonClock::roundedUpMilliseconds(-5), 1ms);
    EXPECT_EQ(DaemonClock::truncatedMilliseconds(3.2, 0), 3200ms);
    EXPECT_EQ(DaemonClock::truncatedMilliseconds(0.0109, 50), 50ms);
    EXPECT_EQ(DaemonClock::truncatedMilliseconds(1.0, 50), 1000ms);
}

TEST(DaemonClockTest, ManualTimersFireInDeadlineOrderAndTimersArmedOnTheWayCount) {
    asio::io_context io;
    ManualDaemonClock clock;
    std::vector<std::string> fired;
    const auto settle = [&] {
        io.restart();
        io.poll();
    };
    clock.after(io, 300ms, [&] { fired.push_back("c@" + std::to_string(clock.now().count() / 1000000)); });
    clock.after(io, 100ms, [&] {
        fired.push_back("a@" + std::to_string(clock.now().count() / 1000000));
        clock.after(io, 50ms, [&] { fired.push_back("b@" + std::to_string(clock.now().count() / 1000000)); });
    });
    auto cancelled = clock.after(io, 200ms, [&] { fired.push_back("never"); });
    cancelled->cancel();

    clock.advance(120ms, settle);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@100"}));
    EXPECT_EQ(clock.now(), 120ms);
    clock.advance(1s, settle);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@100", "b@150", "c@300"}));
    EXPECT_EQ(clock.now(), 1120ms);
    EXPECT_EQ(clock.pending(), 0u);
    EXPECT_EQ(clock.uptimeNanos(), 1120000000u);
}

TEST(DaemonClockTest, SystemTimerFiresOnTheIoContextUnlessCancelled) {
    asio::io_context io;
    SystemDaemonClock clock;
    int fired = 0;
    clock.after(io, 1ms, [&] { ++fired; });
    auto cancelled = clock.after(io, 1ms, [&] { fired += 100; });
    cancelled->cancel();
    io.run();
    EXPECT_EQ(fired, 1);
}

TEST(DaemonClockTest, ACancelledSystemTimerLeavesNoWaitOnTheIoContext) {
    // An armed timer keeps the io_context busy until its deadline; once
    // cancelled, from any thread, it lets go at once, so an idle daemon is
    // never woken for a timer nobody wants.
    for (const bool fromAnotherThread : {false, true}) {
        SCOPED_TRACE(fromAnotherThread ? "cancelled from another thread" : "cancelled on the executor");
        asio::io_context io;
        SystemDaemonClock clock;
        bool fired = false;
        auto handle = clock.after(io, std::chrono::hours(1), [&] { fired = true; });
        io.poll();  // the timer is armed
        EXPECT_FALSE(io.stopped()) << "the armed timer is work";
        if (fromAnotherThread) {
            std::thread([&] { handle->cancel(); }).join();
        } else {
            handle->cancel();
        }
        io.poll();
        EXPECT_TRUE(io.stopped()) << "nothing is left to wait for";
        EXPECT_FALSE(fired);
    }
}

}  // namespace
}  // namespace marnow
