// HelperOptions: marnow-helper's command line, read in pairs of an option
// word and its value: `--data-dir DIR` and `--socket PATH`, each matched by
// exact text. An odd number of arguments or any other word where an option
// belongs is the usage error; a repeated option keeps its last value; values
// are taken as given. No arguments give neither option. `-h` or `--help`
// where an option word may stand asks for helpText() instead of a helper,
// whatever follows.
//
// Plain values and a pure function; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace marnow {

struct HelperOptions {
    std::optional<std::string> dataDir;
    std::optional<std::string> socket;
    // -h or --help: print helpText() and exit 0.
    bool help = false;

    // The usage line printed after "marnow-helper: ".
    static constexpr const char* usage = "usage: marnow-helper [--data-dir DIR --socket PATH]";

    // What `marnow-helper --help` prints: what the program is, that it runs
    // as root, how it is started, and each option with its default (the
    // data folder and socket given); `startCommand` starts it by hand
    // where systemd does not. Ends with a line feed.
    static std::string helpText(const std::string& dataDir, const std::string& socket,
                                const std::string& startCommand);

    // The options, or nothing for a usage error.
    static std::optional<HelperOptions> parse(const std::vector<std::string>& arguments);

    friend bool operator==(const HelperOptions&, const HelperOptions&) = default;
};

}  // namespace marnow
