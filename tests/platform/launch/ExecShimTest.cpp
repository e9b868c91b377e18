// The marnow-exec program itself, run as a process.
#include "MarnowPlatform/launch/ExecShim.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "tests/platform/launch/LaunchTestSupport.hpp"

namespace marnow {
namespace {

struct ShimRun {
    int status = -1;
    std::string standardError;
};

// Runs the built shim with `arguments` and `environment`; standard output
// goes to /dev/null.
ShimRun runShim(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(err[1], 2);
        std::vector<char*> argv{const_cast<char*>(test::kShimPath.c_str())};
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry : environment) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(99);
    }
    ::close(err[1]);
    ShimRun run;
    char chunk[4096];
    for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) > 0;) {
        run.standardError.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    const int status = test::waitStatus(pid);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

TEST(ExecShimProgram, ReportsARefusedCommandLineOnOneLineWithStatus64) {
    const ShimRun bare = runShim({});
    EXPECT_EQ(bare.status, 64);
    EXPECT_EQ(bare.standardError, "marnow-exec: usage: --label is required\n");

    const ShimRun unknown = runShim({"--label", "a", "--frobnicate", "--", "/bin/true"});
    EXPECT_EQ(unknown.status, 64);
    EXPECT_EQ(unknown.standardError, "marnow-exec: usage: unknown option --frobnicate\n");
}

TEST(ExecShimProgram, ExitsWith127ForAMissingProgramAnd126ForOneThatCannotRun) {
    test::TempDir dir;
    test::writeFile(dir.file("script"), "#!/bin/sh\nexit 0\n", 0644);
    struct Case {
        std::string program;
        int status;
        int error;
    };
    const Case cases[] = {
        {dir.file("missing"), 127, ENOENT},
        {dir.file("script"), 126, EACCES},
        {dir.path(), 126, EACCES},
    };
    for (const auto& c : cases) {
        const ShimRun run = runShim({"--label", "a", "--", c.program});
        EXPECT_EQ(run.status, c.status) << c.program;
        EXPECT_EQ(run.standardError, "marnow-exec: " + c.program + ": " + ::strerror(c.error) + "\n");
    }
}

TEST(ExecShimProgram, StartsTheJobEvenWhenItsSpawnRecordCannotBeWritten) {
    test::TempDir dir;
    test::writeFile(dir.file("a-file"), "", 0600);
    const ShimRun run = runShim({"--label", "a", "--sidecar", dir.file("a-file/state/a.json"), "--",
                                 "/bin/sh", "-c", "echo ran >&2; exit 5"});
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.standardError, "ran\n");
}

// Nothing the environment names for the dynamic loader runs inside the
// shim: it is a static program. The job itself is the job's business.
TEST(ExecShimProgram, LoadsNothingThatTheEnvironmentPreloads) {
    test::TempDir dir;
    const std::string marker = dir.file("marker");
    const std::vector<std::string> environment{
        "LD_PRELOAD=" + test::kPreloadMarkerPath, "LD_AUDIT=" + test::kPreloadMarkerPath,
        "LD_LIBRARY_PATH=" + dir.path(),          "GCONV_PATH=" + dir.path(),
        "MARNOW_PRELOAD_MARKER=" + marker,
    };
    // The marker library works: a dynamic program loads it.
    const ShimRun job = runShim({"--label", "a", "--", test::kProbePath, "--stamp"}, environment);
    EXPECT_EQ(job.status, 0) << job.standardError;
    ASSERT_TRUE(test::exists(marker)) << "the preload library left no marker in the job";
    std::istringstream lines(test::readFile(marker));
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line, test::kProbePath) << "a process other than the job loaded the library";
    }

    ::unlink(marker.c_str());
    const ShimRun refused = runShim({"--label", ".bad", "--", "/bin/true"}, environment);
    EXPECT_EQ(refused.status, 64);
    EXPECT_FALSE(test::exists(marker)) << test::readFile(marker);
}

TEST(ExecShim, MapsQoSClassesToSchedulingPolicies) {
    EXPECT_EQ(ExecShim::schedulingPolicy(9), SCHED_IDLE);
    EXPECT_EQ(ExecShim::schedulingPolicy(17), SCHED_BATCH);
    EXPECT_EQ(ExecShim::schedulingPolicy(21), SCHED_OTHER);
    EXPECT_EQ(ExecShim::schedulingPolicy(25), SCHED_OTHER);
}

}  // namespace
}  // namespace marnow
