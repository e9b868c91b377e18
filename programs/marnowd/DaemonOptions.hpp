// DaemonOptions: marnowd's command line. Seven long options, each matched by
// exact text (no "--opt=value" form, no short form, no help option):
//
//   --support-dir DIR        --agents-dir DIR     --no-agents-dir
//   --daemons-dir DIR        --no-daemons-dir     --shim PATH
//   --watchdog-seconds N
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

}  // namespace marnow
