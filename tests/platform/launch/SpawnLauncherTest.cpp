#include "MarnowPlatform/launch/SpawnLauncher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/launch/SpawnRecordFile.hpp"
#include "MarnowPlatform/process/PosixProcessTable.hpp"
#include "core/launch/StateLabel.hpp"
#include "tests/platform/launch/LaunchTestSupport.hpp"

namespace marnow {
namespace {

using namespace std::chrono_literals;

LaunchRequest probeRequest(const test::TempDir& dir, std::vector<std::string> arguments = {}) {
    LaunchRequest request;
    request.label = "com.example.probe";
    request.argv = {test::kProbePath};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path()}};
    request.stdoutPath = dir.file("logs/job.log");
    request.stderrPath = dir.file("logs/job.log");
    request.stateRoot = dir.path();
    return request;
}

// Sets a signal's disposition or mask for the scope of a test and restores it.
class SignalState {
  public:
    SignalState() {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
        ::sigaction(SIGTERM, nullptr, &term_);
        ::sigaction(SIGHUP, nullptr, &hup_);
    }
    ~SignalState() {
        ::sigaction(SIGTERM, &term_, nullptr);
        ::sigaction(SIGHUP, &hup_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    static void ignore(int signal) {
        struct sigaction ignored {};
        ignored.sa_handler = SIG_IGN;
        ::sigaction(signal, &ignored, nullptr);
    }
    static void block(int signal) {
        sigset_t set;
        ::sigemptyset(&set);
        ::sigaddset(&set, signal);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

  private:
    sigset_t mask_{};
    struct sigaction term_ {};
    struct sigaction hup_ {};
};

TEST(SpawnLauncher, StartsTheJobAsALeaderWithCleanSignalsOnlyStandardDescriptorsAndItsKnobs) {
    test::TempDir dir;
    SignalState restore;
    SignalState::ignore(SIGHUP);
    SignalState::block(SIGUSR1);
    // Held by the parent without close-on-exec: the job must not see it.
    const int held = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(held, 3);
    ASSERT_EQ(::mkdir(dir.file("work").c_str(), 0700), 0);

    struct Case {
        ExecKnobs knobs;
        int policy;
        bool throttled;
    };
    const Case cases[] = {
        {ExecKnobs{QoSClass::background, 7, IOPolicy::throttle}, SCHED_IDLE, true},
        {ExecKnobs{QoSClass::utility, -2, IOPolicy::standard}, SCHED_BATCH, false},
        {ExecKnobs{QoSClass::userInitiated, 0, IOPolicy::standard}, SCHED_OTHER, false},
    };
    const SpawnLauncher launcher(test::kShimPath);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.knobs.qosClass)));
        LaunchRequest request = probeRequest(dir);
        request.workingDirectory = dir.file("work");
        request.knobs = c.knobs;
        ::unlink(request.stdoutPath.c_str());
        const LaunchedProcess launched = SpawnLauncher(launcher).launch(request);
        const int status = test::waitStatus(launched.pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        auto report = test::probeReport(test::readFile(request.stdoutPath));
        const std::string pid = std::to_string(launched.pid);
        EXPECT_EQ(report["pid"], pid);
        EXPECT_EQ(report["sid"], pid);
        EXPECT_EQ(report["pgid"], pid);
        EXPECT_EQ(report["sigblk"], "0000000000000000");
        EXPECT_EQ(report["sigign"], "0000000000000000");
        EXPECT_EQ(report["fds"], "0,1,2");
        EXPECT_EQ(report["cwd"], dir.file("work"));
        // Raising the priority (a negative nice) needs root.
        if (c.knobs.nice >= 0 || test::runningAsRoot()) {
            EXPECT_EQ(report["nice"], std::to_string(c.knobs.nice));
        }
        EXPECT_EQ(report["policy"], std::to_string(c.policy));
        // Best-effort class (2) at level 7 when throttled.
        EXPECT_EQ(report["ioprio"] == std::to_string((2 << 13) | 7), c.throttled) << report["ioprio"];

        ASSERT_EQ(launched.sidecarPath, dir.file("state/spawn/com.example.probe.json"));
        const auto record = SpawnRecordFile::read(launched.sidecarPath);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->label, "com.example.probe");
        EXPECT_EQ(record->pid, launched.pid);
        EXPECT_EQ(record->pgid, launched.pid);
        ASSERT_TRUE(launched.startTime);
        EXPECT_EQ(record->pidStartTime, *launched.startTime);
    }
    ::close(held);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("logs/job.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(dir.file("logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to give a job a negative nice; everything else was checked";
    }
}

TEST(SpawnLauncher, StopWithSIGTERMEndsAJobWhoseSpawnerIgnoresIt) {
    test::TempDir dir;
    SignalState restore;
    SignalState::ignore(SIGTERM);
    SignalState::block(SIGTERM);
    LaunchRequest request = probeRequest(dir, {"--wait"});
    request.stdoutPath = dir.file("out.log");
    request.stderrPath = dir.file("err.log");
    SpawnLauncher launcher(test::kShimPath);
    const LaunchedProcess launched = launcher.launch(request);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (test::probeReport(test::readFile(request.stdoutPath))["ready"] != "1") {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the probe never reported";
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(launcher.signal(launched.pid, SupervisorSignal::term));
    const int status = test::waitStatus(launched.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(test::readFile(request.stderrPath), "");
    EXPECT_FALSE(launcher.signal(launched.pid, SupervisorSignal::kill)) << "the group is gone";
}

TEST(SpawnLauncher, NeverSignalsGroupsThatAreNotAJobs) {
    SpawnLauncher launcher(test::kShimPath);
    for (const std::int32_t pgid : {0, 1, -7, static_cast<std::int32_t>(::getpgrp())}) {
        try {
            launcher.signal(pgid, SupervisorSignal::kill);
            ADD_FAILURE() << pgid;
        } catch (const LaunchError& error) {
            EXPECT_EQ(error, LaunchError::invalidProcessGroup(pgid));
        }
    }
}

TEST(SpawnLauncher, RefusesUnusableRequestsWithoutLeavingDescriptorsOpen) {
    test::TempDir dir;
    test::writeFile(dir.file("not-executable"), "#!/bin/sh\n", 0600);
    test::writeFile(dir.file("a-file"), "", 0600);
    ASSERT_EQ(::symlink("/etc/hostname", dir.file("link.log").c_str()), 0);
    // A FIFO someone reads: the open would succeed, and the job would write
    // into whatever reads it.
    ASSERT_EQ(::mkfifo(dir.file("read.fifo").c_str(), 0600), 0);
    const UniqueFd reader(::open(dir.file("read.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0);
    const auto strerr = [](int e) { return std::string(::strerror(e)); };
    const auto notRegular = [](const std::string& path) {
        return LaunchError::refused("cannot open log " + path + ": not a regular file", EINVAL);
    };
    struct Case {
        const char* what;
        std::function<void(LaunchRequest&, std::string& shim)> change;
        LaunchError expected;
    };
    const Case cases[] = {
        {"relative program", [](LaunchRequest& r, std::string&) { r.argv = {"probe"}; },
         LaunchError::invalidRequest("usage: program must be an absolute path")},
        {"missing program", [&](LaunchRequest& r, std::string&) { r.argv = {dir.file("missing")}; },
         LaunchError::refused("cannot run " + dir.file("missing") + ": " + strerr(ENOENT), ENOENT)},
        {"program without execute permission",
         [&](LaunchRequest& r, std::string&) { r.argv = {dir.file("not-executable")}; },
         LaunchError::refused("cannot run " + dir.file("not-executable") + ": " + strerr(EACCES), EACCES)},
        {"missing shim", [&](LaunchRequest&, std::string& shim) { shim = dir.file("marnow-exec"); },
         LaunchError::refused(
             "exec shim " + dir.file("marnow-exec") + " is not executable: " + strerr(ENOENT), ENOENT)},
        {"relative error log", [](LaunchRequest& r, std::string&) { r.stderrPath = "logs/err.log"; },
         LaunchError::invalidRequest("log path must be absolute: logs/err.log")},
        {"log folder under a file",
         [&](LaunchRequest& r, std::string&) { r.stdoutPath = dir.file("a-file/sub/out.log"); },
         LaunchError::refused(
             "cannot create log directory " + dir.file("a-file/sub") + ": " + strerr(ENOTDIR), ENOTDIR)},
        {"error log is a symbolic link",
         [&](LaunchRequest& r, std::string&) { r.stderrPath = dir.file("link.log"); },
         LaunchError::refused("cannot open log " + dir.file("link.log") + ": " + strerr(ELOOP), ELOOP)},
        {"log is a FIFO with a reader",
         [&](LaunchRequest& r, std::string&) { r.stdoutPath = dir.file("read.fifo"); },
         notRegular(dir.file("read.fifo"))},
        {"error log is a device other than /dev/null",
         [&](LaunchRequest& r, std::string&) { r.stderrPath = "/dev/zero"; }, notRegular("/dev/zero")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LaunchRequest request = probeRequest(dir);
        std::string shim = test::kShimPath;
        c.change(request, shim);
        const int before = test::openDescriptorCount();
        try {
            SpawnLauncher(shim).launch(request);
            ADD_FAILURE() << "launched";
        } catch (const LaunchError& error) {
            EXPECT_EQ(error, c.expected) << error.what();
        }
        EXPECT_EQ(test::openDescriptorCount(), before);
    }
    LaunchRequest badLabel = probeRequest(dir);
    badLabel.label = "a/../b";
    EXPECT_THROW(SpawnLauncher(test::kShimPath).launch(badLabel), InvalidLabelError);
}

TEST(SpawnLauncher, AFifoLogWithoutReaderFailsAtOnceAndNullDeviceLogsWork) {
    test::TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("logs").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(dir.file("logs/job.log").c_str(), 0600), 0);
    // Opening a FIFO that nobody reads waits for a reader: run the launch in
    // a child with an alarm, so that waiting fails the test instead of
    // stalling it.
    const int status = test::runInChild([&] {
        ::alarm(5);
        try {
            SpawnLauncher(test::kShimPath).launch(probeRequest(dir));
        } catch (const LaunchError& error) {
            const LaunchError expected = LaunchError::refused(
                "cannot open log " + dir.file("logs/job.log") + ": not a regular file", EINVAL);
            if (error == expected) {
                return 0;
            }
            std::fprintf(stderr, "refused with: %s\n", error.what());
            return 1;
        }
        std::fprintf(stderr, "launched\n");
        return 1;
    });
    EXPECT_EQ(status, 0);

    LaunchRequest quiet = probeRequest(dir);
    quiet.stdoutPath = "/dev/null";
    quiet.stderrPath = "/dev/null";
    const LaunchedProcess launched = SpawnLauncher(test::kShimPath).launch(quiet);
    const int exit = test::waitStatus(launched.pid);
    ASSERT_TRUE(WIFEXITED(exit));
    EXPECT_EQ(WEXITSTATUS(exit), 0);
}

TEST(SpawnLauncher, OpensRootJobLogsOnlyThroughTheSafeOpener) {
    test::TempDir dir;  // under the world-writable /tmp: never acceptable for root's logs
    LaunchRequest request = probeRequest(dir);
    request.rootLogOwnerUid = 0;
    try {
        SpawnLauncher(test::kShimPath).launch(request);
        ADD_FAILURE() << "launched";
    } catch (const LaunchError& error) {
        EXPECT_EQ(error.kind(), LaunchError::Kind::refused);
        EXPECT_EQ(error.code(), EACCES);
        EXPECT_EQ(error.text().rfind("log " + request.stdoutPath + " refused: ", 0), 0u) << error.text();
    }
    EXPECT_FALSE(test::exists(dir.file("logs"))) << "no folder is made for a root job";

    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "an acceptable root-owned log folder needs root";
    }
    test::RootOwnedScratch scratch;
    request.stdoutPath = scratch.file("out.log");
    request.stderrPath = "/dev/null";
    request.stateRoot = scratch.path();
    const LaunchedProcess launched = SpawnLauncher(test::kShimPath).launch(request);
    ASSERT_EQ(WEXITSTATUS(test::waitStatus(launched.pid)), 0);
    EXPECT_EQ(test::probeReport(test::readFile(request.stdoutPath))["pid"], std::to_string(launched.pid));
}

TEST(SpawnLauncher, LeavesAMissingWorkingDirectoryToTheShim) {
    test::TempDir dir;
    LaunchRequest request = probeRequest(dir);
    request.workingDirectory = dir.file("gone");
    const LaunchedProcess launched = SpawnLauncher(test::kShimPath).launch(request);
    const int status = test::waitStatus(launched.pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 126);
    EXPECT_EQ(test::readFile(request.stderrPath),
              "marnow-exec: chdir " + dir.file("gone") + ": " + ::strerror(ENOENT) + "\n");
}

TEST(SpawnLauncher, FailureMessageNamesTheProgramOrAQuestionMark) {
    EXPECT_EQ(SpawnLauncher::failureMessage("a.b", {"/bin/x", "y"}, ENOENT),
              std::string("a.b: spawn of /bin/x failed: ") + ::strerror(ENOENT) + " (errno 2)");
    EXPECT_EQ(SpawnLauncher::failureMessage("a.b", {}, E2BIG),
              std::string("a.b: spawn of ? failed: ") + ::strerror(E2BIG) + " (errno 7)");
}

}  // namespace
}  // namespace marnow
