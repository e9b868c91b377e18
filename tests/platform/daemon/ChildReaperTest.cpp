#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "MarnowPlatform/launch/SpawnLauncher.hpp"
#include "tests/platform/daemon/DaemonHarness.hpp"
#include "tests/platform/launch/LaunchTestSupport.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;
using Strings = std::vector<std::string>;

// A reaped leader's pid, and the process group id with it, may go to a new
// process that leads a group of its own; the group clean-up of an exit must
// therefore signal while the leader is still an unreaped zombie, and the
// reap comes after it.
TEST(ChildReaperTest, AnExitsGroupIsKilledBeforeItsLeaderIsReaped) {
    DaemonHarness h;
    h.writeJob("com.t.plain", R"("enabled":true,"triggers":{"atStart":true})");
    h.start();
    const std::string pid = std::to_string(h.launcher().lastPid());
    h.launcher().exit(h.launcher().lastPid(), 1);
    h.daemon().children().reap();
    h.settle();
    EXPECT_EQ(h.launcher().timeline(), (Strings{"kill " + pid, "reap " + pid}));
    EXPECT_EQ(h.status("com.t.plain").find("phase")->asString(), "idle");
    ASSERT_EQ(h.runs().size(), 1u);
    EXPECT_EQ(h.runs()[0].find("exit")->find("code")->asInt(), 1);
}

TEST(ChildReaperTest, AStoppedJobsGroupIsKilledBeforeItsLeaderIsReaped) {
    DaemonHarness h;
    h.writeJob("com.t.stopped", R"("enabled":true,"triggers":{"atStart":true})");
    h.start();
    const std::int32_t leader = h.launcher().lastPid();
    const std::string pid = std::to_string(leader);
    h.daemon().send("com.t.stopped", SupervisorEvent::stopRequested());
    h.launcher().kill(leader, SIGTERM);
    h.daemon().children().reap();
    h.settle();
    EXPECT_EQ(h.launcher().timeline(), (Strings{"term " + pid, "kill " + pid, "reap " + pid}));
}

TEST(ChildReaperTest, AJobThatKeepsItsGroupIsOnlyReaped) {
    DaemonHarness h;
    h.writeJob("com.t.keeps",
               R"("enabled":true,"triggers":{"atStart":true},"policy":{"abandonProcessGroup":true})");
    h.start();
    const std::string pid = std::to_string(h.launcher().lastPid());
    h.launcher().exit(h.launcher().lastPid(), 0);
    h.daemon().children().reap();
    h.settle();
    EXPECT_EQ(h.launcher().timeline(), (Strings{"reap " + pid}));
}

// The same with real processes: the job leaves a process in its group and
// exits; the leftover is killed through the group, and the leader is reaped
// (no zombie stays behind).
TEST(ChildReaperTest, ARealJobsLeftoverEndsWithItAndItsLeaderIsReaped) {
    const std::string shim = std::string(MARNOW_BINARY_DIR) + "/programs/marnow-exec/marnow-exec";
    if (::access(shim.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "the exec shim is not built at " << shim;
    }
    DaemonHarness h;
    const auto live = DaemonDependencies::live(h.config());
    h.deps().launcher = std::make_shared<SpawnLauncher>(shim);
    h.deps().waitChild = live.waitChild;
    h.deps().peekChild = live.peekChild;
    h.deps().startDate = live.startDate;
    h.config().shimPath = shim;
    const std::string pidFile = h.supportDir() + "/leftover.pid";
    const auto bytes =
        JobDefinition::decode(R"({"label":"com.t.leaves","argv":["/bin/sh","-c","sleep 1000 & echo $! > )" +
                              pidFile + R"(; exit 0"],"enabled":true,"triggers":{"atStart":true}})")
            .encoded();
    h.writeJobBytes("com.t.leaves", bytes, true);

    h.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (h.runs().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        h.daemon().children().reap();  // what SIGCHLD or the next tick does
        h.settle();
    }
    ASSERT_EQ(h.runs().size(), 1u);
    EXPECT_EQ(h.runs()[0].find("exit")->find("code")->asInt(), 0);
    std::ifstream in(pidFile);
    pid_t leftover = 0;
    ASSERT_TRUE(in >> leftover);
    EXPECT_TRUE(test::endsWithin(leftover, std::chrono::milliseconds(5000))) << "the group was not killed";
    h.settle();
    // The leader is ours no more: reaped, not left a zombie.
    const std::int32_t leader = h.runs()[0].find("pid")->asInt();
    siginfo_t info{};
    EXPECT_NE(::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG), 0);
    EXPECT_EQ(errno, ECHILD);
    ::kill(leftover, SIGKILL);
}

}  // namespace
}  // namespace marnow
