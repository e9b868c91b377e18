// marnowd's command line: what each option sets, the override order, the
// requests for its usage and version, and the errors the program prints
// after "marnowd: ".
#include <gtest/gtest.h>

#include "programs/marnowd/DaemonOptions.hpp"

namespace marnow {
namespace {

using Args = std::vector<std::string>;
using Folder = std::optional<std::optional<std::string>>;

// Parses arguments that are expected to be accepted. A refusal is recorded as a failure and
// defaults are returned so the caller can go on; ASSERT cannot be used here because it returns
// without a value.
DaemonOptions parsed(const Args& args) {
    auto result = parseOptions(args);
    EXPECT_TRUE(std::holds_alternative<DaemonOptions>(result)) << ::testing::PrintToString(args);
    return std::holds_alternative<DaemonOptions>(result) ? std::get<DaemonOptions>(result) : DaemonOptions{};
}

TEST(DaemonOptions, EachOptionSetsItsField) {
    EXPECT_EQ(parsed({}), DaemonOptions{});
    const auto all = parsed({"--support-dir", "/s", "--agents-dir", "/a", "--daemons-dir", "/d", "--shim",
                             "/x", "--watchdog-seconds", "0.5"});
    EXPECT_EQ(all.supportDir, "/s");
    // The folder fields nest two optionals to tell three cases apart: an empty outer one means the
    // option was not given, a filled inner one holds the path, and an outer one holding an empty
    // inner one means the folder was switched off.
    EXPECT_EQ(all.agentsDir, Folder(std::optional<std::string>("/a")));
    EXPECT_EQ(all.daemonsDir, Folder(std::optional<std::string>("/d")));
    EXPECT_EQ(all.shim, "/x");
    EXPECT_EQ(all.watchdogSeconds, 0.5);
    // The outer optional is set and the inner one empty, which must differ from the untouched
    // default.
    const auto none = parsed({"--no-agents-dir", "--no-daemons-dir"});
    EXPECT_EQ(none.agentsDir, Folder(std::optional<std::string>()));
    EXPECT_EQ(none.daemonsDir, Folder(std::optional<std::string>()));
}

TEST(DaemonOptions, AValueIsTakenWhateverItLooksLikeAndTheLastOccurrenceWins) {
    // An option that needs a value takes the next argument unseen, so --shim here is a folder name
    // and no option.
    EXPECT_EQ(parsed({"--support-dir", "--shim"}).supportDir, "--shim");
    // Both spellings write the same field, so the later one replaces the earlier, in either order.
    EXPECT_EQ(parsed({"--agents-dir", "/a", "--no-agents-dir"}).agentsDir,
              Folder(std::optional<std::string>()));
    EXPECT_EQ(parsed({"--no-agents-dir", "--agents-dir", "/a"}).agentsDir,
              Folder(std::optional<std::string>("/a")));
    EXPECT_EQ(parsed({"--shim", "/1", "--shim", "/2"}).shim, "/2");
    // The parser checks only that the text is a number, not its range: zero, negative values and
    // exponents are all accepted here.
    for (const char* seconds : {"0", "-3", "1e2", "120"}) {
        EXPECT_TRUE(parsed({"--watchdog-seconds", seconds}).watchdogSeconds.has_value()) << seconds;
    }
}

TEST(DaemonOptions, ErrorsAndTheirTexts) {
    // The number must fill the whole argument, so a blank on either side is refused. Values cannot
    // be attached with =, and --no-agents-dir takes none, which leaves /a to be read as an
    // argument of its own. The first error wins: --bogus is reported, not the missing value of
    // --shim after it.
    const struct {
        Args args;
        std::string text;
    } cases[] = {
        {{"--shim"}, "--shim needs a value"},
        {{"--support-dir", "/s", "--watchdog-seconds"}, "--watchdog-seconds needs a value"},
        {{"--watchdog-seconds", "ten"}, "--watchdog-seconds has an invalid value"},
        {{"--watchdog-seconds", " 1"}, "--watchdog-seconds has an invalid value"},
        {{"--watchdog-seconds", "1 "}, "--watchdog-seconds has an invalid value"},
        {{"--watchdog-seconds", ""}, "--watchdog-seconds has an invalid value"},
        {{"word"}, "unknown argument word"},
        {{"--support-dir=/s"}, "unknown argument --support-dir=/s"},
        {{"-help"}, "unknown argument -help"},
        {{"--help=1"}, "unknown argument --help=1"},
        {{"-V"}, "unknown argument -V"},
        {{"--no-agents-dir", "/a"}, "unknown argument /a"},
        {{"--bogus", "--shim"}, "unknown argument --bogus"},
    };
    for (const auto& c : cases) {
        const auto result = parseOptions(c.args);
        // Has to be an ASSERT, since std::get below throws if the result holds options instead.
        ASSERT_TRUE(std::holds_alternative<DaemonOptionError>(result)) << ::testing::PrintToString(c.args);
        EXPECT_EQ(std::get<DaemonOptionError>(result).text(), c.text);
    }
}

// Arguments are read from left to right, and a help or version request ends the reading at once.
// What came before it has already been checked.
TEST(DaemonOptions, HelpAndVersionEndTheWalkWhereAnOptionMayStand) {
    using Request = DaemonOptions::Request;
    EXPECT_EQ(parsed({}).request, Request::run);
    const struct {
        Args args;
        Request request;
    } cases[] = {
        {{"--help"}, Request::help},
        {{"-h"}, Request::help},
        {{"--version"}, Request::version},
        {{"--support-dir", "/s", "--help"}, Request::help},
        // whatever follows, even what would be refused
        {{"--version", "--bogus"}, Request::version},
        {{"-h", "--shim"}, Request::help},
    };
    // parsed() also fails the case if the arguments after the request were still examined and
    // refused.
    for (const auto& c : cases) {
        EXPECT_EQ(parsed(c.args).request, c.request) << ::testing::PrintToString(c.args);
    }
    // As an option's value it is that value; after an error it comes too late.
    EXPECT_EQ(parsed({"--support-dir", "--help"}).request, Request::run);
    // The value slot claims --help before it can be seen as a request, so the daemon would run
    // with that folder name.
    EXPECT_EQ(parsed({"--support-dir", "--help"}).supportDir, "--help");
    const auto refused = parseOptions({"--bogus", "--help"});
    ASSERT_TRUE(std::holds_alternative<DaemonOptionError>(refused));
    EXPECT_EQ(std::get<DaemonOptionError>(refused).text(), "unknown argument --bogus");
}

TEST(DaemonOptions, TheUsageNamesEveryOptionAndTheVersionIsTheProjects) {
    const std::string usage = usageText();
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(usage.rfind("marnowd - the per-user daemon of Marnow", 0), 0u) << usage;
    for (const char* option : {"--support-dir DIR", "--agents-dir DIR", "--no-agents-dir",
                               "--daemons-dir DIR", "--no-daemons-dir", "--shim PATH", "--watchdog-seconds N",
                               "-h, --help", "--version", "nohup marnowd >>~/marnowd.log 2>&1 &"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(usage.back(), '\n');
    // Built from the project's version macro, so the test holds no version number to keep up to
    // date.
    EXPECT_EQ(versionText(), std::string("marnowd ") + MARNOW_PROJECT_VERSION + "\n");
}

}  // namespace
}  // namespace marnow
