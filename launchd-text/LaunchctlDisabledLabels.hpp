// The parser of `launchctl print-disabled gui/<uid>`: the labels launchd
// keeps disabled in the user's GUI domain.
//
// The expected text holds a block that opens with the line
// "disabled services = {", one entry per line (a tab, the label in double
// quotes, " => " and "disabled", "enabled", "true" or "false"), and a line
// "}". Lines before the block are ignored whatever they hold. An entry
// counts as disabled only for the value "disabled" or "true"; lines that are
// not well-formed entries are skipped. No block, or a block without its
// closing line, gives nothing: the state is unknown, which is not the same
// as an empty set.
//
// Pure; thread-safe.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace marnow::LaunchdText {

struct LaunchctlDisabledLabels {
    static std::optional<std::set<std::string>> parse(std::string_view text);
};

}  // namespace marnow::LaunchdText
