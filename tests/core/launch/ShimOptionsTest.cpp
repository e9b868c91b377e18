/*
 * Checks the shim's command line parser and the rule for labels that may be used in state file
 * names. Parsing reads options up to the first "--", then judges the label, then the program, and
 * throws a ShimError at the first problem, so a command line with several mistakes reports only
 * one. The label tests cover both forms of the rule, the one that answers yes or no and the one
 * that throws.
 */
#include "core/launch/ShimOptions.hpp"

#include <gtest/gtest.h>

#include "core/launch/StateLabel.hpp"

namespace marnow {
namespace {

using Args = std::vector<std::string>;

TEST(ShimOptions, ParsesEveryOptionInAnyOrderAndLeavesTheProgramAlone) {
    // The label is given twice and the last one wins. Only the first "--" ends the options, so the
    // later "--label" and "--" are passed to the program untouched. A plus sign is allowed, and
    // "+20" reads as 20.
    const ShimOptions options = ShimOptions::parse(
        {"--qos", "25", "--nice", "+20", "--cwd", "/srv", "--iopol", "3", "--label", "old", "--sidecar",
         "/s/a.json", "--label", "com.example.job", "--", "/bin/echo", "--label", "--", "-x"});
    EXPECT_EQ(options.label, "com.example.job");
    EXPECT_EQ(options.sidecarPath, "/s/a.json");
    EXPECT_EQ(options.workingDirectory, "/srv");
    EXPECT_EQ(options.nice, 20);
    EXPECT_EQ(options.ioPolicy, 3);
    EXPECT_EQ(options.qos, 25u);
    EXPECT_EQ(options.program, (Args{"/bin/echo", "--label", "--", "-x"}));

    // The argument after an option is taken as its value even when it starts with a dash. Options
    // that were not given stay std::nullopt, except nice and ioPolicy, which fall back to 0.
    const ShimOptions defaults = ShimOptions::parse({"--label", "-dash-first", "--", "/bin/true"});
    EXPECT_EQ(defaults.label, "-dash-first");
    EXPECT_EQ(defaults.nice, 0);
    EXPECT_EQ(defaults.ioPolicy, 0);
    EXPECT_EQ(defaults.qos, std::nullopt);
    EXPECT_EQ(defaults.sidecarPath, std::nullopt);
    EXPECT_EQ(defaults.workingDirectory, std::nullopt);
}

TEST(ShimOptions, RefusesEachBadCommandLineWithItsMessage) {
    // Four bytes: a slash, "a", NUL and "b". The path does start with a slash, but as a C string
    // it would end after "/a", so it must be refused.
    const std::string nul("/a\0b", 4);
    struct Case {
        Args arguments;
        std::string message;
    };
    // The numbers 21 and -21 lie just outside the range. Text such as "3x" or "+-1" is refused as
    // a whole instead of being read as far as it makes sense, and gives the same message as a
    // number out of range.
    const Case cases[] = {
        {{}, "--label is required"},
        {{"--", "/bin/true"}, "--label is required"},
        {{"--label", "a"}, "missing program after --"},
        {{"--label", "a", "--"}, "missing program after --"},
        {{"--label", "a", "--", "true"}, "program must be an absolute path"},
        {{"--label", "a", "--", ""}, "program must be an absolute path"},
        {{"--label", ".hidden", "--", "/bin/true"}, "--label '.hidden' is not a valid label"},
        {{"--label", "a/b", "--", "/bin/true"}, "--label 'a/b' is not a valid label"},
        {{"--label", "a..b", "--", "/bin/true"}, "--label 'a..b' is not a valid label"},
        {{"--label"}, "--label needs a value"},
        {{"--label", "a", "--nice"}, "--nice needs a value"},
        {{"--label", "a", "--nice", "21", "--", "/x"}, "--nice must be -20...20"},
        {{"--label", "a", "--nice", "-21", "--", "/x"}, "--nice must be -20...20"},
        {{"--label", "a", "--nice", "five", "--", "/x"}, "--nice must be -20...20"},
        {{"--label", "a", "--nice", "", "--", "/x"}, "--nice must be -20...20"},
        {{"--label", "a", "--nice", "+-1", "--", "/x"}, "--nice must be -20...20"},
        {{"--label", "a", "--iopol", "1", "--", "/x"}, "--iopol must be 0 or 3"},
        {{"--label", "a", "--iopol", "3x", "--", "/x"}, "--iopol must be 0 or 3"},
        {{"--label", "a", "--qos", "33", "--", "/x"}, "--qos is not a known QoS class"},
        {{"--label", "a", "--qos", "0", "--", "/x"}, "--qos is not a known QoS class"},
        {{"--label", "a", "--qos", "-9", "--", "/x"}, "--qos is not a known QoS class"},
        {{"--label", "a", "--cwd", "tmp", "--", "/x"}, "--cwd must be an absolute path"},
        {{"--label", "a", "--sidecar", nul, "--", "/x"}, "--sidecar must be an absolute path"},
        {{"--label", "a", "--verbose", "--", "/x"}, "unknown option --verbose"},
        {{"--label", "a", "/bin/true"}, "unknown option /bin/true"},
        // Options are read before the label is judged, and the label before
        // the program.
        {{"--label", ".x", "--nice", "99"}, "--nice must be -20...20"},
        {{"--label", ".x"}, "--label '.x' is not a valid label"},
    };
    for (const auto& c : cases) {
        try {
            (void)ShimOptions::parse(c.arguments);
            // Getting here means the bad command line was accepted.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const ShimError& error) {
            EXPECT_EQ(error.message(), c.message);
            // The "usage: " prefix exists only in what(); message() is the bare text.
            EXPECT_EQ(std::string(error.what()), "usage: " + c.message);
        }
    }
}

TEST(ShimOptions, AcceptsTheEdgesOfEachRange) {
    // Both ends of the range count as inside, and zero may carry either sign.
    for (const char* nice : {"-20", "20", "+0", "-0"}) {
        EXPECT_NO_THROW(ShimOptions::parse({"--label", "a", "--nice", nice, "--", "/x"})) << nice;
    }
    for (const char* qos : {"9", "17", "21", "25"}) {
        EXPECT_NO_THROW(ShimOptions::parse({"--label", "a", "--qos", qos, "--", "/x"})) << qos;
    }
    EXPECT_EQ(ShimOptions::parse({"--label", "a", "--iopol", "0", "--", "/x"}).ioPolicy, 0);
}

TEST(StateLabel, AcceptsOnlyPlainReverseDNSLikeNames) {
    // The longest accepted label has 200 characters; the refused list below has one of 201.
    for (const std::string& good :
         std::vector<std::string>{"a", "com.example.backup-2", "A_b.c", std::string(200, 'x')}) {
        EXPECT_TRUE(isValidStateLabel(good)) << good;
    }
    // Separators, spaces, line breaks and letters outside ASCII are refused, and so are a leading
    // dot and two dots in a row, which rules out "..".
    for (const std::string& bad :
         std::vector<std::string>{"", ".a", "a..b", "a/b", "a b", "é", "a\nb", std::string(201, 'x'), ".."}) {
        EXPECT_FALSE(isValidStateLabel(bad)) << bad;
    }
    try {
        validateStateLabel("../x");
        ADD_FAILURE();
    } catch (const InvalidLabelError& error) {
        // The error keeps the label as it was given, so a handler need not take it out of the
        // quoted text.
        EXPECT_EQ(error.label(), "../x");
        EXPECT_STREQ(error.what(), "invalidLabel(\"../x\")");
    }
}

}  // namespace
}  // namespace marnow
