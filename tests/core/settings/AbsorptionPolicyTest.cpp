#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/absorption/AbsorptionPolicy.hpp"
#include "core/settings/RunnerSettings.hpp"

namespace marnow {
namespace {

TEST(AbsorptionPolicy, OwnedPrefixesAreSevenDistinctOwnerPrefixes) {
    const auto& prefixes = AbsorptionPolicy::ownedPrefixes;
    ASSERT_EQ(prefixes.size(), 7u);
    EXPECT_EQ(prefixes[0], AbsorptionPolicy::personalPrefix);
    EXPECT_EQ(prefixes[1], "com.tandry.");
    EXPECT_EQ(prefixes[6], "com.ollama.");
    EXPECT_EQ(std::set<std::string_view>(prefixes.begin(), prefixes.end()).size(), 7u);
    for (const auto prefix : prefixes) {
        EXPECT_TRUE(RunnerSettings::isOwnerPrefix(prefix)) << prefix;
    }
}

TEST(AbsorptionPolicy, ForeignCharactersInALabel) {
    const struct {
        std::string_view label;
        bool foreign;
    } cases[] = {
        {"", false},   {"abcXYZ019-_", false}, {"a.b", true},    {"a b", true},
        {"a/b", true}, {"\xC3\xA9", true},     {"ab\xFF", true}, {std::string_view("a\0b", 3), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(labelHasForeignCharacter(c.label), c.foreign) << c.label;
    }
}

TEST(AbsorptionPolicy, Ownership) {
    const struct {
        std::string_view label;
        bool system;
        bool owned;
    } cases[] = {
        {"com.tandry.quillon.agent", false, true},
        {"com.tandry.quillon.agent", true, true},
        {"com.fennlow.x", false, true},
        {"com.fennlow.x", true, false},
        {"com.anthropic.claude-symlink-updater", false, true},
        {"com.anthropic.claude-symlink-updater", true, false},
        {"com.anthropic.claude-symlink-updaterX", false, false},
        {"Com.tandry.x", false, false},
        {"org.example.x", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AbsorptionPolicy::isOwned(c.label, c.system), c.owned) << c.label << " " << c.system;
    }
    const std::vector<std::string> none;
    EXPECT_FALSE(AbsorptionPolicy::isOwned("com.tandry.x", false, none, none));
    EXPECT_TRUE(AbsorptionPolicy::isOwned("com.anthropic.claude-symlink-updater", false, none, none));
    const std::vector<std::string> mine{"org.mine."};
    EXPECT_TRUE(AbsorptionPolicy::isOwned("org.mine.d", true, none, mine));
    EXPECT_FALSE(AbsorptionPolicy::isOwned("org.mine.d", false, none, mine));
}

TEST(AbsorptionPolicy, DaemonPrefixesFollowTheOwnersList) {
    const std::vector<std::string> builtIn = RunnerSettings::builtInOwnedPrefixes();
    EXPECT_EQ(AbsorptionPolicy::effectiveDaemonPrefixes(builtIn),
              std::vector<std::string>(AbsorptionPolicy::daemonPrefixes.begin(),
                                       AbsorptionPolicy::daemonPrefixes.end()));
    EXPECT_EQ(
        AbsorptionPolicy::effectiveDaemonPrefixes(std::vector<std::string>{"com.pellark.", "org.example."}),
        (std::vector<std::string>{"com.pellark.", "org.example."}));
    // A built-in prefix that is not a daemon prefix never reaches the list;
    // a duplicate of the owner's stays.
    EXPECT_EQ(AbsorptionPolicy::effectiveDaemonPrefixes(
                  std::vector<std::string>{"org.b.", "com.ollama.", "com.tandry.", "org.b."}),
              (std::vector<std::string>{"com.tandry.", "org.b.", "org.b."}));
    EXPECT_TRUE(AbsorptionPolicy::effectiveDaemonPrefixes(std::vector<std::string>{}).empty());
}

TEST(AbsorptionPolicy, PrefixValidity) {
    for (const std::string_view good : {"com.example.", "a.", "a_b.c-d.", "A1."}) {
        EXPECT_TRUE(AbsorptionPolicy::isValidPrefix(good)) << good;
    }
    for (const std::string_view bad : {"com.example", ".", "com..x.", "com.-x.", "com.x-.", "com.ex ample.",
                                       "com.ex\xC3\xA4mple.", ".com.", ""}) {
        EXPECT_FALSE(AbsorptionPolicy::isValidPrefix(bad)) << bad;
    }
    EXPECT_FALSE(AbsorptionPolicy::isValidPrefix(std::string(255, 'a') + "."));
    EXPECT_TRUE(AbsorptionPolicy::isValidPrefix(std::string(254, 'a') + "."));
}

}  // namespace
}  // namespace marnow
