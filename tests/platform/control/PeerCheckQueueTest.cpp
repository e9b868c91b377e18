#include "MarnowPlatform/control/PeerCheckQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using Admission = PeerCheckQueue::Admission;

// A check that waits until released, as a stat of a program on a volume that
// stopped answering does.
struct Hang {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};

    std::function<void()> check() {
        return [this, released = released] {
            ++begun;
            released.wait();
            ++ended;
        };
    }
};

// Checks of one program that hangs hold one thread, however many come; once
// the running one outlived the time-out, further checks of that program are
// turned away at once without a thread, while other programs' checks run
// meanwhile. When the hung check returns, its group ends and the program is
// asked again.
TEST(PeerCheckQueueTest, AProgramThatHangsHoldsOneThreadAndNoOtherProgramWaits) {
    auto clock = std::make_shared<ManualControlClock>();
    Hang hang;
    {
        PeerCheckQueue queue(clock, 2.0, 4, "test.peer");
        ASSERT_EQ(queue.submit("/dead/app", hang.check()), Admission::queued);
        ASSERT_TRUE(test::eventually([&] { return hang.begun == 1; }));
        // Within the time-out, more of the same program wait behind it.
        std::atomic<int> behind{0};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(queue.submit("/dead/app", [&] { ++behind; }), Admission::queued);
        }
        EXPECT_EQ(queue.threads(), 1u);
        EXPECT_EQ(queue.waiting(), 2u);

        // Another program is checked at once on a thread of its own.
        std::atomic<int> other{0};
        EXPECT_EQ(queue.submit("/usr/bin/app", [&] { ++other; }), Admission::queued);
        ASSERT_TRUE(test::eventually([&] { return other == 1; }));
        ASSERT_TRUE(test::eventually([&] { return queue.threads() == 1u; })) << "the other group ended";

        // Past the time-out: every further check of the dead program is
        // turned away at once, and no thread is made for it.
        clock->advance(2.01);
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(queue.submit("/dead/app", hang.check()), Admission::stalled);
        }
        EXPECT_EQ(queue.threads(), 1u);
        EXPECT_EQ(hang.begun, 1);
        EXPECT_EQ(queue.submit("/usr/bin/app", [&] { ++other; }), Admission::queued);
        ASSERT_TRUE(test::eventually([&] { return other == 2; }));

        // The hung check returns: the checks behind it run, the group ends,
        // and the program is asked again.
        hang.release.set_value();
        ASSERT_TRUE(test::eventually([&] { return behind == 2 && queue.threads() == 0u; }));
        std::atomic<int> again{0};
        EXPECT_EQ(queue.submit("/dead/app", [&] { ++again; }), Admission::queued);
        ASSERT_TRUE(test::eventually([&] { return again == 1; }));
    }
    EXPECT_EQ(hang.ended, 1);
}

// Distinct programs that hang hold one thread each; checks waiting for their
// turn are bounded over all programs, and a destroyed queue drops what waits
// without waiting for what runs.
TEST(PeerCheckQueueTest, WaitingChecksAreBoundedAndADestroyedQueueWaitsForNothing) {
    auto clock = std::make_shared<ManualControlClock>();
    Hang hang;
    std::atomic<int> ranAfterDestruction{0};
    {
        PeerCheckQueue queue(clock, 2.0, 3, "test.peer");
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(queue.submit("/dead/" + std::to_string(i), hang.check()), Admission::queued);
        }
        ASSERT_TRUE(test::eventually([&] { return hang.begun == 3; }));
        EXPECT_EQ(queue.threads(), 3u);
        // Running checks do not count as waiting; three wait behind them.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(queue.submit("/dead/" + std::to_string(i), [&] { ++ranAfterDestruction; }),
                      Admission::queued);
        }
        EXPECT_EQ(queue.submit("/dead/0", [] {}), Admission::busy);
        EXPECT_EQ(queue.submit("/usr/bin/app", [] {}), Admission::busy);
        EXPECT_EQ(queue.waiting(), 3u);
    }
    hang.release.set_value();
    ASSERT_TRUE(test::eventually([&] { return hang.ended == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ranAfterDestruction, 0) << "what waited went with the queue";
}

}  // namespace
}  // namespace marnow
