#include "tests/support/FixtureClosing.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "MarnowPlatform/fs/VolumeCalls.hpp"
#include "tests/platform/watch/TestExecutor.hpp"

namespace marnow::test {
namespace {

using namespace std::chrono_literals;

TEST(FixtureClosingTest, StepsRunOnceLastFirstAndOnTheirExecutorsThread) {
    std::vector<std::string> ran;
    std::thread::id closedOn;
    TestExecutor executor;
    std::promise<void> queuedBefore;
    {
        FixtureClosing closing;
        closing.add("first", [&] { ran.push_back("first"); });
        closing.onThreadOf(executor.io(), "on the executor", [&] {
            ran.push_back("on the executor");
            closedOn = std::this_thread::get_id();
            // Posted while the step runs, as a call's answer posted just
            // before it closed: run before the closing goes on.
            asio::post(executor.io(), [&] {
                ran.push_back("queued before the close ended");
                queuedBefore.set_value();
            });
        });
        closing.add("last", [&] { ran.push_back("last"); });
        EXPECT_EQ(closing.open(), 3U);
    }
    EXPECT_EQ(
        ran, (std::vector<std::string>{"last", "on the executor", "queued before the close ended", "first"}));
    EXPECT_NE(closedOn, std::this_thread::get_id());
    EXPECT_EQ(queuedBefore.get_future().wait_for(0s), std::future_status::ready);

    // close() from TearDown runs them there, and the end runs nothing twice.
    int count = 0;
    {
        FixtureClosing closing;
        closing.add("once", [&] { ++count; });
        closing.close();
        EXPECT_EQ(closing.open(), 0U);
    }
    EXPECT_EQ(count, 1);
}

TEST(FixtureClosingTest, AStepThatThrowsOrNeverEndsFailsTheTestAndTheOthersStillRun) {
    bool after = false;
    EXPECT_NONFATAL_FAILURE(
        {
            FixtureClosing closing;
            closing.add("after", [&] { after = true; });
            closing.add("a step that throws", [] { throw std::runtime_error("no"); });
        },
        "closing a step that throws threw: no");
    EXPECT_TRUE(after);
    EXPECT_NONFATAL_FAILURE(
        {
            FixtureClosing closing;
            closing.waitUntil(
                "a thread that never ends", [] { return false; }, 20ms);
        },
        "a thread that never ends did not end within 20 ms");
}

// Stands in a file system whose stat hangs until released.
class HungStat {
  public:
    int stat(struct stat& out) {
        std::unique_lock lock(mutex_);
        started_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        out = {};
        out.st_mode = S_IFDIR | 0755;
        return 0;
    }
    bool waitStarted() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return started_; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool released_ = false;
};

// The shape of a fixture that owns the thread of an io_context and the
// volume calls that post into it. The io_context itself is kept by the test,
// so that what is posted into it after the fixture went can be counted
// (with the fixture's own io_context it is a use after free).
class CallsOwner {
  public:
    CallsOwner(asio::io_context& io, const std::shared_ptr<HungStat>& hung, bool closes)
        : io_(io), guard_(asio::make_work_guard(io)), runner_([&io] { io.run(); }) {
        VolumeCalls::Options options;
        options.width = 1;
        options.timeout = 5;
        options.stat = [hung](const std::string&, struct stat& out) { return hung->stat(out); };
        options.mounts = MountTable::fromText("21 1 0:20 / / rw - ext4 /dev/vda rw\n");
        calls_ = VolumeCalls::make(io, clock_, options);
        if (closes) {
            closing_.onThreadOf(io, "the volume calls", [calls = calls_] { calls->close(); });
        }
    }
    ~CallsOwner() {
        closing_.close();
        guard_.reset();
        io_.stop();
        runner_.join();
    }
    CallsOwner(const CallsOwner&) = delete;
    CallsOwner& operator=(const CallsOwner&) = delete;

    // A hop whose stat hangs, answered "silent" at its time-out: its thread
    // is let go.
    bool hopLetGo(HungStat& hung) {
        std::promise<std::string> answer;
        calls_->hop<int>(
            [calls = calls_](VolumeCalls::Scope& scope) {
                if (!scope.enter("/srv/a")) {
                    return -1;
                }
                struct stat st {};
                return calls->options().stat("/srv/a", st);
            },
            [&answer](HopResult<int> result) { answer.set_value(result.silentPath); });
        if (!hung.waitStarted() || !clock_->waitForDeadline(5s)) {
            return false;
        }
        clock_->advance(5s);
        return answer.get_future().get() == "/srv/a";
    }
    std::shared_ptr<VolumeCalls> calls() const { return calls_; }

  private:
    asio::io_context& io_;
    std::shared_ptr<ManualDaemonClock> clock_ = std::make_shared<ManualDaemonClock>();
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread runner_;
    std::shared_ptr<VolumeCalls> calls_;
    FixtureClosing closing_;
};

TEST(FixtureClosingTest, ACallLetGoThatReturnsAfterItsFixtureWentPostsNothingIntoItsExecutor) {
    for (const bool closes : {true, false}) {
        SCOPED_TRACE(closes ? "closed by the fixture"
                            : "not closed (the shape that posted into a freed executor)");
        asio::io_context io(1);
        auto hung = std::make_shared<HungStat>();
        std::weak_ptr<VolumeCalls> calls;
        {
            CallsOwner owner(io, hung, closes);
            ASSERT_TRUE(owner.hopLetGo(*hung));
            calls = owner.calls();
        }
        // The let-go thread holds the calls; its stat returns now, after the
        // fixture went, and the thread ends.
        ASSERT_FALSE(calls.expired());
        hung->release();
        for (int i = 0; i < 10000 && !calls.expired(); ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(calls.expired()) << "the let-go thread never returned";
        io.restart();
        EXPECT_EQ(io.poll(), closes ? 0U : 1U) << "handlers posted after the fixture went";
    }
}

}  // namespace
}  // namespace marnow::test
