#include "MarnowPlatform/daemon/DaemonSettings.hpp"

#include <gtest/gtest.h>

#include "MarnowPlatform/log/LogSink.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

TEST(DaemonSettingsTest, MissingFileAppliesDefaultsAndLogsThem) {
    test::TempDir dir;
    const auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    DaemonSettings settings;
    settings.trashRetentionDays = 5;
    EXPECT_TRUE(loadDaemonSettings(dir.path(), settings, makeModuleLogger("daemon")));
    EXPECT_EQ(settings.trashRetentionDays, 30);
    EXPECT_TRUE(sink->contains(
        "settings.loaded cap=none injectDefaultPath=false loadGate=off networkWait=300 niceFloor=none "
        "trashRetentionDays=30"));
}

TEST(DaemonSettingsTest, ValuesAreAppliedAndOffSwitchesLogOff) {
    test::TempDir dir;
    const auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    test::writeFile(dir.file("settings.json"),
                    R"({"maxConcurrentRuns":2,"loadGateEnabled":false,"maxLoadPerCpu":4.5,"niceFloor":5,)"
                    R"("networkWaitEnabled":false,"injectDefaultPath":true,"detectExternalPlists":false})");
    DaemonSettings settings;
    EXPECT_TRUE(loadDaemonSettings(dir.path(), settings, makeModuleLogger("daemon")));
    EXPECT_EQ(settings.governorSettings.maxConcurrentRuns, 2);
    EXPECT_FALSE(settings.governorSettings.maxLoadPerCpu.has_value());
    EXPECT_FALSE(settings.networkWaitEnabled);
    EXPECT_TRUE(settings.injectDefaultPath);
    EXPECT_EQ(settings.detectExternalPlistsSetting, false);
    EXPECT_TRUE(
        sink->contains("settings.loaded cap=2 injectDefaultPath=true loadGate=off networkWait=off "
                       "niceFloor=5 trashRetentionDays=30"));

    sink->clear();
    test::writeFile(dir.file("settings.json"), R"({"loadGateEnabled":true,"maxLoadPerCpu":2.5})");
    EXPECT_TRUE(loadDaemonSettings(dir.path(), settings, makeModuleLogger("daemon")));
    EXPECT_TRUE(sink->contains("loadGate=2.5"));
}

TEST(DaemonSettingsTest, RefusedFileKeepsThePreviousSettings) {
    test::TempDir dir;
    const auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    DaemonSettings settings;
    settings.trashRetentionDays = 7;
    for (const char* text : {"[1,2]", R"({"trashRetentionDays":0})"}) {
        test::writeFile(dir.file("settings.json"), text);
        EXPECT_FALSE(loadDaemonSettings(dir.path(), settings, makeModuleLogger("daemon"))) << text;
        EXPECT_EQ(settings.trashRetentionDays, 7);
    }
    EXPECT_TRUE(sink->contains("settings.invalid"));
    EXPECT_FALSE(sink->contains("settings.loaded"));
}

}  // namespace
}  // namespace marnow
