// The engine with the real launcher and exec shim: a job runs as a real
// process, its exit lands in runs.jsonl and its output in its log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "MarnowPlatform/process/PosixProcessTable.hpp"
#include "tests/platform/daemon/DaemonHarness.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;

TEST(DaemonRealProcessTest, JobRunsThroughTheShimAndItsExitAndOutputAreRecorded) {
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
    h.deps().launchPermissions = live.launchPermissions;
    h.config().shimPath = shim;

    const std::string out = h.supportDir() + "/job.out";
    // The job's program is a shell printing a line and failing with 3.
    const auto bytes = JobDefinition::decode(
                           R"({"label":"com.t.real","argv":["/bin/sh","-c","echo hello-from-job; exit 3"],)"
                           R"("enabled":true,"triggers":{"atStart":true},"stdout":")" +
                           out + R"("})")
                           .encoded();
    h.writeJobBytes("com.t.real", bytes, true);

    h.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (h.runs().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        h.daemon().children().reap();  // what SIGCHLD or the next tick does
        h.settle();
    }
    for (const auto& line : h.log().messages()) {
        if (line.find("spawn.") != std::string::npos) {
            ADD_FAILURE() << line;
        }
    }
    const auto runs = h.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].find("trigger")->asString(), "atStart");
    EXPECT_EQ(runs[0].find("exit")->find("exitKind")->asString(), "status");
    EXPECT_EQ(runs[0].find("exit")->find("code")->asInt(), 3);
    EXPECT_EQ(test::readFile(out), "hello-from-job\n");
    EXPECT_FALSE(test::exists(h.supportDir() + "/state/spawn/com.t.real.json"));
    EXPECT_EQ(h.daemon().jobs().at("com.t.real").book.consecutiveFailures, 1);
    EXPECT_EQ(h.status("com.t.real").find("phase")->asString(), "idle");
}

}  // namespace
}  // namespace marnow
