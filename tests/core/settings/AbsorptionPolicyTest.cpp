#include <gtest/gtest.h>

#include <set>
#include <string>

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

}  // namespace
}  // namespace marnow
