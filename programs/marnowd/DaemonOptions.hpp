// DaemonOptions: marnowd's command line. Seven long options, each matched by
// exact text (no "--opt=value" form, no short form):
//
//   --support-dir DIR        --agents-dir DIR     --no-agents-dir
//   --daemons-dir DIR        --no-daemons-dir     --shim PATH
//   --watchdog-seconds N
//
// and two that ask for text instead of a daemon: -h or --help (the usage)
// and --version. Met where an option may stand, they end the walk: the
// program prints usageText() or versionText() and exits 0, whatever
// follows.
//
// An option that takes a value takes the next argument whatever it looks
// like; a later occurrence overrides an earlier one. The watchdog value must
// be wholly a decimal number (strtod, no leading whitespace); zero, negative
// and fractional values pass. There are no positional arguments.
//
// parseOptions() returns the options or the first error; the error's
// text() is what the program prints after "marnowd: ".
//
// Plain values and a pure function; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace marnow {

struct DaemonOptions {
    // What the command line asks for: the daemon, its usage or its version.
    enum class Request { run, help, version };
    Request request = Request::run;
    std::optional<std::string> supportDir;
    // Outer absent: keep the configuration's folder; inner absent: no folder.
    std::optional<std::optional<std::string>> agentsDir;
    std::optional<std::optional<std::string>> daemonsDir;
    std::optional<std::string> shim;
    std::optional<double> watchdogSeconds;

    friend bool operator==(const DaemonOptions&, const DaemonOptions&) = default;
};

struct DaemonOptionError {
    enum class Kind { missing, invalid, unknown };
    Kind kind;
    // The option for missing and invalid; the argument as given for unknown.
    std::string argument;

    std::string text() const;

    friend bool operator==(const DaemonOptionError&, const DaemonOptionError&) = default;
};

std::variant<DaemonOptions, DaemonOptionError> parseOptions(const std::vector<std::string>& arguments);

// What `marnowd --help` prints: what the program does, how to start it and
// each option; ends with a line feed.
std::string usageText();
// "marnowd " and the project's version, and a line feed.
std::string versionText();

}  // namespace marnow
