/*
 * Loads settings.json from a temporary directory into a DaemonSettings and checks both the
 * resulting values and the lines captured by a memory log sink. Three outcomes are told apart: a
 * missing file counts as success and applies defaults, a file refused as a whole returns false and
 * leaves the earlier settings alone, and a single bad value falls back to its default while the
 * rest applies. The sink has to be installed before the load, since the log lines are part of what
 * is checked.
 */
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
    // Differs from the default of 30, so the test can tell defaults being applied from the old
    // value being left in place.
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
    // The file does give 4.5, but loadGateEnabled is false and the switch wins: no limit is stored
    // and the log says loadGate=off.
    EXPECT_FALSE(settings.governorSettings.maxLoadPerCpu.has_value());
    EXPECT_FALSE(settings.networkWaitEnabled);
    EXPECT_TRUE(settings.injectDefaultPath);
    EXPECT_EQ(settings.detectExternalPlistsSetting, false);
    EXPECT_TRUE(
        sink->contains("settings.loaded cap=2 injectDefaultPath=true loadGate=off networkWait=off "
                       "niceFloor=5 trashRetentionDays=30"));

    // Empties the sink so that the next match can only come from the second load.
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
    // Valid JSON with a valid retention of 9, so size alone can refuse it: the filler is already
    // 1048576 bytes and the members around it push the file over the limit. Had it been read, 9
    // would replace the 7.
    const std::string large = R"({"trashRetentionDays": 9, "x": ")" + std::string(1048576, 'x') + "\"}";
    for (const std::string& text : {std::string("[1,2]"), std::string("{ not json"), large}) {
        test::writeFile(dir.file("settings.json"), text);
        EXPECT_FALSE(loadDaemonSettings(dir.path(), settings, makeModuleLogger("daemon")))
            << text.substr(0, 40);
        EXPECT_EQ(settings.trashRetentionDays, 7);
    }
    EXPECT_TRUE(sink->contains("settings.invalid"));
    EXPECT_TRUE(sink->contains("larger than 1048576 bytes"));
    EXPECT_FALSE(sink->contains("settings.loaded"));
}

// The settings window shows a refused value's default and every other value
// as in effect: the daemon reads the file the same way.
TEST(DaemonSettingsTest, ARefusedValueIsLeftOutAndTheRestApplies) {
    test::TempDir dir;
    const auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    test::writeFile(dir.file("settings.json"),
                    R"({"maxConcurrentRuns": 5000, "niceFloor": 5, "trashRetentionDays": "four",)"
                    R"( "networkWaitEnabled": false})");
    DaemonSettings settings;
    // Neither 7 nor 3 is a default. A refused value therefore shows whether it fell back to the
    // default, as expected here, or kept the previous setting, as happens when the whole file is
    // refused.
    settings.trashRetentionDays = 7;
    settings.governorSettings.maxConcurrentRuns = 3;
    EXPECT_TRUE(loadDaemonSettings(dir.path(), settings, makeModuleLogger("daemon")));
    EXPECT_EQ(settings.governorSettings.niceFloor, 5);
    EXPECT_FALSE(settings.networkWaitEnabled);
    EXPECT_EQ(settings.governorSettings.maxConcurrentRuns, std::nullopt) << "the default: no limit";
    EXPECT_EQ(settings.trashRetentionDays, 30) << "the default";
    EXPECT_TRUE(sink->contains("settings.value.invalid"));
    EXPECT_TRUE(sink->contains("maxConcurrentRuns: must be 1 to 1024, or absent for no limit (got 5000)"));
    EXPECT_TRUE(sink->contains("trashRetentionDays: must be a whole number"));
    EXPECT_TRUE(
        sink->contains("settings.loaded cap=none injectDefaultPath=false loadGate=off networkWait=off "
                       "niceFloor=5 trashRetentionDays=30"));
    // This does not match the "settings.value.invalid" line above, because "settings.invalid" is
    // not a substring of it.
    EXPECT_FALSE(sink->contains("settings.invalid"));
}

}  // namespace
}  // namespace marnow
