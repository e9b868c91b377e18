/*
 * Decides by plain text comparison whether a launchd label is the owner's, and checks and derives
 * the prefix lists used for that. The longer ownership test takes its lists from the caller and
 * the shorter one reads the built-in tables; both go through one prefix matcher and the same
 * exact-label table. Matching does not check its prefixes: isValidPrefix is a separate test.
 */
#include "core/absorption/AbsorptionPolicy.hpp"

#include <algorithm>

namespace marnow {
namespace {

// A template because the built-in tables hold string views and configured lists hold strings. An
// empty list matches nothing, while an empty prefix would match every label.
template <class Prefixes>
bool beginsWithAny(std::string_view label, const Prefixes& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [label](const auto& prefix) { return label.starts_with(std::string_view(prefix)); });
}

}  // namespace

bool labelHasForeignCharacter(std::string_view label) noexcept {
    for (const char c : label) {
        // Explicit ranges keep the result independent of the locale. A full stop counts as foreign
        // too, so callers must split a prefix first.
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_';
        if (!allowed) {
            return true;
        }
    }
    return false;
}

bool AbsorptionPolicy::isOwned(std::string_view label, bool system, std::span<const std::string> userPrefixes,
                               std::span<const std::string> systemPrefixes) {
    // The exact-label table is not consulted for system daemons; they are owned by prefix alone.
    if (system) {
        return beginsWithAny(label, systemPrefixes);
    }
    return beginsWithAny(label, userPrefixes) ||
           std::find(ownedLabels.begin(), ownedLabels.end(), label) != ownedLabels.end();
}

bool AbsorptionPolicy::isOwned(std::string_view label, bool system) {
    if (system) {
        return beginsWithAny(label, daemonPrefixes);
    }
    return beginsWithAny(label, ownedPrefixes) ||
           std::find(ownedLabels.begin(), ownedLabels.end(), label) != ownedLabels.end();
}

std::vector<std::string> AbsorptionPolicy::effectiveDaemonPrefixes(
    std::span<const std::string> userPrefixes) {
    std::vector<std::string> result;
    // For {"org.x.", "com.fennlow.", "com.corvane."} this loop adds "com.corvane." and the next
    // adds "org.x."; "com.fennlow." is dropped by both, being a built-in owner prefix but not a
    // daemon one.
    for (const std::string_view builtIn : daemonPrefixes) {
        if (std::find(userPrefixes.begin(), userPrefixes.end(), builtIn) != userPrefixes.end()) {
            result.emplace_back(builtIn);
        }
    }
    for (const std::string& prefix : userPrefixes) {
        if (std::find(ownedPrefixes.begin(), ownedPrefixes.end(), prefix) == ownedPrefixes.end()) {
            result.push_back(prefix);
        }
    }
    return result;
}

bool AbsorptionPolicy::isValidPrefix(std::string_view prefix) noexcept {
    if (prefix.size() < 2 || prefix.size() > 255 || prefix.back() != '.') {
        return false;
    }
    // Without its final full stop, "com.owner." splits into "com" and "owner" with no empty last
    // piece, so an empty piece can only come from a leading or doubled stop, as in "com..x.".
    std::string_view rest = prefix.substr(0, prefix.size() - 1);
    for (;;) {
        const std::size_t stop = rest.find('.');
        const std::string_view piece = rest.substr(0, stop);
        if (piece.empty() || piece.front() == '-' || piece.back() == '-' || labelHasForeignCharacter(piece)) {
            return false;
        }
        if (stop == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(stop + 1);
    }
}

}  // namespace marnow
