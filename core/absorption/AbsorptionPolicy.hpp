// AbsorptionPolicy: which launchd labels belong to the machine's owner.
//
// The built-in tables: the owner prefixes (also the default of the settings
// key `ownedPrefixes` and of the daemon's user prefixes), the daemon prefixes
// (the default of the daemon's system-daemon prefixes) and the one exact
// owned label. The ownership test, the derivation of the daemon prefixes from
// the owner's configured prefixes, and the validity rule for a configured
// prefix. Everything here is a compile-time constant or a pure function:
// thread-safe, no I/O.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marnow {

struct AbsorptionPolicy {
    AbsorptionPolicy() = delete;

    // The owner's personal reverse-DNS prefix. It is the one entry of the
    // built-in lists that depends on who the build is for: change it here and
    // every table that starts with it follows.
    static constexpr std::string_view personalPrefix = "com.owner.";

    // Reverse-DNS label prefixes of the owner's own launchd jobs, in order.
    // Every entry ends with a full stop. Settings files leave `ownedPrefixes`
    // out when it equals this list, so they follow later changes of it.
    static constexpr std::array<std::string_view, 7> ownedPrefixes = {
        personalPrefix, "com.tandry.",  "com.pellark.", "com.corvane.",
        "com.fennlow.", "com.braskit.", "com.ollama.",
    };
    // Label prefixes under which a system daemon is the owner's, in order.
    static constexpr std::array<std::string_view, 4> daemonPrefixes = {
        personalPrefix,
        "com.tandry.",
        "com.pellark.",
        "com.corvane.",
    };
    // Exact labels (not prefixes) of user agents that are the owner's.
    static constexpr std::array<std::string_view, 1> ownedLabels = {"com.anthropic.claude-symlink-updater"};

    // Whether a launchd label is the owner's. A system-domain daemon (`system`
    // true) is when its label begins with one of `systemPrefixes`; a user
    // agent when it begins with one of `userPrefixes` or is one of
    // ownedLabels. Case-sensitive prefix tests.
    static bool isOwned(std::string_view label, bool system, std::span<const std::string> userPrefixes,
                        std::span<const std::string> systemPrefixes);
    // The same with the two built-in lists.
    static bool isOwned(std::string_view label, bool system);

    // The daemon prefixes for the owner's configured prefixes: first each
    // built-in daemon prefix, in built-in order, that the owner's list holds
    // as a whole entry; then each entry of the owner's list, in its order,
    // that is not one of the seven built-in owner prefixes (duplicates stay).
    static std::vector<std::string> effectiveDaemonPrefixes(std::span<const std::string> userPrefixes);

    // Whether a configured owner prefix is valid: 2 to 255 bytes, ends with a
    // full stop, and every piece between full stops of the rest is non-empty,
    // neither begins nor ends with a hyphen, and holds only ASCII letters,
    // digits, hyphens and underscores.
    static bool isValidPrefix(std::string_view prefix) noexcept;
};

// True when `label` (one part of a reverse-DNS prefix, the text between two
// full stops) holds any character other than an ASCII letter, an ASCII digit,
// a hyphen or an underscore. Every byte of a non-ASCII character, and every
// byte that is not valid UTF-8, counts as foreign. An empty label gives false.
bool labelHasForeignCharacter(std::string_view label) noexcept;

}  // namespace marnow
