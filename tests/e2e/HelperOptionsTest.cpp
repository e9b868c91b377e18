// marnow-helper's command line: the two options, the request for its help,
// and what is a usage error.
#include <gtest/gtest.h>

#include "programs/marnow-helper/HelperOptions.hpp"

namespace marnow {
namespace {

using Args = std::vector<std::string>;

TEST(HelperOptions, PairsHelpAndUsageErrors) {
    struct Case {
        Args args;
        std::optional<HelperOptions> parsed;
    };
    const auto options = [](std::optional<std::string> dataDir, std::optional<std::string> socket,
                            bool help) {
        HelperOptions o;
        o.dataDir = std::move(dataDir);
        o.socket = std::move(socket);
        o.help = help;
        return std::optional<HelperOptions>(o);
    };
    const Case cases[] = {
        {{}, options({}, {}, false)},
        {{"--data-dir", "/d", "--socket", "/s"}, options("/d", "/s", false)},
        {{"--socket", "/1", "--socket", "/2"}, options({}, "/2", false)},
        {{"--socket", "--help"}, options({}, "--help", false)},  // a value whatever it looks like
        {{"--help"}, options({}, {}, true)},
        {{"-h"}, options({}, {}, true)},
        {{"--socket", "/s", "--help"}, options({}, "/s", true)},
        {{"--help", "--bogus"}, options({}, {}, true)},  // help ends the walk
        {{"--socket"}, std::nullopt},
        {{"--bogus", "x"}, std::nullopt},
        {{"--bogus", "--help"}, std::nullopt},
        {{"--help=1"}, std::nullopt},
        {{"-help"}, std::nullopt},
        {{"--socket", "/s", "--data-dir"}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HelperOptions::parse(c.args), c.parsed) << ::testing::PrintToString(c.args);
    }
}

TEST(HelperOptions, TheHelpSaysWhatItIsHowItStartsAndEachOption) {
    const std::string text = HelperOptions::helpText("/D", "/S", "sudo sh -c 'nohup /X >>/L 2>&1 &'");
    EXPECT_EQ(text.rfind("marnow-helper - the privileged helper of Marnow: it runs your root jobs\n\n"
                         "usage: marnow-helper [--data-dir DIR --socket PATH]\n\n",
                         0),
              0u);
    for (const char* part :
         {"runs as root", "sudo marnowctl helper register", "Without systemd",
          "\n  sudo sh -c 'nohup /X >>/L 2>&1 &'\n",
          "--data-dir DIR   the helper's data folder (default: /D)",
          "--socket PATH    the helper's socket (default: /S)", "-h, --help", "Exit status: 0"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(text.back(), '\n');
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        EXPECT_LE(end - start, 120u) << text.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace
}  // namespace marnow
