#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "MarnowPlatform/process/BoundedRun.hpp"
#include "tests/platform/launch/LaunchTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using namespace std::chrono_literals;

const std::map<std::string, std::string> kEnv{{"PATH", "/usr/bin:/bin"}};

BoundedRun sh(const std::string& script, double limit = 30.0, const BoundedRunClock& clock = monotonicNow) {
    return runBounded("/bin/sh", {"-c", script}, kEnv, "/", limit, clock);
}

// A clock that stands still until it has been asked `calls` times, then jumps
// an hour ahead and stays there: the run's deadline passes after a few polls,
// while the reap that follows gets all the (real) time it needs.
BoundedRunClock jumpAfter(int calls) {
    auto count = std::make_shared<std::atomic<int>>(0);
    return [count, calls] {
        return (count->fetch_add(1) >= calls) ? std::chrono::nanoseconds{1h} : std::chrono::nanoseconds{0};
    };
}

// Whether a process is gone or at least dead (a zombie of some other parent
// that has not reaped it yet). Waits a little for the kernel to finish.
bool processEnded(pid_t pid) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!stat || !std::getline(stat, text)) {
            return true;
        }
        const std::size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size()) {
            const char state = text[close + 2];
            if (state == 'Z' || state == 'X') {
                return true;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

pid_t readPid(const std::string& path) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::ifstream in(path);
        pid_t pid = 0;
        if (in >> pid && pid > 0) {
            return pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

TEST(BoundedRun, CapturesOutputAndExitStatus) {
    const BoundedRun run = sh("echo 'went wrong' >&2; exit 3");
    EXPECT_EQ(run, (BoundedRun{3, "went wrong\n", false, false, std::nullopt, {}}));

    // Both streams share one pipe, in the order written.
    EXPECT_EQ(sh("echo a; echo b >&2; echo c").output, "a\nb\nc\n");

    // The last bytes written right before the exit are not lost.
    const BoundedRun burst = sh("head -c 60000 /dev/zero | tr '\\0' x; exit 0");
    EXPECT_EQ(burst.status, 0);
    EXPECT_EQ(burst.output, std::string(60000, 'x'));

    // Invalid UTF-8 is replaced, not dropped.
    EXPECT_EQ(sh("printf 'a\\377b'").output,
              "a\xEF\xBF\xBD"
              "b");

    // A signal that ends the program shows as 128 + its number.
    EXPECT_EQ(sh("kill -TERM $$").status, 128 + SIGTERM);
}

TEST(BoundedRun, StandardErrorKeptApartOnRequest) {
    const auto apart = [](const std::string& script) {
        return runBounded("/bin/sh", {"-c", script}, kEnv, "/", 30.0, monotonicNow, true);
    };
    const BoundedRun run = apart("echo a; echo b >&2; echo c; exit 4");
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.output, "a\nc\n");
    EXPECT_EQ(run.errorOutput, "b\n");

    // Each stream has its own cap; a flood on standard error ends the run.
    const BoundedRun flood = apart("echo out; head -c 100000 /dev/zero >&2; sleep 30");
    EXPECT_TRUE(flood.outputTooLarge);
    EXPECT_EQ(flood.output, "out\n");
    EXPECT_EQ(flood.errorOutput.size(), BoundedRun::outputCap);

    // A program that closes both streams early is still waited for.
    const BoundedRun closed = apart("exec >&- 2>&-; sleep 0.2; exit 2");
    EXPECT_EQ(closed.status, 2);
    EXPECT_EQ(closed.output, "");
    EXPECT_EQ(closed.errorOutput, "");
}

TEST(BoundedRun, ChildGetsExactlyWhatItIsGiven) {
    test::TempDir dir;
    // Exactly the given environment, nothing of ours.
    EXPECT_EQ(runBounded("/usr/bin/env", {}, {{"A", "1"}, {"B", "x y"}}, "/", 30).output, "A=1\nB=x y\n");
    // The working directory.
    EXPECT_EQ(runBounded("/bin/pwd", {}, {}, dir.path(), 30).output, dir.path() + "\n");
    // Standard input at end of file at once.
    EXPECT_EQ(sh("read line; echo \"read=$? line=$line\"").output, "read=1 line=\n");

    // Only descriptors 0 to 2, its own process group, an empty signal mask
    // and default dispositions, whatever this process holds open without
    // close-on-exec, this thread blocks or this process ignores. The probe
    // reports its own state (read from /proc/self before it does anything
    // else), so no other process's moment is sampled.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    sigset_t block;
    sigset_t previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGCHLD);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
    const BoundedRun probe = runBounded(test::kProbePath, {}, kEnv, "/", 30);
    ::sigaction(SIGHUP, &before, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(leaked);
    ASSERT_EQ(probe.status, 0) << probe.output;
    const auto report = test::probeReport(probe.output);
    ASSERT_TRUE(report.contains("ready")) << probe.output;
    EXPECT_EQ(report.at("fds"), "0,1,2");
    EXPECT_EQ(report.at("pgid"), report.at("pid"));
    EXPECT_EQ(report.at("sigblk"), "0000000000000000");
    // glibc keeps its two internal real-time signals (32 and 33) ignored in a
    // spawned child and offers no way to reset them; every standard signal
    // must be at its default.
    const unsigned long long ignored = std::stoull(report.at("sigign"), nullptr, 16);
    EXPECT_EQ(ignored & 0x7FFFFFFFULL, 0ULL) << probe.output;
}

TEST(BoundedRun, LaunchFailuresAreFieldsOfTheResult) {
    const BoundedRun missing = runBounded("/nonexistent/tool", {}, {}, "/", 30);
    EXPECT_EQ(missing, (BoundedRun{-1, "", false, false, std::string(std::strerror(ENOENT)), {}}));

    // The path is used as given: no search of PATH.
    EXPECT_EQ(runBounded("sh", {"-c", "true"}, kEnv, "/", 30).launchError,
              std::string(std::strerror(ENOENT)));

    test::TempDir dir;
    const BoundedRun badFolder = runBounded("/bin/true", {}, {}, dir.file("gone"), 30);
    EXPECT_EQ(badFolder.status, -1);
    EXPECT_EQ(badFolder.launchError, std::string(std::strerror(ENOENT)));
}

TEST(BoundedRun, ProgramThatNeverExitsIsKilledAtTheLimitAndReaped) {
    test::TempDir dir;
    const std::string pidFile = dir.file("pid");
    const BoundedRun run = sh("echo $$ > " + pidFile + "; echo started; exec sleep 1000", 5.0, jumpAfter(25));
    EXPECT_TRUE(run.timedOut);
    EXPECT_FALSE(run.outputTooLarge);
    EXPECT_EQ(run.status, 128 + SIGKILL);
    EXPECT_EQ(run.launchError, std::nullopt);
    EXPECT_EQ(run.output, "started\n");
    const pid_t pid = readPid(pidFile);
    ASSERT_GT(pid, 0);
    // Reaped by the run itself: no zombie is left behind as our child.
    EXPECT_FALSE(test::exists("/proc/" + std::to_string(pid)));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(BoundedRun, ProgramThatPrintsForeverIsKilledAtTheOutputCap) {
    test::TempDir dir;
    const std::string pidFile = dir.file("pid");
    const BoundedRun run = sh("echo $$ > " + pidFile + "; exec yes", 30.0);
    EXPECT_TRUE(run.outputTooLarge);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 128 + SIGKILL);
    EXPECT_EQ(run.output.size(), BoundedRun::outputCap);
    EXPECT_EQ(run.output.substr(0, 4), "y\ny\n");
    const pid_t pid = readPid(pidFile);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(test::exists("/proc/" + std::to_string(pid)));

    // One large write behaves the same: exactly the cap is kept. The program
    // cannot finish on its own (it would otherwise race the kill with its
    // exit once the pipe had taken the rest).
    const BoundedRun burst = sh("head -c 100000 /dev/zero | tr '\\0' z; exec sleep 1000");
    EXPECT_TRUE(burst.outputTooLarge);
    EXPECT_EQ(burst.status, 128 + SIGKILL);
    EXPECT_EQ(burst.output, std::string(BoundedRun::outputCap, 'z'));
}

TEST(BoundedRun, WholeGroupEndsWithTheProgram) {
    test::TempDir dir;
    const std::string pidFile = dir.file("pid");
    // The helper keeps the output pipe open; the run must not wait for it.
    const BoundedRun run = sh("sleep 1000 & echo $! > " + pidFile + "; exit 0", 30.0, jumpAfter(1000));
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(run.timedOut);
    const pid_t helper = readPid(pidFile);
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(processEnded(helper));
}

TEST(BoundedRun, SendsNoSignalOnceSomeoneElseReapedTheProgram) {
    // With SIGCHLD ignored the kernel reaps the program the moment it exits,
    // as another reaper in the process would. Its pid, and with it its
    // process group id, may then go to any new process, so the run must not
    // signal that group; the helper left in it would see such a signal.
    test::TempDir dir;
    const std::string pidFile = dir.file("pid");
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGCHLD, &ignored, &saved), 0);
    const BoundedRun run = sh("sleep 1000 & echo $! > " + pidFile + "; exit 0", 30.0, jumpAfter(1000));
    ::sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.launchError, "the child could not be reaped");
    const pid_t helper = readPid(pidFile);
    ASSERT_GT(helper, 0);
    EXPECT_FALSE(test::endsWithin(helper, 300ms)) << "the group was signalled after its leader was reaped";
    ::kill(helper, SIGKILL);
}

TEST(BoundedRun, GivesUpOnAReapThatOutlastsItsGrace) {
    // A clock that runs ahead a minute per reading leaves no time to reap.
    auto minutes = std::make_shared<std::atomic<int>>(0);
    const BoundedRunClock racing = [minutes] {
        return std::chrono::nanoseconds{1min} * minutes->fetch_add(1);
    };
    const BoundedRun run = sh("exec sleep 1000", 0.5, racing);
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.launchError, "the child could not be reaped");
    // Clean up the child the run gave up on.
    int status = 0;
    EXPECT_GT(::waitpid(-1, &status, 0), 0);
}

TEST(BoundedRun, RunsOnSeveralThreadsWithoutMixingChildren) {
    constexpr int kRuns = 6;
    std::vector<BoundedRun> results(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
        threads.emplace_back([&results, i] {
            results[i] = sh("echo run " + std::to_string(i) + "; exit " + std::to_string(i));
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kRuns; ++i) {
        EXPECT_EQ(results[i].status, i);
        EXPECT_EQ(results[i].output, "run " + std::to_string(i) + "\n");
    }
}

}  // namespace
}  // namespace marnow
