// Starts beside a volume that stopped answering: the launches and the gate
// checks of jobs whose paths lie there hold a thread per dead path, never a
// place another job needs, and what the launcher refuses before anything
// runs is told as a skipped start with its reason.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/platform/daemon/DaemonHarness.hpp"
#include "tests/platform/daemon/DeadVolume.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;
using test::DeadVolume;

IPCRequest requestFor(IPCVerb verb, const std::string& label) {
    IPCRequest request;
    request.id = "t";
    request.verb = verb;
    request.label = label;
    return request;
}

std::size_t launchesOf(DaemonHarness& h, const std::string& label) {
    std::size_t count = 0;
    for (const auto& request : h.launcher().requests()) {
        count += request.label == label ? 1 : 0;
    }
    return count;
}

std::string lastSkip(DaemonHarness& h, const std::string& label) {
    const JSONValue status = h.status(label);
    const JSONValue* skip = status.find("lastSkip");
    return skip != nullptr && skip->isString() ? skip->asString() : "";
}

// The launcher's own look at the program, as the real one makes it (access
// of argv[0]) through the daemon's stat seam, where the dead volume hangs.
class LookingLauncher final : public ProcessLauncher {
  public:
    LookingLauncher(std::shared_ptr<ProcessLauncher> inner,
                    std::function<int(const std::string&, struct stat&)> stat)
        : inner_(std::move(inner)), stat_(std::move(stat)) {}
    LaunchedProcess launch(const LaunchRequest& request) override {
        struct stat st {};
        stat_(request.argv.front(), st);
        return inner_->launch(request);
    }
    bool signal(std::int32_t pgid, SupervisorSignal signal) override { return inner_->signal(pgid, signal); }

  private:
    std::shared_ptr<ProcessLauncher> inner_;
    std::function<int(const std::string&, struct stat&)> stat_;
};

// Eight jobs whose programs lie on the dead volume, each started: the
// launch check of each waits on its own path and is let go at the
// time-out; a job in the home starts, and starting the eight again makes
// no new call on the volume.
TEST(DaemonDeadVolumeLaunchTest, EightLaunchesOnADeadVolumeLeaveEveryOtherJobItsStart) {
    DaemonHarness h;
    DeadVolume dead(h, "/dead", true);
    h.deps().launcher = std::make_shared<LookingLauncher>(h.deps().launcher, h.deps().statPath);
    for (int i = 0; i < 8; ++i) {
        h.writeJob("com.t.far" + std::to_string(i), R"("enabled":true,"triggers":{"manual":true},"argv":[")" +
                                                        dead.path("prog" + std::to_string(i)) + R"("])");
    }
    h.writeJob("com.t.home", R"("enabled":true,"triggers":{"manual":true},"argv":["/bin/true"])");
    h.start();
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(h.ask(requestFor(IPCVerb::kickstart, "com.t.far" + std::to_string(i))).ok());
    }
    ASSERT_TRUE(dead.waitForHanging(8));
    ASSERT_TRUE(h.ask(requestFor(IPCVerb::kickstart, "com.t.home")).ok());
    h.settle();
    EXPECT_EQ(launchesOf(h, "com.t.home"), 1u) << "the home job waited behind the far ones";

    h.advance(5.01);
    for (int i = 0; i < 8; ++i) {
        const std::string label = "com.t.far" + std::to_string(i);
        EXPECT_EQ(lastSkip(h, label),
                  "cannot launch: " + dead.path("prog" + std::to_string(i)) + " does not answer")
            << label;
        EXPECT_EQ(launchesOf(h, label), 0u);
    }
    // Started again, each is told at once; the volume gets no new call.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 8; ++i) {
            h.ask(requestFor(IPCVerb::kickstart, "com.t.far" + std::to_string(i)));
        }
        h.advance(61);
    }
    // The eight calls, and the one probe of their mount, which found it
    // silent as a whole.
    EXPECT_EQ(dead.hanging(), 9);
    EXPECT_EQ(h.daemon().pools().volumes().hungCalls(), 9u);
    EXPECT_EQ(h.daemon().pools().volumes().silentMounts(), std::vector<std::string>{"/dead"});
    h.launcher().exit(h.launcher().lastPid(), 0);
    h.daemon().children().reap();
    ASSERT_TRUE(h.ask(requestFor(IPCVerb::kickstart, "com.t.home")).ok());
    h.settle();
    EXPECT_EQ(launchesOf(h, "com.t.home"), 2u);
}

// One job that requires twenty paths on the dead volume, and two that each
// need a sentinel there (four starts at once fill the governor's cap): the other jobs' gate checks are
// answered at once and never called silent, and the dead paths cost a call each at most, however often the
// jobs are retried.
TEST(DaemonDeadVolumeLaunchTest, TwentyDeadRequiredPathsHoldUpNoOtherGateCheck) {
    DaemonHarness h;
    DeadVolume dead(h, "/dead", true);
    std::string required;
    for (int i = 0; i < 20; ++i) {
        required += std::string(i == 0 ? "" : ",") + "\"" + dead.path("need" + std::to_string(i)) + "\"";
    }
    h.writeJob("com.t.many",
               R"("enabled":true,"triggers":{"atStart":true},"policy":{"requiresPaths":[)" + required + "]}");
    for (int i = 0; i < 2; ++i) {
        h.writeJob("com.t.quit" + std::to_string(i),
                   R"("enabled":true,"triggers":{"atStart":true},"policy":{"quitSentinel":")" +
                       dead.path("quit" + std::to_string(i)) + R"("})");
    }
    const std::string jobs = h.supportDir() + "/jobs";
    h.writeJob("com.t.home",
               R"("enabled":true,"triggers":{"atStart":true,"interval":10},"limits":{"throttleSeconds":1},)"
               R"("policy":{"requiresPaths":[")" +
                   jobs + R"("]})");
    h.start();
    ASSERT_TRUE(dead.waitForHanging(3));
    h.settle();
    EXPECT_EQ(launchesOf(h, "com.t.home"), 1u);

    h.advance(5.01);
    EXPECT_EQ(lastSkip(h, "com.t.many"),
              "waiting for required path: " + dead.path("need0") + " does not answer");
    for (int round = 0; round < 12; ++round) {
        h.launcher().exit(h.launcher().lastPid(), 0);
        h.daemon().children().reap();
        h.advance(10);
        EXPECT_EQ(lastSkip(h, "com.t.home"), "") << round;
    }
    EXPECT_EQ(launchesOf(h, "com.t.home"), 13u);
    // A call per dead path asked before the mount was found silent, and the
    // mount's probe.
    EXPECT_LE(dead.hanging(), 4) << "a dead path is called once while its call is out";
    for (const auto& alert : h.daemon().health().alerts()) {
        EXPECT_EQ(alert.find(jobs), std::string::npos) << alert;
    }
}

// What the launcher refuses before anything runs (here a log that is a
// FIFO) is the start's skip with its reason, in status and in the run
// record, never the exit status of a program that never ran.
TEST(DaemonDeadVolumeLaunchTest, ARefusalBeforeTheSpawnIsASkipWithItsReason) {
    DaemonHarness h;
    const std::string reason = "cannot open log /tmp/pipe: not a regular file";
    h.launcher().failNext(LaunchError::refused(reason, EINVAL));
    h.writeJob("com.t.fifo", R"("enabled":true,"triggers":{"atStart":true})");
    h.start();
    EXPECT_EQ(lastSkip(h, "com.t.fifo"), reason);
    const auto runs = h.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].find("skipReason")->asString(), reason);
    EXPECT_EQ(runs[0].find("exit"), nullptr);
    EXPECT_EQ(h.daemon().jobs().at("com.t.fifo").book.consecutiveFailures, 0);
    EXPECT_FALSE(h.log().contains("spawn.failed"));
}

}  // namespace
}  // namespace marnow
