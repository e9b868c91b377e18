/*
 * Makes one pass over the text, trimming each line before comparing it, with a flag for whether
 * the block has opened; gathered labels are handed out only at the closing brace, so text cut off
 * earlier discards them.
 */
#include "launchd-text/LaunchctlDisabledLabels.hpp"

namespace marnow::LaunchdText {
namespace {

std::string_view trimmed(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = line.find_last_not_of(" \t");
    return line.substr(first, last - first + 1);
}

// The label of a disabled entry line (already trimmed), or nothing.
std::optional<std::string> disabledLabel(std::string_view line) {
    if (line.empty() || line.front() != '"') {
        return std::nullopt;
    }
    const std::size_t close = line.find('"', 1);
    // The search starts at 1 to pass the opening quote, so close == 1 means an empty label.
    if (close == std::string_view::npos || close == 1) {
        return std::nullopt;
    }
    const std::string_view rest = trimmed(line.substr(close + 1));
    if (!rest.starts_with("=>")) {
        return std::nullopt;
    }
    const std::string_view value = trimmed(rest.substr(2));
    if (value != "disabled" && value != "true") {
        return std::nullopt;
    }
    // For "com.a" => disabled, close is 6, and five characters from index 1 give com.a.
    return std::string(line.substr(1, close - 1));
}

}  // namespace

std::optional<std::set<std::string>> LaunchctlDisabledLabels::parse(std::string_view text) {
    bool inBlock = false;
    std::set<std::string> labels;
    std::size_t start = 0;
    for (;;) {
        const std::size_t newline = text.find('\n', start);
        const std::string_view line = trimmed(
            text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start));
        if (!inBlock) {
            inBlock = line == "disabled services = {";
        } else if (line == "}") {
            return labels;
        } else if (std::optional<std::string> label = disabledLabel(line)) {
            labels.insert(std::move(*label));
        }
        // Tested after the line is handled, so a closing brace with no newline after it still
        // counts.
        if (newline == std::string_view::npos) {
            return std::nullopt;
        }
        start = newline + 1;
    }
}

}  // namespace marnow::LaunchdText
