#include <gtest/gtest.h>

#include <string>

#include "tests/platform/daemon/DaemonSocket.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;

PathObservation observed(const std::string& path, bool exists, PathObservation::Kind kind) {
    return PathObservation{path, exists, kind, false};
}

std::string conditionJob(const std::string& flag, const std::string& mode = "never",
                         const std::string& more = "", bool enabled = true) {
    return std::string(R"("enabled":)") + (enabled ? "true" : "false") +
           R"(,"triggers":{"keepAlive":{"mode":")" + mode + R"(","pathState":{")" + flag + R"(":true}})" +
           more + "}";
}

// A keep-alive path condition keeps a job running while the path is as it
// expects; loading the job does not start it while the path is not.
TEST(DaemonKeepAliveConditionTest, AConditionAloneStartsNothingAtLoadWhileItDoesNotHold) {
    DaemonHarness h;
    const std::string flag = h.supportDir() + "/flag";
    h.writeJob("com.k.absent", conditionJob(flag));
    h.writeJob("com.k.later", conditionJob(flag, "never", "", false));
    h.start();
    h.advance(30);
    EXPECT_EQ(h.launcher().launches(), 0u) << "started at load while its path does not exist";
    EXPECT_EQ(h.status("com.k.absent").find("phase")->asString(), "idle");

    // Switched on later: the same.
    EXPECT_EQ(test::askOverSocket(h, IPCVerb::enable, "com.k.later"),
              R"({"changed":true,"enabled":true,"label":"com.k.later"})");
    h.advance(30);
    EXPECT_EQ(h.launcher().launches(), 0u) << "started when enabled while its path does not exist";

    // Once the path is there, its observation starts both.
    const auto watch = h.watchers().watcherFor({flag});
    ASSERT_TRUE(watch.has_value());
    test::writeFile(flag, "");
    watch->feed.yield(observed(flag, true, PathObservation::Kind::changed));
    ASSERT_TRUE(h.settleUntil([&] { return h.launcher().launches() == 2; }));
    h.advance(1);
    EXPECT_EQ(h.daemon().jobs().at("com.k.absent").book.run->trigger, RunTrigger::condition);
}

TEST(DaemonKeepAliveConditionTest, AConditionThatHoldsAtLoadStartsTheJobOnce) {
    DaemonHarness h;
    const std::string flag = h.supportDir() + "/flag";
    test::writeFile(flag, "");
    h.writeJob("com.k.present", conditionJob(flag));
    h.start();
    ASSERT_TRUE(h.settleUntil([&] { return h.launcher().launches() == 1; }));
    h.advance(30);
    EXPECT_EQ(h.launcher().launches(), 1u);
    const auto& entry = h.daemon().jobs().at("com.k.present");
    ASSERT_TRUE(entry.book.run.has_value());
    EXPECT_EQ(entry.book.run->trigger, RunTrigger::condition);
}

// A keep-alive mode, or a start at load the job asks for, still starts it
// at load beside a condition that does not hold.
TEST(DaemonKeepAliveConditionTest, AModeOrAStartAtLoadStillStartsAtLoad) {
    DaemonHarness h;
    const std::string flag = h.supportDir() + "/flag";
    h.writeJob("com.k.mode", conditionJob(flag, "onFailure"));
    h.writeJob("com.k.atstart", conditionJob(flag, "never", R"(,"atStart":true)"));
    h.start();
    ASSERT_TRUE(h.settleUntil([&] { return h.launcher().launches() == 2; }));
    EXPECT_EQ(h.daemon().jobs().at("com.k.mode").book.run->trigger, RunTrigger::atStart);
    EXPECT_EQ(h.daemon().jobs().at("com.k.atstart").book.run->trigger, RunTrigger::atStart);
}

}  // namespace
}  // namespace marnow
