#include "MarnowUI/sessions/Detached.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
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
    // Canceled by the context's end itself: nothing it waited for stays
    // behind in the event queue (at the application's end, the deletion of
    // such an event would finish its chain under the queue's lock).
    EXPECT_TRUE(second.isFinished() && second.isCanceled());
    test::awaitCondition([&] { return first.isFinished() && second.isFinished(); }, "both");
    EXPECT_TRUE(first.isCanceled());
    EXPECT_TRUE(second.isCanceled());
    EXPECT_FALSE(called);

    // The same for a wait with a time limit.
    test::TimerSleep sleep;
    auto waiting = std::make_unique<QObject>();
    QFuture<std::optional<int>> waited = waitWithin(QtFuture::makeReadyFuture(3), 10, sleep, waiting.get());
    waiting.reset();
    EXPECT_TRUE(waited.isFinished() && waited.isCanceled());
}

// Work that finishes on a pool thread while the GUI thread ends the
// context: the work's thread never touches the context, and each chain
// ends exactly once, called or canceled.
TEST(DetachedTest, QueuedThenSurvivesAContextEndingAsTheWorkFinishes) {
    constexpr int rounds = 2000;
    std::atomic<int> called{0};
    std::vector<QFuture<int>> chains;
    chains.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        auto context = std::make_unique<QObject>();
        auto go = std::make_shared<std::atomic<bool>>(false);
        QFuture<int> work = detached(*TaskRunner::pool(), [go, i] {
            while (!go->load()) {
                std::this_thread::yield();
            }
            return i;
        });
        chains.push_back(queuedThen(std::move(work), context.get(), [&called](int value) {
            ++called;
            return value;
        }));
        go->store(true);
        if (i % 2 == 0) {
            std::this_thread::yield();
        }
        context.reset();
    }
    test::awaitCondition(
        [&] {
            return std::all_of(chains.begin(), chains.end(), [](const auto& f) { return f.isFinished(); });
        },
        "every chain");
    for (const auto& chain : chains) {
        EXPECT_TRUE(chain.isCanceled());
    }
    EXPECT_EQ(called.load(), 0) << "never called after its context ended";
}

// The purposes have pools of their own: file work that hangs never holds
// up a daemon request.
TEST(DetachedTest, DaemonRequestsAndFileWorkRunOnPoolsOfTheirOwn) {
    EXPECT_NE(&controlThreadPool(), &fileThreadPool());
    EXPECT_NE(&controlThreadPool(), &appThreadPool());
    EXPECT_NE(&fileThreadPool(), &appThreadPool());
    test::DeadMount mount;
    const int threads = fileThreadPool().maxThreadCount();
    for (int i = 0; i < threads; ++i) {
        (void)detached(*TaskRunner::files(), [&mount] { return mount.pass(), 0; });
    }
    test::awaitCondition([&] { return mount.waiting() == threads; }, "every file thread at the mount");
    EXPECT_EQ(test::awaitFuture(detached(*TaskRunner::control(), [] { return 7; })), 7);
    EXPECT_EQ(test::awaitFuture(detached(*TaskRunner::pool(), [] { return 8; })), 8);
    mount.revive();
}

// A task whose waiter gave up no longer counts against its pool: with every
// thread of the pool held by such tasks, the next task still runs at once;
// when they return, the pool counts them again.
TEST(DetachedTest, AnOutlastedTaskHoldsNoPlaceInItsPool) {
    test::DeadMount mount;
    const int threads = fileThreadPool().maxThreadCount();
    std::vector<std::shared_ptr<BoundedTask<int>>> stuck;
    for (int i = 0; i < threads; ++i) {
        stuck.push_back(BoundedTask<int>::start(TaskRunner::files(), [&mount] { return mount.pass(), 1; }));
    }
    test::awaitCondition([&] { return mount.waiting() == threads; }, "every thread at the mount");
    QFuture<int> queued = detached(*TaskRunner::files(), [] { return 2; });
    test::processEventsFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(queued.isFinished()) << "the pool is full";
    for (const auto& task : stuck) {
        task->outlasted();
        task->outlasted();  // once only
        EXPECT_TRUE(task->wasOutlasted());
    }
    EXPECT_EQ(test::awaitFuture(queued), 2);
    mount.revive();
    for (const auto& task : stuck) {
        EXPECT_EQ(test::awaitFuture(task->future()), 1);
    }
    // Counted again: as many tasks as threads run, and no more.
    test::DeadMount again;
    for (int i = 0; i < threads + 1; ++i) {
        (void)detached(*TaskRunner::files(), [&again] { return again.pass(), 0; });
    }
    test::awaitCondition([&] { return again.waiting() == threads; }, "the pool's threads");
    test::processEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(again.waiting(), threads);
    again.revive();
}

// waitWithin: the value when it comes first, none when the time comes
// first; every waiter of a task gets a future of its own.
TEST(DetachedTest, AWaitEndsWithTheValueOrAtItsTime) {
    QObject context;
    auto tasks = std::make_shared<test::HeldTasks>();
    test::TimerSleep sleep;
    auto task = BoundedTask<int>::start(tasks, [] { return 5; });
    QFuture<std::optional<int>> first = waitWithin(task->future(), 10, sleep, &context);
    QFuture<std::optional<int>> second = waitWithin(task->future(), 10, sleep, &context);
    EXPECT_EQ(sleep.requested, (std::vector<double>{10, 10}));
    sleep.expireAll();
    EXPECT_EQ(test::awaitFuture(first), std::nullopt);
    EXPECT_EQ(test::awaitFuture(second), std::nullopt);
    QFuture<std::optional<int>> third = waitWithin(task->future(), 10, sleep, &context);
    tasks->runAll();
    EXPECT_EQ(test::awaitFuture(third), std::optional<int>(5));
    EXPECT_EQ(sleep.running(), 0u) << "the wait's timer is stopped by the value";
    // A task already done: the value, also with a wait that ends at once.
    ImmediateSleep now;
    EXPECT_EQ(test::awaitFuture(waitWithin(task->future(), 0, now, &context)), std::optional<int>(5));

    // A failure passes on.
    auto failing = BoundedTask<int>::start(tasks, []() -> int { throw std::runtime_error("unreadable"); });
    QFuture<std::optional<int>> failed = waitWithin(failing->future(), 10, sleep, &context);
    tasks->runAll();
    test::awaitCondition([&] { return failed.isFinished(); }, "the failure");
    EXPECT_THROW(failed.result(), std::runtime_error);
}

// One result for many callers, each with a future (and continuation) of its
// own.
TEST(DetachedTest, ASharedResultReachesEveryCaller) {
    QObject context;
    QPromise<int> source;
    source.start();
    SharedResult<int> shared(source.future());
    std::vector<int> seen;
    QFuture<void> a = queuedThen(shared.future(), &context, [&](int v) { seen.push_back(v); });
    QFuture<void> b = queuedThen(shared.future(), &context, [&](int v) { seen.push_back(v * 10); });
    EXPECT_FALSE(shared.isFinished());
    source.addResult(3);
    source.finish();
    test::awaitFuture(a);
    test::awaitFuture(b);
    EXPECT_EQ(seen, (std::vector<int>{3, 30}));
    EXPECT_TRUE(shared.isFinished());
    EXPECT_EQ(test::awaitFuture(shared.future()), 3) << "and to a caller after it finished";
}

}  // namespace
}  // namespace marnow::ui
