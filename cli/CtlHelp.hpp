// CtlHelp: marnowctl's name, version and help texts: the general usage
// text, which ends with the table of exit statuses, and one entry for every
// verb (by its name, not its aliases), which points at that table instead of
// repeating it. The parser refuses a help topic that is not a verb, and
// names a verb's synopsis in its usage errors.
//
// The texts are constants composed once on first use; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marnow {

struct CtlHelp {
    CtlHelp() = delete;

    static constexpr std::string_view name = "marnowctl";

    // The last line of every verb entry.
    static constexpr std::string_view kExitCodesPointer = "Exit codes: see 'marnowctl help'.";

    // The verb's entry, a blank line, kExitCodesPointer and a line feed when
    // the topic has an entry; otherwise the general usage text and a line
    // feed.
    static std::string text(const std::optional<std::string>& topic);
    // The verb's synopsis as its entry's usage line shows it, without the
    // tool's name and the aliases ("status <label>"); the verb itself when it
    // has no entry.
    static std::string synopsis(std::string_view verb);
    // "marnowctl " and the project's version.
    static std::string version();
    // True when the verb (its name, not an alias) has an entry of its own.
    static bool hasEntry(std::string_view verb);

    // The exit-codes text, without a final line feed.
    static const std::string& exitCodes();
    // The general usage text, without a final line feed.
    static const std::string& general();
};

}  // namespace marnow
