#include "MarnowPlatform/watch/WakeSource.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/platform/watch/TestExecutor.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using namespace std::chrono_literals;

void setMtime(const std::string& path, std::int64_t seconds, long nanos) {
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

using test::eventually;

// Threads of this process.
int threadCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (dir != nullptr) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return count;
}

TEST(PathSignature, ComparesTheFactsThatMarkAChange) {
    test::TempDir dir;
    const std::string file = dir.file("a.json");

    // Missing paths, dangling links included, read alike: staying missing is no change.
    EXPECT_EQ(PathSignature::read(file), PathSignature{});
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    EXPECT_EQ(PathSignature::read(dir.file("dangling")), PathSignature{});

    test::writeFile(file, "{}", 0600);
    setMtime(file, 1700000000, 5);
    const PathSignature before = PathSignature::read(file);
    EXPECT_TRUE(before.exists);
    EXPECT_EQ(before.size, 2);
    EXPECT_EQ(before.mtimeSeconds, 1700000000);
    EXPECT_EQ(before.mtimeNanos, 5);

    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(PathSignature::read(file), before) << "a permission change alone is no change";

    ASSERT_EQ(::symlink(file.c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(PathSignature::read(dir.file("link")), before) << "a link reports its target";

    setMtime(file, 1700000000, 6);
    EXPECT_NE(PathSignature::read(file), before) << "touching changes the modification time";

    // Same size and time, new inode: replaced by rename.
    setMtime(file, 1700000000, 5);
    test::writeFile(dir.file(".tmp"), "{}", 0600);
    setMtime(dir.file(".tmp"), 1700000000, 5);
    ASSERT_EQ(::rename(dir.file(".tmp").c_str(), file.c_str()), 0);
    const PathSignature replaced = PathSignature::read(file);
    EXPECT_EQ(replaced.size, before.size);
    EXPECT_EQ(replaced.mtimeNanos, before.mtimeNanos);
    EXPECT_NE(replaced, before);
}

class WakeSourceTest : public ::testing::Test {
  protected:
    WakeSourceTest() {
        auto [stream, continuation] = makeStream<Batch>();
        batches_ = stream;
        producer_ = continuation;
        source_.events = batches_;
        source_.pollInterval = 2.0;
        source_.executor = executor_.executor();
        source_.accept = [this](const Batch& batch) {
            ++seen_;
            return !batch.empty() && batch.front() != "reject";
        };
    }

    std::shared_ptr<ManualDaemonClock> clock_ = std::make_shared<ManualDaemonClock>();
    test::TestExecutor executor_{clock_};
    std::shared_ptr<BatchStream> batches_;
    StreamContinuation<Batch> producer_;
    std::atomic<int> seen_{0};
    WakeSource source_;
};

TEST_F(WakeSourceTest, KeepsOnlyTheNewestWakeUpAndRemembersAcceptedBatches) {
    auto wakes = source_.makeIterator();
    for (int i = 0; i < 10; ++i) {
        producer_.yield({"/jobs/a.json"});
    }
    // Batches are forwarded in order: once the rejected eleventh was looked
    // at, the tenth wake-up was offered.
    producer_.yield({"reject"});
    ASSERT_TRUE(eventually([&] { return seen_ == 11; }));

    // A poll replaces the buffered fsEvents wake-up; the flag still tells.
    ASSERT_TRUE(clock_->waitForTimers(1));
    clock_->advance(2s);
    ASSERT_TRUE(clock_->waitForTimers(1));
    EXPECT_EQ(wakes->next(), Wake::poll);
    std::optional<Wake> extra;
    EXPECT_EQ(wakes->wakes()->nextFor(20ms, extra), Stream<Wake>::Wait::timedOut);
    EXPECT_TRUE(source_.fsPending->take());
    EXPECT_FALSE(source_.fsPending->take());
}

TEST_F(WakeSourceTest, ARejectedBatchNeitherWakesNorMarks) {
    auto wakes = source_.makeIterator();
    producer_.yield({"reject", "/jobs/a.json"});
    ASSERT_TRUE(eventually([&] { return seen_ == 1; }));
    producer_.yield({"/jobs/b.json"});
    EXPECT_EQ(wakes->next(), Wake::fsEvents);
    EXPECT_TRUE(source_.fsPending->take());
    std::optional<Wake> extra;
    EXPECT_EQ(wakes->wakes()->nextFor(20ms, extra), Stream<Wake>::Wait::timedOut);
}

TEST_F(WakeSourceTest, PollsAloneWithoutBatchesAndAfterTheirEnd) {
    WakeSource pollOnly = source_;
    pollOnly.events = nullptr;
    auto wakes = pollOnly.makeIterator();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clock_->waitForTimers(1));
        clock_->advance(2s);
        EXPECT_EQ(wakes->next(), Wake::poll);
    }
    wakes.reset();

    // A batch stream that ends leaves polling running.
    auto fed = source_.makeIterator();
    producer_.finish();
    ASSERT_TRUE(eventually([&] { return batches_->ended(); }));
    ASSERT_TRUE(clock_->waitForTimers(1));
    clock_->advance(2s);
    EXPECT_EQ(fed->next(), Wake::poll);
}

TEST_F(WakeSourceTest, CancellingStopsThePollAndTerminatesTheBatchStream) {
    std::atomic<bool> terminated{false};
    batches_->setOnTermination([&] { terminated = true; });
    auto wakes = source_.makeIterator();
    ASSERT_TRUE(clock_->waitForTimers(1));
    std::thread consumer([&] { EXPECT_EQ(wakes->next(), std::nullopt); });
    wakes->cancel();
    consumer.join();
    EXPECT_TRUE(eventually([&] { return terminated.load(); }));
    EXPECT_TRUE(eventually([&] { return clock_->pending() == 0; }));
    EXPECT_FALSE(producer_.yield({"/jobs/a.json"}));
}

// A batch stream that sees every change of its folders is the watch: the
// poll comes seldom. When it ends (its watch failed: it names its folders,
// then ends), the poll comes every pollInterval again, the next one at the
// latest one interval after the end.
TEST_F(WakeSourceTest, AStreamThatSeesEveryChangeIsPolledSeldomUntilItEnds) {
    source_.eventsSeeEveryChange = true;
    source_.quietPollInterval = 60.0;
    auto wakes = source_.makeIterator();
    ASSERT_TRUE(clock_->waitForTimers(1));
    EXPECT_EQ(clock_->nextDeadline(), std::optional<DaemonClock::Duration>(60s));
    clock_->advance(10s);
    producer_.yield({"/jobs"});
    EXPECT_EQ(wakes->next(), Wake::fsEvents);
    // The batch is taken before the stream ends: the end alone must still
    // reach the wake source.
    executor_.handlersRun();
    producer_.finish();
    ASSERT_TRUE(clock_->waitForDeadline(12s)) << "polled every pollInterval again";
    EXPECT_EQ(clock_->pending(), 1u);
    clock_->advance(2s);
    EXPECT_EQ(wakes->next(), Wake::poll);
    EXPECT_TRUE(clock_->waitForDeadline(14s));
}

// A new batch stream takes the old one's place (which ends, and its folder
// watch with it); the poll stays where it was armed.
TEST_F(WakeSourceTest, ANewBatchStreamLeavesThePollWhereItWasArmed) {
    auto wakes = source_.makeIterator();
    ASSERT_TRUE(clock_->waitForDeadline(2s));
    clock_->advance(1s);
    // Not a structured binding: clang 14 cannot capture one in a lambda.
    auto made = makeStream<Batch>();
    const std::shared_ptr<BatchStream> next = made.first;
    const StreamContinuation<Batch> feed = made.second;
    wakes->setEvents(next);
    EXPECT_TRUE(eventually([&] { return batches_->ended(); })) << "the old stream ends";
    EXPECT_TRUE(clock_->waitForDeadline(2s)) << "the poll stays where it was armed";
    feed.yield({"/jobs/a.json"});
    EXPECT_EQ(wakes->next(), Wake::fsEvents);
    clock_->advance(1s);
    EXPECT_EQ(wakes->next(), Wake::poll);
    wakes->cancel();
    EXPECT_TRUE(eventually([&] { return next->ended(); }));
    auto [late, lateFeed] = makeStream<Batch>();
    wakes->setEvents(late);
    EXPECT_TRUE(late->ended()) << "a stream handed over after the end ends at once";
}

TEST(WakeSourceInotify, WakesOnTheExecutorAndCancellingClosesTheFolderWatch) {
    test::TempDir dir;
    test::TestExecutor executor(std::make_shared<ManualDaemonClock>());
    const int threadsBefore = threadCount();
    const std::size_t before = test::inotifyDescriptors().size();
    WakeSource source;
    source.executor = executor.executor();
    const BatchStreamStart prepared = fsEventBatches(source.executor, {dir.path()}, 0.0);
    ASSERT_TRUE(prepared);
    source.events = prepared();
    ASSERT_NE(source.events, nullptr);
    auto wakes = source.makeIterator();
    test::writeFile(dir.file("a.json"), "{}", 0600);
    EXPECT_EQ(wakes->next(), Wake::fsEvents);
    EXPECT_EQ(test::inotifyDescriptors().size(), before + 1);
    EXPECT_EQ(threadCount(), threadsBefore) << "the watch has no thread of its own";
    wakes.reset();
    source.events.reset();
    EXPECT_TRUE(eventually([&] { return test::inotifyDescriptors().size() == before; }));
}

}  // namespace
}  // namespace marnow
