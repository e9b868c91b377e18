#include "MarnowPlatform/daemon/DaemonConfig.hpp"

#include <gtest/gtest.h>

namespace marnow {
namespace {

TEST(DaemonConfigTest, ProductionPathsAreJoinedUnderHomeAndSystemFolders) {
    const auto config = DaemonConfig::production("/opt/marnow-exec", "/Users/a");
    EXPECT_EQ(config.supportDir, "/Users/a/Library/Application Support/com.tandry.quillon");
    EXPECT_EQ(config.agentsDir, "/Users/a/Library/LaunchAgents");
    EXPECT_EQ(config.systemAgentsDir, "/Library/LaunchAgents");
    EXPECT_EQ(config.daemonsDir, "/Library/LaunchDaemons");
    EXPECT_TRUE(config.detectExternalPlists);
    EXPECT_EQ(config.shimPath, "/opt/marnow-exec");
    EXPECT_EQ(config.home, "/Users/a");
    EXPECT_EQ(config.watchdogSeconds, 120);
    EXPECT_EQ(config.control.maxConnections, 16);
    EXPECT_EQ(config.settingsPath(config.supportDir),
              "/Users/a/Library/Application Support/com.tandry.quillon/settings.json");

    // Plain concatenation: a trailing slash is kept, never normalised.
    EXPECT_EQ(DaemonConfig::production("/s", "/Users/a/").agentsDir, "/Users/a//Library/LaunchAgents");
}

TEST(DaemonConfigTest, InitializerLeavesSystemAgentsAndDetectionOffAndTakesDefaults) {
    const DaemonConfig config("/s", "/a", "/d", "/shim", "/h");
    EXPECT_FALSE(config.systemAgentsDir.has_value());
    EXPECT_FALSE(config.detectExternalPlists);
    EXPECT_EQ(config.agentsDir, "/a");
    EXPECT_EQ(config.daemonsDir, "/d");
    EXPECT_EQ(config.maxTickInterval, 10);
    EXPECT_EQ(config.keychainTimeout, 5);
    EXPECT_EQ(config.launchDeadline, 30);
    EXPECT_EQ(config.removalConfirmInterval, 1);
    EXPECT_EQ(config.maxAbsorbedNotices, 200);
    EXPECT_FALSE(config.bootSessionID.has_value());
    EXPECT_EQ(config.control, DaemonConfig::ControlLimits{});
}

TEST(DaemonConfigTest, QueueWidthsBelowOneCountAsOne) {
    DaemonConfig config("/s", std::nullopt, std::nullopt, "/shim", "/h");
    EXPECT_EQ(config.effectiveKeychainWidth(), 4);
    EXPECT_EQ(config.effectiveLaunchWidth(), 8);
    config.keychainMaxConcurrent = 0;
    config.launchMaxConcurrent = -3;
    EXPECT_EQ(config.effectiveKeychainWidth(), 1);
    EXPECT_EQ(config.effectiveLaunchWidth(), 1);
}

}  // namespace
}  // namespace marnow
