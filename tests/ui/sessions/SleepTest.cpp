/*
 * Checks that BoottimeSleep waits end on time or on cancellation, and that ImmediateSleep finishes
 * at once while keeping the seconds it was asked for.
 */
#include "MarnowUI/sessions/Sleep.hpp"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

TEST(SleepTest, BoottimeSleepEndsAfterItsTime) {
    BoottimeSleep sleep;
    QElapsedTimer timer;
    timer.start();
    test::awaitFuture(sleep.after(0.05));
    // elapsed() counts whole milliseconds, so 49 leaves one millisecond for rounding on a 50 ms
    // wait.
    EXPECT_GE(timer.elapsed(), 49);
    EXPECT_TRUE(sleep.after(0).isFinished());
    EXPECT_TRUE(sleep.after(-1).isFinished());
}

TEST(SleepTest, CancellingEndsEveryWaitEarlyAndNormally) {
    BoottimeSleep sleep;
    // Counted once the sleep exists, so only descriptors opened after this point can change the
    // number.
    const int descriptors = marnow::test::openDescriptorCount();
    Cancellation cancel;
    QFuture<void> first = sleep.after(3600, cancel);
    QFuture<void> second = sleep.after(60, cancel);
    test::processEventsFor(std::chrono::milliseconds(30));
    EXPECT_FALSE(first.isFinished());
    cancel.cancel();
    // Cancelling a second time must be harmless.
    cancel.cancel();
    test::awaitFuture(first);
    test::awaitFuture(second);
    EXPECT_FALSE(first.isCanceled());
    EXPECT_TRUE(cancel.isCancelled());
    // A wait asked for after the cancellation ends at once.
    EXPECT_TRUE(sleep.after(60, cancel).isFinished());
    // Gives the event loop time to release what the waits held before descriptors are counted
    // again.
    test::processEventsFor(std::chrono::milliseconds(10));
    EXPECT_EQ(marnow::test::openDescriptorCount(), descriptors);
}

TEST(SleepTest, ImmediateSleepRecordsWhatWasAsked) {
    ImmediateSleep sleep;
    EXPECT_TRUE(sleep.after(1.2).isFinished());
    EXPECT_TRUE(sleep.after(10).isFinished());
    EXPECT_EQ(sleep.requested(), (std::vector<double>{1.2, 10}));
}

}  // namespace
}  // namespace marnow::ui
