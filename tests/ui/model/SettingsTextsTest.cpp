#include "MarnowUI/model/SettingsTexts.hpp"

#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <limits>

#include "tests/ui/support/CommaLocale.hpp"

namespace marnow::ui {
namespace {

using Prefixes = std::vector<std::string>;

TEST(SettingsTexts, PrefixesAreSplitTrimmedAndKeptInOrder) {
    const std::vector<std::pair<std::string, Prefixes>> cases{
        {"", {}},
        {" , \n\t,", {}},
        {"com.me.,\n\n  org.me.  ", {"com.me.", "org.me."}},
        {"com.me.,, org.me.", {"com.me.", "org.me."}},
        {"b., a., b.", {"b.", "a.", "b."}},
        // Unicode space separators and tabs are trimmed; a carriage return
        // is not white space here (the settings' check reports it).
        {"\u00a0com.me.\u3000,\u2009org.me.\t", {"com.me.", "org.me."}},
        {"com.me.\r\norg.me.", {"com.me.\r", "org.me."}},
        {"com. me.", {"com. me."}},
        {"caf\u00e9.", {"caf\u00e9."}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(SettingsTexts::parsePrefixes(text), expected) << text;
    }
    EXPECT_EQ(SettingsTexts::joinedPrefixes({"com.me.", "org.me."}), "com.me., org.me.");
    EXPECT_EQ(SettingsTexts::joinedPrefixes({}), "");
}

TEST(SettingsTexts, NiceFloorChoicesAndTitles) {
    using Choices = std::vector<std::optional<std::int64_t>>;
    EXPECT_EQ(SettingsTexts::niceFloorChoices(std::nullopt), (Choices{std::nullopt, 5, 10, 15, 19}));
    EXPECT_EQ(SettingsTexts::niceFloorChoices(10), (Choices{std::nullopt, 5, 10, 15, 19}));
    EXPECT_EQ(SettingsTexts::niceFloorChoices(3), (Choices{std::nullopt, 3, 5, 10, 15, 19}));
    EXPECT_EQ(SettingsTexts::niceFloorChoices(25), (Choices{std::nullopt, 5, 10, 15, 19, 25}));
    EXPECT_EQ(SettingsTexts::niceFloorTitle(std::nullopt), "None (jobs keep their own priority)");
    EXPECT_EQ(SettingsTexts::niceFloorTitle(10), "Nice 10 or lower priority");
}

TEST(SettingsTexts, TheThresholdIsANumberOnlyAsTheCLibraryReadsItWhole) {
    struct Case {
        const char* text;
        std::optional<double> stored;
    };
    const std::vector<Case> cases{
        {"2.5", 2.5},   {"0.125", 0.13}, {"-0.125", -0.13}, {"1e1", 10.0}, {"1.234", 1.23},
        {"0.05", 0.05}, {"100", 100.0},  {".5", 0.5},       {"2.", 2.0},   {"0x10", 16.0},
        {"", {}},       {" 2", {}},      {"2 ", {}},        {"2,5", {}},   {"\t2", {}},
        {"2\n", {}},    {"abc", {}},     {"2.5.1", {}},     {"1e", {}},    {"-", {}},
    };
    const auto check = [&cases](const char* locale) {
        for (const Case& c : cases) {
            const auto parsed = SettingsTexts::parseThreshold(c.text);
            ASSERT_EQ(parsed.has_value(), c.stored.has_value()) << c.text << " under " << locale;
            if (c.stored) {
                EXPECT_DOUBLE_EQ(*parsed, *c.stored) << c.text << " under " << locale;
            }
        }
    };
    check("C");
    // Under a process locale with a decimal comma the reading is the same.
    if (test::useCommaNumbers(true)) {
        EXPECT_STREQ(::localeconv()->decimal_point, ",");
        check("de_DE.UTF-8");
        test::useCommaNumbers(false);
    } else {
        ADD_FAILURE() << "no locale with a decimal comma could be built (the locales package is missing)";
    }
    // Values the settings refuse are numbers all the same, never squeezed
    // through an integer.
    EXPECT_TRUE(std::isinf(*SettingsTexts::parseThreshold("inf")));
    EXPECT_TRUE(std::isnan(*SettingsTexts::parseThreshold("nan")));
    EXPECT_TRUE(std::isinf(*SettingsTexts::parseThreshold("1e308")));
    EXPECT_DOUBLE_EQ(*SettingsTexts::parseThreshold("92233720368547758.125"), 92233720368547758.125);
}

TEST(SettingsTexts, TheThresholdIsShownInItsShortestForm) {
    const std::vector<std::pair<double, std::string>> cases{
        {2.5, "2.5"}, {2.0, "2.0"}, {0.13, "0.13"}, {100.0, "100.0"}, {0.1, "0.1"}, {1e16, "1e+16"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(SettingsTexts::thresholdText(value), text);
        EXPECT_DOUBLE_EQ(*SettingsTexts::parseThreshold(SettingsTexts::thresholdText(value)), value);
    }
}

TEST(SettingsTexts, EveryReloadOutcomeHasItsLine) {
    const std::vector<std::tuple<ReloadOutcome, bool, std::string>> cases{
        {ReloadOutcome::reloaded, false, "saved, the daemon applied the settings"},
        {ReloadOutcome::daemonUnreachable, false,
         "saved; the daemon is not running and applies the settings when it starts"},
        {ReloadOutcome::rateLimited, true,
         "saved; the daemon reloads at most once a second, press Save again to apply now"},
        {ReloadOutcome::failed, true,
         "saved; the daemon could not reload and applies the settings the next time it reloads"},
        {ReloadOutcome::settingsKept, true,
         "saved, but the daemon refused the file and kept its old settings; see its log"},
    };
    for (const auto& [outcome, needsApply, text] : cases) {
        EXPECT_EQ(SettingsTexts::reloadMessage(outcome), text);
        EXPECT_EQ(SettingsTexts::needsApply(outcome), needsApply) << text;
    }
}

}  // namespace
}  // namespace marnow::ui
