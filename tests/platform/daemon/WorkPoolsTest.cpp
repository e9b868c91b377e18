#include "MarnowPlatform/daemon/WorkPools.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace marnow {
namespace {

using namespace std::chrono_literals;

// A result that says when the pool thread lets go of it.
struct Result {
    explicit Result(std::shared_ptr<std::promise<void>> signal) : gone(std::move(signal)) {}
    ~Result() { gone->set_value(); }
    std::shared_ptr<std::promise<void>> gone;
};
using ResultPtr = std::shared_ptr<Result>;

// Marks when the awaiting coroutine's frame is destroyed.
struct FrameProbe {
    bool* destroyed;
    ~FrameProbe() { *destroyed = true; }
};

// Runs the io_context until `done`, at most ten seconds; results come from
// pool threads, so it waits for work even while the io_context has none.
void runUntil(asio::io_context& io, const std::function<bool()>& done) {
    const auto guard = asio::make_work_guard(io);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(1ms);
    }
}

TEST(WorkPoolsTest, ResultsComeBackOnTheExecutorAndACancelledWaitHandsTheLateResultOn) {
    asio::io_context io;
    auto owner = std::make_shared<int>(0);
    WorkPools pools(io, std::make_shared<ManualDaemonClock>(), 1, 1);
    pools.setOwner(owner);

    std::optional<int> offloaded;
    pools.offload(
        pools.network(), [] { return 7; }, [&](int v) { offloaded = v; });
    std::optional<int> awaited;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The operation is made before the co_await, as the daemon does
            // (g++ 12 destroys temporaries inside a co_await expression twice).
            auto wait = pools.run<int>(pools.launch(), [] { return 8; });
            awaited = co_await std::move(wait);
        },
        asio::detached);
    runUntil(io, [&] { return offloaded && awaited && pools.pending() == 0; });
    EXPECT_EQ(offloaded, 7);
    EXPECT_EQ(awaited, 8);

    // Cancelled while the work blocks: the wait ends with operation_aborted,
    // the result goes to `late` once the work is done.
    std::promise<void> release;
    auto released = release.get_future().share();
    asio::cancellation_signal cancel;
    std::optional<std::error_code> ended;
    std::optional<int> late;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                auto wait = pools.run<int>(
                    pools.launch(),
                    [released] {
                        released.wait();
                        return 9;
                    },
                    [&](int v) { late = v; });
                co_await std::move(wait);
                ended = std::error_code();
            } catch (const std::system_error& e) {
                ended = e.code();
            }
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.restart();
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    runUntil(io, [&] { return ended.has_value(); });
    EXPECT_EQ(ended, asio::error::operation_aborted);
    EXPECT_FALSE(late);
    release.set_value();
    runUntil(io, [&] { return late.has_value(); });
    EXPECT_EQ(late, 9);
    EXPECT_EQ(pools.pending(), 0);
}

// The pools' threads outlive the daemon and its io_context: work that ends
// after both are gone must post nothing, and a coroutine still waiting must
// never be resumed (it is dropped with the io_context, like any other).
TEST(WorkPoolsTest, WorkThatEndsAfterThePoolsAndTheIoContextAreGoneTouchesNeither) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto awaitedGone = std::make_shared<std::promise<void>>();
    auto awaitedResultGone = awaitedGone->get_future();
    auto offloadedGone = std::make_shared<std::promise<void>>();
    auto offloadedResultGone = offloadedGone->get_future();
    // Both works are running (not queued) before the pools go.
    auto awaitedStarted = std::make_shared<std::promise<void>>();
    auto offloadedStarted = std::make_shared<std::promise<void>>();
    bool resumed = false;
    bool frameDestroyed = false;
    bool continued = false;
    {
        auto io = std::make_unique<asio::io_context>();
        auto owner = std::make_shared<int>(0);
        auto pools = std::make_unique<WorkPools>(*io, std::make_shared<ManualDaemonClock>(), 1, 1);
        pools->setOwner(owner);
        asio::co_spawn(
            *io,
            [&, p = pools.get()]() -> asio::awaitable<void> {
                FrameProbe probe{&frameDestroyed};
                auto wait =
                    p->run<ResultPtr>(p->launch(), [released, gone = awaitedGone, started = awaitedStarted] {
                        started->set_value();
                        released.wait();
                        return std::make_shared<Result>(gone);
                    });
                co_await std::move(wait);
                resumed = true;
            },
            asio::detached);
        pools->offload(
            pools->network(),
            [released, gone = offloadedGone, started = offloadedStarted] {
                started->set_value();
                released.wait();
                return std::make_shared<Result>(gone);
            },
            [&](const ResultPtr&) { continued = true; });
        io->poll();
        awaitedStarted->get_future().wait();
        offloadedStarted->get_future().wait();
        EXPECT_FALSE(frameDestroyed);

        pools.reset();
        owner.reset();
        EXPECT_FALSE(frameDestroyed);
        io.reset();
        EXPECT_TRUE(frameDestroyed);
    }
    release.set_value();
    EXPECT_EQ(awaitedResultGone.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(offloadedResultGone.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(resumed);
    EXPECT_FALSE(continued);
}

// A bounded wait ends with nothing at its time-out on the daemon's clock; the
// call is let go, so the work queued behind it on its pool runs meanwhile,
// and its late result goes to `late`.
TEST(WorkPoolsTest, ABoundedWaitEndsAtItsTimeOutAndLetsTheWorkBehindItRun) {
    asio::io_context io;
    auto owner = std::make_shared<int>(0);
    auto clock = std::make_shared<ManualDaemonClock>();
    WorkPools pools(io, clock, 1, 1);
    pools.setOwner(owner);
    ASSERT_EQ(pools.gates().width(), 4u);

    std::promise<void> release;
    auto released = release.get_future().share();
    std::vector<std::optional<int>> ended;
    std::optional<int> late;
    // The gates pool is four wide: four calls that hang, and one behind them.
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto wait = pools.runFor<int>(
                    pools.gates(), std::chrono::seconds(5),
                    [released, i] {
                        released.wait();
                        return i;
                    },
                    [&](int v) { late = v; });
                ended.push_back(co_await std::move(wait));
            },
            asio::detached);
    }
    std::optional<int> behind;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto wait = pools.runFor<int>(pools.gates(), std::chrono::seconds(60), [] { return 42; });
            behind = (co_await std::move(wait)).value_or(-1);
        },
        asio::detached);
    runUntil(io, [&] { return pools.gates().threads() == 4; });
    io.restart();
    io.poll();
    EXPECT_TRUE(ended.empty());
    EXPECT_FALSE(behind);

    clock->advance(std::chrono::seconds(5), [&] {
        io.restart();
        io.poll();
    });
    runUntil(io, [&] { return ended.size() == 4 && behind.has_value(); });
    EXPECT_EQ(ended, std::vector<std::optional<int>>(4, std::nullopt));
    // The queued call began once the four were let go, and answered.
    EXPECT_EQ(behind, 42);
    runUntil(io, [&] { return pools.gates().overdueThreads() == 4; });
    EXPECT_EQ(pools.gates().overdueThreads(), 4u);
    // The calls the daemon can still reach are not touched.
    EXPECT_EQ(pools.network().threads(), 0u);

    release.set_value();
    runUntil(io, [&] { return late.has_value() && pools.pending() == 0; });
    EXPECT_TRUE(late.has_value());
    runUntil(io, [&] { return pools.gates().overdueThreads() == 0; });
    EXPECT_EQ(pools.gates().overdueThreads(), 0u);
}

}  // namespace
}  // namespace marnow
