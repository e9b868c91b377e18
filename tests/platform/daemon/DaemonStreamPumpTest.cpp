// The pump that carries a watcher's stream onto the daemon's executor: no
// thread of its own, every element once and in order, nothing after cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "MarnowPlatform/daemon/DaemonWatch.hpp"

namespace marnow {
namespace {

// Declared before the pump in the tests that use it, and so destroyed after it: the sink holds a
// plain pointer to this object.
struct Delivered {
    std::mutex mutex;
    std::vector<int> values;
    std::vector<std::thread::id> threads;

    std::function<void(int)> sink() {
        return [this](int value) {
            const std::lock_guard lock(mutex);
            values.push_back(value);
            threads.push_back(std::this_thread::get_id());
        };
    }
};

TEST(DaemonStreamPumpTest, HandsOnWhatWaitsAndEveryLaterElementOnTheOfferingThread) {
    auto [stream, producer] = makeStream<int>();
    ASSERT_TRUE(producer.yield(1));  // before the pump: waits in the stream
    Delivered delivered;
    // The waiting element is delivered inside the constructor, on this thread, which is why the
    // next line can check it without waiting.
    DaemonStreamPump<int> pump(stream, delivered.sink());
    EXPECT_EQ(delivered.values, std::vector<int>{1});
    std::thread::id offering;
    std::thread worker([&, continuation = producer] {
        offering = std::this_thread::get_id();
        for (int i = 2; i <= 1000; ++i) {
            continuation.yield(i);
        }
    });
    // The join orders the worker's deliveries before the reads below, so they need no lock.
    worker.join();
    std::vector<int> expected;
    for (int i = 1; i <= 1000; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(delivered.values, expected);
    EXPECT_EQ(delivered.threads.back(), offering);
}

TEST(DaemonStreamPumpTest, TwoProducersLoseNothingAndKeepTheirOwnOrder) {
    auto [stream, producer] = makeStream<int>();
    Delivered delivered;
    DaemonStreamPump<int> pump(stream, delivered.sink());
    // The two value ranges, 0 to 1999 and 10000 to 11999, do not overlap, so a value tells which
    // thread offered it.
    auto offer = [continuation = producer](int base) {
        for (int i = 0; i < 2000; ++i) {
            continuation.yield(base + i);
        }
    };
    std::thread a(offer, 0);
    std::thread b(offer, 10000);
    a.join();
    b.join();
    ASSERT_EQ(delivered.values.size(), 4000U);
    // Each starts one below the first value of its range. Requiring last + 1 every time catches a
    // lost, repeated or reordered element, while the two threads may interleave freely.
    int lastA = -1;
    int lastB = 9999;
    for (const int value : delivered.values) {
        int& last = value < 10000 ? lastA : lastB;
        EXPECT_EQ(value, last + 1);
        last = value;
    }
}

TEST(DaemonStreamPumpTest, CancelDeliversNothingMoreAndEndsTheStream) {
    auto [stream, producer] = makeStream<int>();
    std::atomic<bool> terminated{false};
    stream->setOnTermination([&] { terminated = true; });
    Delivered delivered;
    {
        DaemonStreamPump<int> pump(stream, delivered.sink());
        producer.yield(1);
        pump.cancel();
        EXPECT_TRUE(terminated.load());
        EXPECT_FALSE(producer.yield(2)) << "a cancelled pump's stream takes nothing";
    }  // the destructor after cancel changes nothing
    EXPECT_EQ(delivered.values, std::vector<int>{1});
}

// cancel() waits for a delivery the producer's thread is making, so nothing
// is delivered once it has returned.
TEST(DaemonStreamPumpTest, CancelWaitsForADeliveryInProgress) {
    auto [stream, producer] = makeStream<int>();
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    // Holds the delivery open until the test sets `release`, so that cancel() is called while the
    // sink is still running.
    DaemonStreamPump<int> pump(stream, [&](int) {
        inside = true;
        while (!release) {
            std::this_thread::yield();
        }
        finished = true;
    });
    std::thread worker([continuation = producer] { continuation.yield(1); });
    while (!inside) {
        std::this_thread::yield();
    }
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        pump.cancel();
        cancelled = true;
    });
    // Gives a cancel() that does not wait the time to return and be noticed. A slow machine cannot
    // make the check fail, since a waiting cancel() stays blocked until `release` is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(cancelled.load());
    // Must come before the join: the canceller waits for the sink, and the sink waits for this
    // flag.
    release = true;
    canceller.join();
    // Read before the worker is joined, so that it is cancel() that must have waited for the sink
    // to finish.
    EXPECT_TRUE(finished.load());
    worker.join();
}

}  // namespace
}  // namespace marnow
