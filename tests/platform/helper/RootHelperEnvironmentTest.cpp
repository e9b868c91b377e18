#include "MarnowPlatform/helper/RootHelperEnvironment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using Uid = std::optional<std::uint32_t>;

TEST(RootHelperEnvironment, TheFirstSourceThatNamesAUserOtherThanRootWins) {
    struct Case {
        const char* name;
        ConsoleUserSources sources;
        Uid expected;
    };
    const std::vector<Case> cases{
        {"logind first", {1000, 1001, 1002}, 1000},
        {"logind has no seat", {std::nullopt, 1001, 1002}, 1001},
        {"root at the seat", {0, 1001, 1002}, 1001},
        {"console owned by root", {std::nullopt, 0, 1002}, 1002},
        {"only the configured owner", {std::nullopt, std::nullopt, 501}, 501},
        {"configured owner is root", {std::nullopt, 0, 0}, std::nullopt},
        {"the overflow id names nobody", {0xFFFFFFFFU, std::nullopt, std::nullopt}, std::nullopt},
        {"nothing at all", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RootHelperEnvironment::firstConsoleUser(c.sources), c.expected) << c.name;
    }
}

TEST(RootHelperEnvironment, TheConsoleUidFileHoldsDigitsAndOneLineFeed) {
    const std::vector<std::pair<std::string, Uid>> cases{
        {"501\n", 501},
        {"501", 501},
        {"0\n", 0},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"501\n\n", std::nullopt},
        {" 501\n", std::nullopt},
        {"+501", std::nullopt},
        {"-1\n", std::nullopt},
        {"5o1\n", std::nullopt},
        {"4294967295\n", std::nullopt},
        {"4294967294\n", 4294967294U},
        {"99999999999\n", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(RootHelperEnvironment::parseConsoleUidFile(text), expected) << text;
    }
}

TEST(RootHelperEnvironment, TheConsoleDevicesOwnerIsReadAndRootIsNoConsoleUser) {
    test::TempDir dir("console");
    const std::string device = dir.file("console");
    test::writeFile(device, "", 0620);
    EXPECT_EQ(RootHelperEnvironment::consoleOwner(device), static_cast<std::uint32_t>(::geteuid()));
    if (test::runningAsRoot()) {
        EXPECT_EQ(RootHelperEnvironment::firstConsoleUser(
                      {std::nullopt, RootHelperEnvironment::consoleOwner(device), std::nullopt}),
                  std::nullopt);
        ASSERT_EQ(::chown(device.c_str(), 501, 20), 0);
        EXPECT_EQ(RootHelperEnvironment::consoleOwner(device), 501U);
    }
    EXPECT_EQ(RootHelperEnvironment::consoleOwner(dir.file("missing")), std::nullopt);
}

TEST(RootHelperEnvironment, TheConsoleUidFileCountsOnlyWhenRootAloneCanChangeIt) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "the console-uid file must be root-owned";
    }
    test::RootOwnedScratch scratch;
    const std::string data = scratch.file("data");
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    const std::string file = data + "/console-uid";
    EXPECT_EQ(RootHelperEnvironment::configuredOwner(data), std::nullopt) << "no file";

    test::writeFile(file, "1234\n", 0644);
    EXPECT_EQ(RootHelperEnvironment::configuredOwner(data), 1234U);
    // Without logind and a console owned by someone, the file decides.
    const auto found = RootHelperEnvironment::consoleUid(data);
    const ConsoleUserSources live{RootHelperEnvironment::logindSeatUser(),
                                  RootHelperEnvironment::consoleOwner(), 1234U};
    EXPECT_EQ(found, RootHelperEnvironment::firstConsoleUser(live));

    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    EXPECT_EQ(RootHelperEnvironment::configuredOwner(data), std::nullopt) << "group-writable";
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::chown(file.c_str(), test::kNobodyUid, 0), 0);
    EXPECT_EQ(RootHelperEnvironment::configuredOwner(data), std::nullopt) << "owned by 65534";
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0775), 0);
    EXPECT_EQ(RootHelperEnvironment::configuredOwner(data), std::nullopt) << "in a group-writable folder";
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::symlink("/etc/hostname", file.c_str()), 0);
    EXPECT_EQ(RootHelperEnvironment::configuredOwner(data), std::nullopt) << "a symlink";
}

}  // namespace
}  // namespace marnow
