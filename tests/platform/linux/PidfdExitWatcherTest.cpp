/*
 * Exercises ProcessExitWatcher with real forked processes and with a scripted replacement for its
 * wait call. Exits hands the watcher a callback and queues what is reported, so a test can block
 * in next() until a report arrives. childWaitingFor() holds a child on a pipe until release(),
 * which lets the test call watch() before the child can end. ScriptedWait feeds chosen failures
 * and successes to the watcher to test when it gives up. Tests declare these helpers ahead of the
 * watcher, because its callbacks hold raw pointers to them and locals are destroyed in reverse
 * order.
 */
#include "MarnowPlatform/linux/PidfdExitWatcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "MarnowPlatform/log/LogSink.hpp"
#include "tests/platform/watch/TestExecutor.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using namespace std::chrono_literals;

// Collects the reported exits.
class Exits {
  public:
    // The lambda keeps this, not a copy, so the Exits object has to outlive the watcher that holds
    // the callback.
    ProcessExitWatcher::ExitCallback callback() {
        return [this](std::int32_t pid, ExitKind kind) {
            std::lock_guard lock(mutex_);
            exits_.emplace_back(pid, kind);
            changed_.notify_all();
        };
    }
    // The next reported exit, waiting at most 10 s.
    std::optional<std::pair<std::int32_t, ExitKind>> next() {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so an exit reported before next() was called is
        // returned at once; it also absorbs spurious wake-ups. nullopt means that nothing came in
        // time.
        if (!changed_.wait_for(lock, 10s, [&] { return !exits_.empty(); })) {
            return std::nullopt;
        }
        auto exit = exits_.front();
        exits_.pop_front();
        return exit;
    }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return exits_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::int32_t, ExitKind>> exits_;
};

// A child that waits until its pipe is written to, then does `then`.
pid_t childWaitingFor(int& trigger, void (*then)()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        char byte;
        // The child inherits both pipe ends and keeps its copy of the write end open, so a byte
        // has to arrive: the parent merely closing its end would not finish this read.
        while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
        }
        then();
        ::_exit(0);
    }
    ::close(fds[0]);
    // Ownership of the write end passes to the caller, and release() closes it. A failed fork also
    // gets here and returns -1, which the caller checks.
    trigger = fds[1];
    return pid;
}

void release(int trigger) {
    const char byte = 'x';
    ASSERT_EQ(::write(trigger, &byte, 1), 1);
    ::close(trigger);
}

using test::eventually;

TEST(ProcessExitWatcher, ReportsStatusAndSignalOfOwnChildrenOnceWithoutReapingThem) {
    Exits exits;
    test::TestExecutor executor;
    ProcessExitWatcher watcher(executor.io(), exits.callback(), 50, 0.1);
    struct Case {
        void (*then)();
        ExitKind expected;
    };
    const Case cases[] = {
        {[] { ::_exit(3); }, ExitKind::status(3)},
        {[] { ::_exit(0); }, ExitKind::status(0)},
        {[] { ::kill(::getpid(), SIGKILL); }, ExitKind::signal(SIGKILL)},
        {[] { ::signal(SIGSEGV, SIG_DFL), ::raise(SIGSEGV); }, ExitKind::signal(SIGSEGV)},
    };
    for (const auto& c : cases) {
        int trigger = -1;
        const pid_t pid = childWaitingFor(trigger, c.then);
        ASSERT_GT(pid, 0);
        // Watching starts while the child still blocks on its pipe, so even one that exits
        // immediately cannot be gone before watch() sees it.
        ASSERT_EQ(watcher.watch(pid), ExitWatchResult::watching);
        release(trigger);
        const auto exit = exits.next();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->first, pid);
        EXPECT_EQ(exit->second, c.expected) << exit->second.name() << " " << exit->second.value();
        // Still there for the parent's own reaper.
        int status = 0;
        // WNOHANG returning the pid shows that the child has ended and is still a zombie; had the
        // watcher reaped it, waitpid would give -1.
        ASSERT_EQ(::waitpid(pid, &status, WNOHANG), pid);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(exits.pending(), 0u) << "an exit was reported twice";
    EXPECT_TRUE(watcher.isHealthy());
}

TEST(ProcessExitWatcher, ReportsUnknownForAProcessThatIsNotItsChild) {
    // Double fork: the grandchild is adopted by init, not by us.
    int pidPipe[2];
    // Nothing is written to hold: the grandchild's read returns 0 once the last write end is
    // closed. It closes its own, the middle process drops its copy by exiting, and the test closes
    // the remaining one after watch().
    int hold[2];
    ASSERT_EQ(::pipe2(pidPipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::close(hold[1]);
            char byte;
            while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(7);
        }
        (void)!::write(pidPipe[1], &grandchild, sizeof grandchild);
        ::_exit(0);
    }
    ::close(pidPipe[1]);
    ::close(hold[0]);
    pid_t grandchild = -1;
    ASSERT_EQ(::read(pidPipe[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(pidPipe[0]);
    ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);

    Exits exits;
    test::TestExecutor executor;
    ProcessExitWatcher watcher(executor.io(), exits.callback(), 50, 0.1);
    ASSERT_EQ(watcher.watch(grandchild), ExitWatchResult::watching);
    ::close(hold[1]);  // the grandchild's read ends: it exits with 7, unseen by us
    const auto exit = exits.next();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->first, grandchild);
    EXPECT_EQ(exit->second, ExitKind::unknown());
}

TEST(ProcessExitWatcher, AnswersGoneForPidsThatCannotBeWatched) {
    auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    Exits exits;
    test::TestExecutor executor;
    ProcessExitWatcher watcher(executor.io(), exits.callback(), 50, 0.1);
    const pid_t reaped = ::fork();
    if (reaped == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
    // Pid 1 exists but gets the same answer as 0, a negative number and a reaped child. None of
    // these refusals is logged as exit.watch.failed.
    for (const std::int32_t pid : {0, 1, -5, static_cast<std::int32_t>(reaped)}) {
        EXPECT_EQ(watcher.watch(pid), ExitWatchResult::gone) << pid;
    }
    EXPECT_FALSE(sink->contains("exit.watch.failed"));
    watcher.stop();
    ASSERT_TRUE(eventually([&] { return !watcher.isHealthy(); }));
    // The test's own pid is alive, so failed comes from the stopped watcher and not from the
    // target, and this time it is logged.
    EXPECT_EQ(watcher.watch(::getpid()), ExitWatchResult::failed) << "an ended watcher watches nothing";
    EXPECT_TRUE(sink->contains("exit.watch.failed"));
}

TEST(ProcessExitWatcher, StopEndsTheWaitAtOnce) {
    Exits exits;
    test::TestExecutor executor;
    ProcessExitWatcher watcher(executor.io(), exits.callback(), 50, 0.1);
    ASSERT_TRUE(watcher.isHealthy());
    const auto asked = std::chrono::steady_clock::now();
    watcher.stop();
    ASSERT_TRUE(eventually([&] { return !watcher.isHealthy(); }));
    // The wait has no time-out: stop() itself wakes it (room for a loaded
    // machine).
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

// A scripted wait: each call takes the next outcome (a count, or -errno);
// after the script it answers 0 after a short pause. A success in the script
// is followed by another event on the epoll descriptor (a readable eventfd),
// so the watcher takes again, as it would for the next exit.
class ScriptedWait {
  public:
    explicit ScriptedWait(std::vector<int> script) : script_(std::move(script)) {}
    ~ScriptedWait() {
        for (const int fd : wakers_) {
            ::close(fd);
        }
    }
    ProcessExitWatcher::WaitFunction function() {
        return [this](int epollFd, epoll_event*, int, int) {
            const std::size_t call = calls_.fetch_add(1);
            if (call < script_.size()) {
                if (script_[call] < 0) {
                    errno = -script_[call];
                    return -1;
                }
                // A starting count of 1 makes the eventfd readable at once, so adding it to the
                // epoll set is itself the next event.
                const int waker = ::eventfd(1, EFD_CLOEXEC);
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.fd = waker;
                ::epoll_ctl(epollFd, EPOLL_CTL_ADD, waker, &event);
                wakers_.push_back(waker);
                return script_[call];
            }
            std::this_thread::sleep_for(1ms);
            return 0;
        };
    }
    // Strictly greater: with 99 entries this needs call 100, which shows that the watcher came
    // back after handling the last outcome.
    bool consumed() const { return calls_.load() > script_.size(); }

  private:
    std::vector<int> script_;
    std::vector<int> wakers_;  // the executor's thread's alone
    std::atomic<std::size_t> calls_{0};
};

TEST(ProcessExitWatcher, GivesUpOnlyAfterTheConsecutiveFailureLimit) {
    auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    const auto repeat = [](std::vector<int> script, int value, int times) {
        script.insert(script.end(), static_cast<std::size_t>(times), value);
        return script;
    };
    struct Case {
        const char* what;
        int limit;
        std::vector<int> script;
        bool healthy;
    };
    // In the second case 49 + 1 + 49 calls contain 98 failures, but the 0 between them restarts
    // the count, so it stays below 50. In the third, EIO three times reaches the limit of 3
    // although EINTR comes between.
    const Case cases[] = {
        {"interruptions never count", 50, repeat({}, -EINTR, 500), true},
        {"forty-nine failures, a success, forty-nine more", 50,
         repeat(repeat(repeat({}, -EIO, 49), 0, 1), -EIO, 49), true},
        {"interruptions neither count nor reset", 3, {-EIO, -EINTR, -EIO, -EINTR, -EIO}, false},
        {"fifty failures in a row", 50, repeat({}, -EIO, 50), false},
        {"a limit below one is one", 0, {-EBADF}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedWait wait(c.script);
        Exits exits;
        test::TestExecutor executor;
        ProcessExitWatcher watcher(executor.io(), exits.callback(), c.limit, 0.0, wait.function());
        if (c.healthy) {
            ASSERT_TRUE(eventually([&] { return wait.consumed(); }));
            EXPECT_TRUE(watcher.isHealthy());
        } else {
            ASSERT_TRUE(eventually([&] { return !watcher.isHealthy(); }));
        }
    }
    // The sink is shared by the whole table; this line comes from the case with fifty EIO, which
    // is errno 5 on Linux.
    EXPECT_TRUE(sink->contains("exit.watch.kevent.failed consecutive=50 errno=5"));
}

TEST(ProcessExitWatcher, DecodesWaitStatuses) {
    // A wait status keeps the exit code in bits 8 to 15 and the signal in the low seven bits, with
    // 0x80 as the core-dump flag. So 3 << 8 is exit 3, 0x80 | 11 is signal 11, and low bits of
    // 0x7F mean stopped, which is no exit.
    EXPECT_EQ(ProcessExitWatcher::decode(3 << 8), ExitKind::status(3));
    EXPECT_EQ(ProcessExitWatcher::decode(0), ExitKind::status(0));
    EXPECT_EQ(ProcessExitWatcher::decode(9), ExitKind::signal(9));
    EXPECT_EQ(ProcessExitWatcher::decode(0x80 | 11), ExitKind::signal(11)) << "core dumped";
    EXPECT_EQ(ProcessExitWatcher::decode((19 << 8) | 0x7F), ExitKind::unknown()) << "stopped";
}

}  // namespace
}  // namespace marnow
