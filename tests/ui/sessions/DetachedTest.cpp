#include "MarnowUI/sessions/Detached.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

TEST(DetachedTest, QueuedThenRunsFromTheEventLoopEvenWhenTheValueIsAlreadyThere) {
    QObject context;
    int calls = 0;
    QFuture<int> chained = queuedThen(QtFuture::makeReadyFuture(20), &context, [&](int value) {
        ++calls;
        return value + 1;
    });
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(chained.isFinished());
    EXPECT_EQ(test::awaitFuture(chained), 21);
    EXPECT_EQ(calls, 1);

    // A void future and a void continuation.
    QFuture<void> done = queuedThen(QtFuture::makeReadyFuture(), &context, [&] { ++calls; });
    EXPECT_EQ(calls, 1);
    test::awaitFuture(done);
    EXPECT_EQ(calls, 2);
}

// Two askers while one read is out: one read runs, and each asker's own
// continuation runs (a future keeps one continuation only, so a shared one
// would leave the first chain without an end).
TEST(DetachedTest, ACoalescedReadRunsOnceAndEndsEveryAskersChain) {
    QObject context;
    auto tasks = std::make_shared<test::HeldTasks>();
    int reads = 0;
    CoalescedRead<int> status([&reads] { return ++reads; }, tasks);
    std::vector<int> seen;
    QFuture<void> first = queuedThen(status.read(), &context, [&](int value) { seen.push_back(value); });
    QFuture<void> second =
        queuedThen(status.read(), &context, [&](int value) { seen.push_back(value * 10); });
    ASSERT_EQ(tasks->size(), 1u) << "one read out";
    tasks->runAll();
    test::awaitFuture(first);
    test::awaitFuture(second);
    EXPECT_EQ(seen, (std::vector<int>{1, 10}));

    // Once it is in, the next asker starts a new read; a failure reaches
    // every asker.
    CoalescedRead<int> failing([]() -> int { throw std::runtime_error("no answer"); }, tasks);
    QFuture<int> a = failing.read();
    QFuture<int> b = failing.read();
    ASSERT_EQ(tasks->size(), 1u);
    tasks->runAll();
    test::awaitCondition([&] { return a.isFinished() && b.isFinished(); }, "both");
    EXPECT_THROW(a.result(), std::runtime_error);
    EXPECT_THROW(b.result(), std::runtime_error);
    (void)status.read();
    EXPECT_EQ(tasks->size(), 1u) << "a new read";
    tasks->runAll();
}

TEST(DetachedTest, QueuedThenPassesExceptionsOn) {
    QObject context;
    test::HeldTasks tasks;
    bool called = false;
    QFuture<int> failedWork = queuedThen(
        detached(tasks, []() -> int { throw std::runtime_error("work failed"); }), &context, [&](int value) {
            called = true;
            return value;
        });
    QFuture<int> failedContinuation = queuedThen(QtFuture::makeReadyFuture(1), &context, [](int) -> int {
        throw std::runtime_error("continuation failed");
    });
    tasks.runAll();
    test::awaitCondition([&] { return failedWork.isFinished() && failedContinuation.isFinished(); }, "both");
    EXPECT_FALSE(called);
    EXPECT_THROW(failedWork.result(), std::runtime_error);
    EXPECT_THROW(failedContinuation.result(), std::runtime_error);
}

TEST(DetachedTest, QueuedThenGivesAContinuationThatTakesTheFutureTheFailureToo) {
    QObject context;
    test::HeldTasks tasks;
    std::string seen;
    bool finishedSeen = false;
    QFuture<int> failed =
        queuedThen(detached(tasks, []() -> int { throw std::runtime_error("work failed"); }), &context,
                   [&](QFuture<int> done) {
                       try {
                           return done.result();
                       } catch (const std::runtime_error& error) {
                           seen = error.what();
                           return -1;
                       }
                   });
    QFuture<void> passed = queuedThen(QtFuture::makeReadyFuture(), &context,
                                      [&](QFuture<void> done) { finishedSeen = done.isFinished(); });
    EXPECT_FALSE(failed.isFinished());
    EXPECT_FALSE(passed.isFinished());
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(finishedSeen);
    tasks.runAll();
    EXPECT_EQ(test::awaitFuture(failed), -1);
    test::awaitFuture(passed);
    EXPECT_EQ(seen, "work failed");
    EXPECT_TRUE(finishedSeen);

    // Canceled without an exception: not called.
    QPromise<int> dropped;
    dropped.start();
    QFuture<int> canceled =
        queuedThen(dropped.future(), &context, [&](QFuture<int>) { return seen = "called", 0; });
    dropped.future().cancel();
    dropped.finish();
    test::awaitCondition([&] { return canceled.isFinished(); }, "the canceled chain");
    EXPECT_TRUE(canceled.isCanceled());
    EXPECT_EQ(seen, "work failed");
}

TEST(DetachedTest, QueuedThenForAContextThatIsGoneIsCanceled) {
    test::HeldTasks tasks;
    bool called = false;
    // Gone before the work finishes, and gone after it finished but before
    // the event loop ran.
    auto early = std::make_unique<QObject>();
    QFuture<int> first = queuedThen(detached(tasks, [] { return 1; }), early.get(),
                                    [&](int value) { return called = true, value; });
    early.reset();
    tasks.runAll();
    auto late = std::make_unique<QObject>();
    QFuture<int> second =
        queuedThen(QtFuture::makeReadyFuture(2), late.get(), [&](int value) { return called = true, value; });
    late.reset();
    test::awaitCondition([&] { return first.isFinished() && second.isFinished(); }, "both");
    EXPECT_TRUE(first.isCanceled());
    EXPECT_TRUE(second.isCanceled());
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace marnow::ui
