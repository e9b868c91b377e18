#include "MarnowPlatform/util/BlockingPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace marnow {
namespace {

using namespace std::chrono_literals;

// Work that waits for the gate and records its number when it runs.
class Gate {
  public:
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void pass(int number) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
        ran_.push_back(number);
        changed_.notify_all();
    }
    // Waits (at most ten seconds) until `waiting` work items wait at the gate
    // and `ran` have passed it; false when that did not happen.
    bool reach(int waiting, std::size_t ran) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return waiting_ == waiting && ran_.size() == ran; });
    }
    std::vector<int> ran() {
        const std::lock_guard lock(mutex_);
        return ran_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
    std::vector<int> ran_;
};

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

TEST(BlockingPool, RunsEveryWorkItemOnAtMostItsWidthOfThreads) {
    BlockingPool pool("test.pool", 2);
    Gate gate;
    for (int i = 1; i <= 6; ++i) {
        pool.post([&gate, i] { gate.pass(i); });
    }
    ASSERT_TRUE(gate.reach(2, 0));
    EXPECT_EQ(pool.threads(), 2u);

    gate.open();
    ASSERT_TRUE(gate.reach(0, 6));
    std::vector<int> ran = gate.ran();
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // Idle threads stay for their idle time (a minute by default).
    EXPECT_EQ(pool.threads(), 2u);
}

// Work posted while a thread is idle gets that thread, and the work after it
// threads of its own up to the width, though the idle thread has not woken
// yet for the first.
TEST(BlockingPool, WorkBeyondTheIdleThreadsGetsThreadsOfItsOwn) {
    BlockingPool pool("test.pool", 4);
    Gate gate;
    gate.open();
    pool.post([&gate] { gate.pass(0); });
    ASSERT_TRUE(gate.reach(0, 1));
    ASSERT_TRUE(eventually([&] { return pool.threads() == 1; }));

    Gate held;
    for (int i = 1; i <= 4; ++i) {
        pool.post([&held, i] { held.pass(i); });
    }
    EXPECT_TRUE(held.reach(4, 0)) << "work waited behind work that does not return";
    EXPECT_EQ(pool.threads(), 4u);
    held.open();
    ASSERT_TRUE(held.reach(0, 4));
}

TEST(BlockingPool, WorkBeyondTheWidthWaitsItsTurnInOrder) {
    BlockingPool pool("test.pool", 1);
    Gate gate;
    for (int i = 1; i <= 4; ++i) {
        pool.post([&gate, i] { gate.pass(i); });
    }
    ASSERT_TRUE(gate.reach(1, 0));
    gate.open();
    ASSERT_TRUE(gate.reach(0, 4));
    EXPECT_EQ(gate.ran(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(BlockingPool, AThreadWithNothingToDoEndsAfterItsIdleTime) {
    BlockingPool pool("test.pool", 3, 0ms);
    Gate gate;
    gate.open();
    pool.post([&gate] { gate.pass(1); });
    ASSERT_TRUE(gate.reach(0, 1));
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));

    // Work that comes later gets a new thread.
    pool.post([&gate] { gate.pass(2); });
    ASSERT_TRUE(gate.reach(0, 2));
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

// Work posted in a burst while a thread is idle: the idle thread takes one
// item and new threads the others, up to the width. (A thread woken for the
// first item still counted as idle, and the rest waited for it, behind
// whatever it ran.)
TEST(BlockingPool, ABurstBesideAnIdleThreadGetsThreadsUpToTheWidth) {
    for (int round = 0; round < 20; ++round) {
        BlockingPool pool("test.pool", 4);
        Gate warm;
        warm.open();
        pool.post([&warm] { warm.pass(0); });
        ASSERT_TRUE(warm.reach(0, 1));
        ASSERT_TRUE(eventually([&] { return pool.threads() == 1u; }));
        Gate gate;
        for (int i = 1; i <= 4; ++i) {
            pool.post([&gate, i] { gate.pass(i); });
        }
        ASSERT_TRUE(gate.reach(4, 0)) << "round " << round;
        EXPECT_EQ(pool.threads(), 4u);
        gate.open();
        ASSERT_TRUE(gate.reach(0, 4));
    }
}

// A call that returns only once released, and says whether it began.
class Hold {
  public:
    void run() {
        std::unique_lock lock(mutex_);
        began_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool began(std::chrono::milliseconds within = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return began_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool began_ = false;
    bool released_ = false;
};

// A call that never returns holds no place: once its caller lets it go, the
// work behind it runs on another thread, as long as the pool may let go of
// one more.
TEST(BlockingPool, AnOverdueCallLetsTheWorkBehindItThroughUpToTheLimit) {
    BlockingPool pool("test.pool", 1, 60s, 1);
    Hold first;
    Hold second;
    Gate gate;
    gate.open();
    const BlockingPool::Ticket firstTicket = pool.post([&] { first.run(); });
    const BlockingPool::Ticket secondTicket = pool.post([&] { second.run(); });
    pool.post([&gate] { gate.pass(3); });
    ASSERT_TRUE(first.began());
    EXPECT_FALSE(second.began(50ms)) << "the width is one";

    pool.overdue(firstTicket);
    ASSERT_TRUE(second.began());
    EXPECT_EQ(pool.threads(), 2u);
    EXPECT_EQ(pool.overdueThreads(), 1u);

    pool.overdue(secondTicket);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(gate.ran().empty()) << "no more than one thread is let go";
    EXPECT_EQ(pool.overdueThreads(), 1u);

    // The first call returns: its thread leaves (the second holds the width),
    // and the second may now be let go in turn.
    first.release();
    EXPECT_TRUE(eventually([&] { return pool.threads() == 1 && pool.overdueThreads() == 0; }));
    EXPECT_TRUE(gate.ran().empty());
    pool.overdue(secondTicket);
    ASSERT_TRUE(gate.reach(0, 1));
    EXPECT_EQ(pool.overdueThreads(), 1u);

    second.release();
    EXPECT_TRUE(eventually([&] { return pool.overdueThreads() == 0 && pool.threads() == 1; }));
    pool.overdue(firstTicket);  // ended long ago: nothing
    EXPECT_EQ(pool.overdueThreads(), 0u);
}

}  // namespace
}  // namespace marnow
