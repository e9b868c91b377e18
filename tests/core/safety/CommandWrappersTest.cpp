/*
 * Checks, with GoogleTest, how an argument list is followed through programs that merely start
 * another one: timeout, env and a four-word launcher. The small steps come first: home expansion,
 * the option scanners that give either the index of the next command or a reason to stop, and the
 * launcher match. The later tests run the whole walk, which goes from wrapper to wrapper and
 * records the environment that holds at each next command. A chain that can't be followed to its
 * end is expected to give no result at all rather than the part already walked.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/safety/CommandWrappers.hpp"

namespace marnow {
namespace {

using Argv = std::vector<std::string>;

// Absolute, so putting "~" in front of it gives a valid home form, "~/Applications/...", which the
// launcher tests below use.
const std::string kRunner = "/Applications/StillpaneRunner.app/Contents/MacOS/StillpaneRunner";

// A tilde counts when it is the whole word or is followed by a slash. "~bob/x" and a tilde further
// inside a path must come back unchanged, and an empty word stays empty.
TEST(ExpandTilde, OnlyTheOwnHomeForms) {
    EXPECT_EQ(expandTilde("~", "/Users/a"), "/Users/a");
    EXPECT_EQ(expandTilde("~/x/y", "/Users/a"), "/Users/a/x/y");
    EXPECT_EQ(expandTilde("~/", "/Users/a/"), "/Users/a//");  // home is used exactly as given
    EXPECT_EQ(expandTilde("~bob/x", "/Users/a"), "~bob/x");
    EXPECT_EQ(expandTilde("a/~/x", "/Users/a"), "a/~/x");
    EXPECT_EQ(expandTilde("", "/Users/a"), "");
}

TEST(SkipTimeoutOptions, FindsTheCommandAfterTheDuration) {
    struct Case {
        Argv argv;
        WrapperStep step;
    };
    // The scan has to know which options take a value, or it would mistake that value for the
    // duration. In "timeout -s KILL 10 python3", -s takes KILL, 10 is the duration and the command
    // is at index 4; "-k5" and "--kill-after=5" carry their value in the same word. An unknown
    // option stops the scan, because whether it takes a value can't be told.
    const Case cases[] = {
        {{"timeout", "10", "python3", "x.py"}, WrapperStep::next(2, false)},
        {{"timeout", "-s", "KILL", "10", "python3"}, WrapperStep::next(4, false)},
        {{"timeout", "--kill-after=5", "10", "cmd"}, WrapperStep::next(3, false)},
        {{"timeout", "-k5", "-sTERM", "--foreground", "-v", "10", "cmd"}, WrapperStep::next(6, false)},
        {{"gtimeout", "--", "10", "cmd"}, WrapperStep::next(3, false)},
        {{"timeout", "-", "cmd"}, WrapperStep::next(2, false)},  // a lone hyphen is the duration
        {{"timeout", "-x", "10", "cmd"},
         WrapperStep::stop("unknown option -x for timeout; the job has no script to show")},
        {{"timeout", "--kill", "10", "cmd"},
         WrapperStep::stop("unknown option --kill for timeout; the job has no script to show")},
        {{"timeout", "10"}, WrapperStep::stop("timeout has no command to run")},
        {{"timeout", "-s"}, WrapperStep::stop("timeout has no command to run")},
        {{"timeout"}, WrapperStep::stop("timeout has no command to run")},
    };
    for (const Case& c : cases) {
        // Scanning starts at 1, just past the wrapper's own name, but the expected index counts
        // from the start of argv.
        EXPECT_EQ(skipTimeoutOptions(c.argv, 1, c.argv[0]), c.step) << ::testing::PrintToString(c.argv);
    }
}

TEST(SkipEnvOptions, StepsOverOptionsAndAssignments) {
    struct Case {
        Argv argv;
        WrapperStep step;
    };
    // The flag in next is true where -C or --chdir was given, since relative script paths then
    // start from another folder. It must outlast later words: after "--chdir /tmp A=1 --" the
    // command is at index 5 and the flag is still set. "=x" has no name before the equals sign, so
    // it is taken as the command itself and not as an assignment.
    const Case cases[] = {
        {{"env", "A=1", "B=2", "python3", "x.py"}, WrapperStep::next(3, false)},
        {{"env", "-i", "-", "-0", "-v", "--null", "--debug", "--ignore-environment", "sh"},
         WrapperStep::next(8, false)},
        {{"env", "-u", "HOME", "--unset=X", "python3"}, WrapperStep::next(4, false)},
        {{"env", "-C", "/tmp", "python3", "x.py"}, WrapperStep::next(3, true)},
        {{"env", "--chdir=/tmp", "python3"}, WrapperStep::next(2, true)},
        {{"env", "--chdir", "/tmp", "A=1", "--", "python3"}, WrapperStep::next(5, true)},
        {{"env", "=x", "cmd"}, WrapperStep::next(1, false)},
        {{"env", "--"}, WrapperStep::stop("env has no command to run")},
        {{"env", "-u"}, WrapperStep::stop("env has no command to run")},
        {{"env", "A=1"}, WrapperStep::stop("env has no command to run")},
        {{"env", "-S", "python3 x.py"},
         WrapperStep::stop("env -S splits one argument into words, so the script is not a field of its own")},
        {{"env", "-Spython3"},
         WrapperStep::stop(
             "env -Spython3 splits one argument into words, so the script is not a field of its own")},
        {{"env", "--split-string=a b"},
         WrapperStep::stop(
             "env --split-string=a b splits one argument into words, so the script is not a field of "
             "its own")},
        {{"env", "-P", "/opt/bin", "python3"},
         WrapperStep::stop("env -P changes the PATH used to find the interpreter, so the program that runs "
                           "is not the one named")},
        {{"env", "-x", "cmd"}, WrapperStep::stop("unknown option -x for env; the job has no script to show")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(skipEnvOptions(c.argv, 1), c.step) << ::testing::PrintToString(c.argv);
    }
}

TEST(StillpaneLauncher, RecognisedOnlyInItsExactFourWordForm) {
    const std::string home = "/Users/a";
    const Argv launcher{kRunner, "/usr/bin/python3", "~/Projects/scripts/still_pane.py", "run"};
    EXPECT_TRUE(isStillpaneLauncher(launcher, 0, home));
    // Both spellings of home must match: here the runner is written with a tilde and the script in
    // full, the reverse of the first case. The interpreter may be a bare, versioned name.
    EXPECT_TRUE(isStillpaneLauncher(
        Argv{"~" + kRunner, "python3.12", home + "/Projects/scripts/still_pane.py", "run"}, 0, home));
    // The length is part of the form, so one word too many is enough to lose the match.
    Argv five = launcher;
    five.push_back("extra");
    EXPECT_FALSE(isStillpaneLauncher(five, 0, home));
    // The four words are counted from the given index, so a launcher behind "timeout 5" is found
    // at index 2.
    EXPECT_TRUE(isStillpaneLauncher(
        Argv{"timeout", "5", kRunner, "python3", "~/Projects/scripts/still_pane.py", "run"}, 2, home));
    EXPECT_FALSE(isStillpaneLauncher(
        Argv{kRunner, "/usr/bin/ruby", "~/Projects/scripts/still_pane.py", "run"}, 0, home));
    EXPECT_FALSE(isStillpaneLauncher(
        Argv{kRunner, "python3", "/Users/b/Projects/scripts/still_pane.py", "run"}, 0, home));
    EXPECT_FALSE(
        isStillpaneLauncher(Argv{kRunner, "python3", "~/Projects/scripts/still_pane.py", "stop"}, 0, home));
    // Index 5 lies past the end of the four words and must give false, not an out-of-range read.
    EXPECT_FALSE(isStillpaneLauncher(launcher, 5, home));
}

TEST(WrapperEnvironments, AppliesEachEnvWrapperInTurn) {
    const EnvironmentMap given{{"PATH", "/usr/bin"}, {"HOME", "/Users/a"}};
    const std::string home = "/Users/a";

    auto walk = wrapperEnvironments(Argv{"env", "A=1", "B=2", "python3", "x.py"}, given, home);
    ASSERT_TRUE(walk);
    EnvironmentMap withAB = given;
    withAB["A"] = "1";
    withAB["B"] = "2";
    // The stage holds the index of the command that env starts, here 3 for python3, with the
    // environment that command receives.
    EXPECT_EQ(walk->stages, (std::vector<WrapperStage>{{3, withAB}}));
    EXPECT_EQ(walk->environment, withAB);

    walk = wrapperEnvironments(Argv{"env", "A=1", "timeout", "5", "env", "B=2", "A=3", "python3", "x.py"},
                               given, home);
    ASSERT_TRUE(walk);
    EnvironmentMap withA = given;
    withA["A"] = "1";
    EnvironmentMap last = given;
    last["A"] = "3";
    last["B"] = "2";
    // Each wrapper adds one stage, and timeout passes the environment on unchanged, hence withA
    // twice. The inner env builds on what the outer one left, so A goes from 1 to 3 while PATH and
    // HOME stay.
    EXPECT_EQ(walk->stages, (std::vector<WrapperStage>{{2, withA}, {4, withA}, {7, last}}));
    EXPECT_EQ(walk->environment, last);

    walk = wrapperEnvironments(Argv{"/usr/bin/env", "-i", "PATH=/bin", "sh", "x.sh"}, given, home);
    ASSERT_TRUE(walk);
    // With -i the given variables are dropped before the assignment is applied, so HOME is gone
    // and PATH is the new value alone.
    EXPECT_EQ(walk->environment, (EnvironmentMap{{"PATH", "/bin"}}));

    walk = wrapperEnvironments(Argv{"env", "-u", "HOME", "--unset=PATH", "-C", "/tmp", "V=a=b", "python3"},
                               given, home);
    ASSERT_TRUE(walk);
    // Both spellings of unset remove their variable, and an assignment is split at its first
    // equals sign, so V keeps "a=b".
    EXPECT_EQ(walk->environment, (EnvironmentMap{{"V", "a=b"}}));

    // Values are taken as written: no tilde or variable expansion.
    walk = wrapperEnvironments(Argv{"env", "PYTHONPATH=~/lib:$HOME", "--", "python3"}, given, home);
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->environment.at("PYTHONPATH"), "~/lib:$HOME");

    // A program that is no wrapper: no stages, the given environment.
    walk = wrapperEnvironments(Argv{"/usr/bin/python3", "env", "A=1"}, given, home);
    ASSERT_TRUE(walk);
    EXPECT_TRUE(walk->stages.empty());
    EXPECT_EQ(walk->environment, given);
}

TEST(WrapperEnvironments, GivesNothingWhenTheChainCannotBeFollowed) {
    const std::string home = "/Users/a";
    // An empty argv belongs here too, unlike a plain program, which gives a walk without stages. A
    // failure in an inner wrapper, as in "env A=1 timeout 5", discards the outer stage as well.
    // The runner outside its exact four-word form also gives nothing; it is not treated as an
    // ordinary program.
    const Argv cases[] = {
        {},
        {"env", "-S", "python3 x.py"},
        {"env", "-Spython3"},
        {"env", "-P", "/opt/bin", "python3"},
        {"env", "--split-string", "python3 x.py"},
        {"env", "-u"},
        {"env", "A=1"},
        {"env", "--"},
        {"env", "-C"},
        {"timeout", "-x", "5", "cmd"},
        {"timeout", "5"},
        {"env", "A=1", "timeout", "5"},
        {kRunner, "/usr/bin/python3", "~/Projects/scripts/still_pane.py", "run", "extra"},
        {"~" + kRunner, "python3"},
    };
    for (const Argv& argv : cases) {
        EXPECT_EQ(wrapperEnvironments(argv, {{"A", "0"}}, home), std::nullopt)
            << ::testing::PrintToString(argv);
    }
}

TEST(WrapperEnvironments, LooksThroughTheLauncherForm) {
    const std::string home = "/Users/a";
    const auto walk = wrapperEnvironments(
        Argv{kRunner, "/usr/bin/python3", "~/Projects/scripts/still_pane.py", "run"}, {}, home);
    ASSERT_TRUE(walk);
    // The launcher counts as a wrapper whose command is the interpreter at index 1, and it leaves
    // the environment as it was.
    EXPECT_EQ(walk->stages, (std::vector<WrapperStage>{{1, {}}}));
}

}  // namespace
}  // namespace marnow
