// The syntax checkers the script editor trusts, the command line of a check
// per interpreter family, and the reduction of a failed check's output to the
// one line the user sees.
//
// A checker is trusted by its real path (every link resolved). The table keeps
// the macOS locations and gains the Debian ones: /bin is a link to /usr/bin
// there, /bin/sh resolves to dash, and the system python is python3.11, so
// the accepted real paths include /usr/bin/bash, /usr/bin/dash, /usr/bin/zsh
// and /usr/bin/python3.11. Whether a candidate is also root-owned and not
// writable by others is the platform's test (it needs the file system).
//
// Pure functions over their arguments and a table built once on first use;
// safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/safety/ScriptResolver.hpp"

namespace marnow {

class SyntaxCheck {
  public:
    struct Command {
        std::string executable;
        std::vector<std::string> arguments;
        // Variables to set for the run (empty: none).
        std::map<std::string, std::string> environment;
        bool operator==(const Command&) const = default;
    };
    struct NoCheck {
        bool operator==(const NoCheck&) const = default;
    };
    using Case = std::variant<Command, NoCheck>;

    SyntaxCheck(Case value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    static SyntaxCheck command(std::string executable, std::vector<std::string> arguments,
                               std::map<std::string, std::string> environment) {
        return SyntaxCheck(Command{std::move(executable), std::move(arguments), std::move(environment)});
    }
    static SyntaxCheck noCheck() { return SyntaxCheck(NoCheck{}); }

    const Case& value() const noexcept { return value_; }
    const Command* ifCommand() const noexcept { return std::get_if<Command>(&value_); }

    // The line shown for a failed check: the checked file's path replaced by
    // displayPath, the first non-blank line (or, for a python traceback
    // ending in an error, "<display>: line N: <last line>"), cut to 300
    // characters plus "..."; "the syntax check failed without a message"
    // when nothing is left.
    static std::string firstErrorLine(ScriptKind kind, std::string_view output, std::string_view checkedFile,
                                      std::string_view displayPath);

    bool operator==(const SyntaxCheck&) const = default;

  private:
    Case value_;
};

// Splits at every line-break character (LF, VT, FF, CR, NEL, LS, PS; CR LF
// counts as one break). maxSplits < 0 means no limit.
std::vector<std::string> splitLines(std::string_view text, int maxSplits = -1, bool dropEmpty = true);

struct TrustedChecker {
    // Candidate executables per kind, tried in order. No entry for
    // osascript, node, perl and ruby.
    static const std::map<ScriptKind, std::vector<std::string>>& candidates();

    // Whether an executable whose real path is realPath may check scripts of
    // this kind.
    static bool accepts(ScriptKind kind, std::string_view realPath);
};

}  // namespace marnow
