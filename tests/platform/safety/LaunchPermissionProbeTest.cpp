#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "MarnowPlatform/safety/LaunchPermissionProbe.hpp"
#include "tests/platform/launch/LaunchTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

JobDefinition job(std::vector<std::string> argv, std::optional<std::string> wd = std::nullopt) {
    return JobDefinition("com.example.job", std::move(argv), true, "", std::move(wd), JobEnvironment{},
                         std::nullopt, std::nullopt, Triggers{}, Limits{}, Policy{}, std::nullopt);
}

int sh(const std::string& command) {
    return std::system(command.c_str());
}  // NOLINT(concurrency-mt-unsafe)

std::string message(const std::optional<UnsafePermission>& problem) {
    return problem ? problem->message() : std::string("(none)");
}

const EnvironmentMap kEnv{{"PATH", "/usr/bin:/bin"}};
constexpr std::uint32_t kJobUid = 1000;

// A root-owned tree: bin/tool, lib/helper.py, mods/mymod.py, pre/libx.so.
class ProbeTree : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::runningAsRoot()) {
            GTEST_SKIP() << "needs root to make foreign owners";
        }
        for (const char* folder : {"bin", "lib", "mods", "pre"}) {
            ASSERT_EQ(::mkdir(scratch.file(folder).c_str(), 0755), 0);
        }
        test::writeFile(scratch.file("bin/tool"), "#!/bin/sh\n", 0755);
        test::writeFile(scratch.file("lib/helper.py"), "print(1)\n", 0644);
        test::writeFile(scratch.file("mods/mymod.py"), "print(2)\n", 0644);
        test::writeFile(scratch.file("pre/libx.so"), "", 0644);
    }
    test::RootOwnedScratch scratch;
};

TEST_F(ProbeTree, RefusesWhatAnotherUserCouldChangeAndPassesItOnceFixed) {
    const std::string s = scratch.path();
    const JobDefinition script = job({"/usr/bin/python3", s + "/lib/helper.py"});
    const JobDefinition program = job({s + "/bin/tool", "--flag"});
    const JobDefinition module = job({"/usr/bin/python3", "-m", "mymod"}, s + "/mods");
    EnvironmentMap preload = kEnv;
    preload["LD_PRELOAD"] = s + "/pre/libx.so";
    EnvironmentMap libraryPath = kEnv;
    libraryPath["LD_LIBRARY_PATH"] = "/usr/lib;" + s + "/pre";
    const JobDefinition perl = job({"/usr/bin/perl", "-w", s + "/lib/helper.py"});
    const JobDefinition rubyLibrary = job({"/usr/bin/ruby", "-I", s + "/mods", "-e", "1"});
    const JobDefinition nodeModule = job({"/usr/bin/node", "--require=" + s + "/mods/mymod.py", "-e", "1"});

    struct Case {
        const char* what;
        JobDefinition job;
        EnvironmentMap environment;
        std::string breakIt;
        std::string fixIt;
        std::string expected;
    };
    const std::string end = "; the job was not started";
    const Case cases[] = {
        {"a group-writable folder above the script", script, kEnv, "chmod 0775 " + s + "/lib",
         "chmod 0755 " + s + "/lib",
         "unsafePermissions: " + s + "/lib is group-writable (mode 0775, uid 0)" + end},
        {"an other-writable script", script, kEnv, "chmod 0646 " + s + "/lib/helper.py",
         "chmod 0644 " + s + "/lib/helper.py",
         "unsafePermissions: " + s + "/lib/helper.py is other-writable (mode 0646, uid 0)" + end},
        {"a program of another user", program, kEnv, "chown 65534 " + s + "/bin/tool",
         "chown 0 " + s + "/bin/tool",
         "unsafePermissions: " + s + "/bin/tool is owned by uid 65534 (mode 0755, uid 65534)" + end},
        {"an ACL entry granting another user write", program, kEnv, "setfacl -m u:1234:rwx " + s + "/bin",
         "setfacl -b " + s + "/bin",
         "unsafePermissions: " + s +
             "/bin has an ACL that lets another principal write (allow user uid 1234 write) (mode 0775, uid "
             "0)" +
             end},
        {"a default ACL entry granting a group write", script, kEnv, "setfacl -d -m g:50:rwx " + s + "/lib",
         "setfacl -b " + s + "/lib",
         "unsafePermissions: " + s +
             "/lib has an ACL that lets another principal write (default ACL: allow group gid 50 write) "
             "(mode 0755, uid 0)" +
             end},
        {"an imported module", module, kEnv, "chmod 0666 " + s + "/mods/mymod.py",
         "chmod 0644 " + s + "/mods/mymod.py",
         "unsafePermissions: " + s + "/mods/mymod.py is other-writable (mode 0666, uid 0)" + end},
        {"a preloaded library's folder", program, preload, "chmod 0777 " + s + "/pre",
         "chmod 0755 " + s + "/pre",
         "unsafePermissions: " + s + "/pre is other-writable (mode 0777, uid 0)" + end},
        {"a library folder after a semicolon", program, libraryPath, "chmod 0777 " + s + "/pre",
         "chmod 0755 " + s + "/pre",
         "unsafePermissions: " + s + "/pre is other-writable (mode 0777, uid 0)" + end},
        {"perl's script", perl, kEnv, "chmod 0646 " + s + "/lib/helper.py",
         "chmod 0644 " + s + "/lib/helper.py",
         "unsafePermissions: " + s + "/lib/helper.py is other-writable (mode 0646, uid 0)" + end},
        {"ruby's library folder", rubyLibrary, kEnv, "chmod 0777 " + s + "/mods", "chmod 0755 " + s + "/mods",
         "unsafePermissions: " + s + "/mods is other-writable (mode 0777, uid 0)" + end},
        {"node's required module", nodeModule, kEnv, "chmod 0666 " + s + "/mods/mymod.py",
         "chmod 0644 " + s + "/mods/mymod.py",
         "unsafePermissions: " + s + "/mods/mymod.py is other-writable (mode 0666, uid 0)" + end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(message(LaunchPermissionProbe::check(c.job, "/root", c.environment, kJobUid)), "(none)");
        ASSERT_EQ(sh(c.breakIt), 0);
        EXPECT_EQ(message(LaunchPermissionProbe::check(c.job, "/root", c.environment, kJobUid)), c.expected);
        ASSERT_EQ(sh(c.fixIt), 0);
        EXPECT_EQ(message(LaunchPermissionProbe::check(c.job, "/root", c.environment, kJobUid)), "(none)");
    }

    // A library the loader names through a token cannot be followed at all.
    EnvironmentMap token = kEnv;
    token["LD_PRELOAD"] = s + "/pre/$LIB/libx.so";
    EXPECT_EQ(message(LaunchPermissionProbe::check(program, "/root", token, kJobUid)),
              "unsafePermissions: LD_PRELOAD entry " + s +
                  "/pre/$LIB/libx.so holds the loader token $LIB, which this check cannot follow" + end);
}

// The loader takes LD_PRELOAD=~/hook.so from the working folder. With a
// sticky folder that others may write to as the working folder, what runs
// is whatever another user put at <folder>/~/hook.so, not the owner's file
// in the home; the check must not judge the home's file in its place.
TEST_F(ProbeTree, AHomeFormPreloadIsNotTheHomesFile) {
    const std::string s = scratch.path();
    ASSERT_EQ(::mkdir(scratch.file("home").c_str(), 0755), 0);
    test::writeFile(scratch.file("home/hook.so"), "", 0644);
    ASSERT_EQ(::mkdir(scratch.file("shared").c_str(), 01777), 0);
    ASSERT_EQ(::chmod(scratch.file("shared").c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(scratch.file("shared/~").c_str(), 0755), 0);
    test::writeFile(scratch.file("shared/~/hook.so"), "", 0644);
    ASSERT_EQ(sh("chown -R 65534 '" + s + "/shared/~'"), 0);

    const JobDefinition program = job({s + "/bin/tool"}, s + "/shared");
    const std::string refused =
        " is relative (its reader takes it from the working folder, not the home), so "
        "it cannot be checked; write the absolute path ";
    EnvironmentMap preload = kEnv;
    preload["LD_PRELOAD"] = "~/hook.so";
    EXPECT_EQ(message(LaunchPermissionProbe::check(program, s + "/home", preload, kJobUid)),
              "unsafePermissions: LD_PRELOAD entry ~/hook.so" + refused + s +
                  "/home/hook.so; the job was not started");
    // Written as the path it stands for, the owner's file passes.
    preload["LD_PRELOAD"] = s + "/home/hook.so";
    EXPECT_EQ(message(LaunchPermissionProbe::check(program, s + "/home", preload, kJobUid)), "(none)");

    // The same for a script a shell is given in that form.
    const JobDefinition script = job({"/bin/sh", "~/hook.so"}, s + "/shared");
    EXPECT_EQ(message(LaunchPermissionProbe::check(script, s + "/home", kEnv, kJobUid)),
              "unsafePermissions: ~/hook.so" + refused + s + "/home/hook.so; the job was not started");
}

TEST_F(ProbeTree, JudgesFromAnUnprivilegedProcessAsItsOwnUser) {
    const std::string s = scratch.path();
    // A job of nobody, checked by a process of nobody: its own file passes, a
    // root-owned file others may write does not, and a file it cannot see
    // cannot be verified.
    ASSERT_EQ(::chown(scratch.file("lib/helper.py").c_str(), test::kNobodyUid, test::kNobodyGid), 0);
    const int status = test::runAsUnprivileged([&] {
        const auto uid = static_cast<std::uint32_t>(::getuid());
        const bool ownScript = !LaunchPermissionProbe::check(job({"/usr/bin/python3", s + "/lib/helper.py"}),
                                                             "/nonexistent", kEnv, uid);
        const bool rootTool = !LaunchPermissionProbe::check(job({s + "/bin/tool"}), "/", kEnv, uid);
        return ownScript && rootTool ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(::chmod(scratch.file("bin/tool").c_str(), 0775), 0);
    const int afterChange = test::runAsUnprivileged([&] {
        const auto problem = LaunchPermissionProbe::check(job({s + "/bin/tool"}), "/", kEnv, ::getuid());
        return problem && problem->why == "group-writable" ? 0 : 1;
    });
    EXPECT_EQ(afterChange, 0);
    ASSERT_EQ(::chmod(scratch.file("lib").c_str(), 0700), 0);
    const int hidden = test::runAsUnprivileged([&] {
        const auto problem = LaunchPermissionProbe::check(job({"/usr/bin/python3", s + "/lib/helper.py"}),
                                                          "/", kEnv, ::getuid());
        return problem && problem->unverifiable ? 0 : 1;
    });
    EXPECT_EQ(hidden, 0);
}

TEST_F(ProbeTree, ModuleSearchAsksTheInterpreterOnlyWhenItIsSafe) {
    // json.tool is not in the working folder: the interpreter locates it.
    const JobDefinition run = job({"/usr/bin/python3", "-m", "json.tool"}, scratch.path());
    EXPECT_EQ(message(LaunchPermissionProbe::check(run, "/root", kEnv, kJobUid)), "(none)");
    const auto origin = LaunchPermissionProbe::pythonModuleOrigin(run, "/root", kEnv, kJobUid);
    ASSERT_TRUE(origin);
    const std::optional<std::string> found = origin("json.tool");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->substr(found->size() - 13), "/json/tool.py");
    EXPECT_EQ(origin("json"), std::nullopt) << "only the job's own module is searched";

    // A copy of the interpreter that others may write is never run.
    test::writeFile(scratch.file("bin/python3"), "", 0775);
    EXPECT_FALSE(LaunchPermissionProbe::pythonModuleOrigin(
        job({scratch.file("bin/python3"), "-m", "json.tool"}), "/root", kEnv, kJobUid));
}

TEST(LaunchPermissionProbeSearch, HungOrMalformedSearchesGiveNoOrigin) {
    test::TempDir dir;
    const std::string fake = dir.file("python");
    test::writeFile(fake, "#!/bin/sh\nexec sleep 100\n", 0755);
    EXPECT_EQ(LaunchPermissionProbe::moduleSearchRun(
                  fake, "m", kEnv, "/",
                  ModuleSearchLimits{std::chrono::milliseconds{100}, std::chrono::milliseconds{100}}),
              std::nullopt);
    const std::string real = dir.file("mod.py");
    test::writeFile(real, "");
    EXPECT_EQ(LaunchPermissionProbe::originFromOutput("MNORIGIN:" + real + "\nMNPATHS:" + dir.path() + "\n"),
              real);
    EXPECT_EQ(LaunchPermissionProbe::originFromOutput("MNORIGIN:" + real + "\nMNORIGIN:" + real +
                                                      "\nMNPATHS:" + dir.path() + "\n"),
              std::nullopt);
    EXPECT_EQ(LaunchPermissionProbe::originFromOutput("MNORIGIN:built-in\nMNPATHS:/\n"), std::nullopt);
    EXPECT_EQ(LaunchPermissionProbe::originFromOutput("MNORIGIN:" + real + "\nMNPATHS:/elsewhere\n"),
              std::nullopt);
}

TEST(LaunchPermissionProbeSearch, KillsWhatTheSearchLeftBehindOnlyWhileItsGroupIsItsOwn) {
    test::TempDir dir;
    const std::string fake = dir.file("python");
    const std::string pidFile = dir.file("helper.pid");
    test::writeFile(fake, "#!/bin/sh\nsleep 1000 >/dev/null 2>&1 &\necho $! > " + pidFile + "\nexit 0\n",
                    0755);
    const auto helperOf = [&] {
        pid_t pid = -1;
        std::ifstream(pidFile) >> pid;
        ::unlink(pidFile.c_str());
        return pid;
    };

    // The interpreter exited and is not reaped yet: its group goes with it.
    EXPECT_EQ(LaunchPermissionProbe::moduleSearchRun(fake, "m", kEnv, "/"), std::nullopt);
    const pid_t left = helperOf();
    ASSERT_GT(left, 0);
    EXPECT_TRUE(test::endsWithin(left, std::chrono::seconds{5}));

    // Reaped by someone else (the kernel, with SIGCHLD ignored): its group
    // id may already be another's, so nothing is signalled.
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGCHLD, &ignored, &saved), 0);
    EXPECT_EQ(LaunchPermissionProbe::moduleSearchRun(fake, "m", kEnv, "/"), std::nullopt);
    ::sigaction(SIGCHLD, &saved, nullptr);
    const pid_t spared = helperOf();
    ASSERT_GT(spared, 0);
    EXPECT_FALSE(test::endsWithin(spared, std::chrono::milliseconds{300}))
        << "the group was signalled after its leader was reaped";
    ::kill(spared, SIGKILL);
}

TEST(LaunchPermissionProbeSearch, WaitsWithoutSpinningOnceTheOutputIsClosed) {
    // The interpreter closes its output and keeps running: from then on
    // poll answers at once, and the wait must still pause between looks.
    test::TempDir dir;
    const std::string fake = dir.file("python");
    test::writeFile(fake, "#!/bin/sh\nexec >&-\nsleep 0.3\n", 0755);
    int looks = 0;
    ModuleSearchLimits limits;
    limits.onLook = [&looks] { ++looks; };
    EXPECT_EQ(LaunchPermissionProbe::moduleSearchRun(fake, "m", kEnv, "/", limits), std::nullopt);
    // 0.3 s at one look per 10 ms is about 30 looks; a loop that spins
    // makes thousands.
    EXPECT_GT(looks, 0);
    EXPECT_LT(looks, 100);
}

TEST(LaunchPermissionProbeRoot, StrictRulesForRootJobs) {
    EXPECT_EQ(
        LaunchPermissionProbe::rootStrictProblem({"/nonexistent/tool"}, {}),
        (UnsafePermission{"/nonexistent/tool", 0, 0,
                          "does not exist (a root job's program and working directory must exist)", false}));
    const auto sticky =
        LaunchPermissionProbe::rootStrictProblem({"/usr/bin/env"}, {"/tmp/job.log", "/dev/null"});
    ASSERT_TRUE(sticky);
    EXPECT_EQ(sticky->path, "/tmp");
    EXPECT_EQ(sticky->why, "is a sticky directory (every account can create entries in it)");
    EXPECT_EQ(LaunchPermissionProbe::rootStrictProblem({"/usr/bin/env"}, {"/var/log/missing.log"}),
              std::nullopt);
    // checkPaths skips relative paths and /dev/null; a missing file is judged
    // through its parent.
    EXPECT_EQ(LaunchPermissionProbe::checkPaths({"rel", "/dev/null", "/usr/bin/env"}, 0), std::nullopt);
    const auto inTmp = LaunchPermissionProbe::checkPaths({"/tmp/none-such-marnow"}, 0);
    EXPECT_EQ(inTmp, std::nullopt) << "a sticky folder above a target passes";
}

}  // namespace
}  // namespace marnow
