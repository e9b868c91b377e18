// CtlHelp: marnowctl's name and help texts: the general usage text and one
// entry for every verb (by its name, not its aliases), each followed by the
// table of exit statuses. The parser refuses a help topic that is not a verb.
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

    // The verb's entry, a blank line, the exit codes and a line feed when the
    // topic has an entry; otherwise the general usage text and a line feed.
    static std::string text(const std::optional<std::string>& topic);
    // True when the verb (its name, not an alias) has an entry of its own.
    static bool hasEntry(std::string_view verb);

    // The exit-codes text, without a final line feed.
    static const std::string& exitCodes();
    // The general usage text, without a final line feed.
    static const std::string& general();
};

}  // namespace marnow
