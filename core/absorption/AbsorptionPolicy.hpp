// AbsorptionPolicy: which launchd labels belong to the machine's owner.
//
// This header holds the built-in owner prefix list, which is also the default
// of the settings key `ownedPrefixes`, and the character test that every part
// of an owner prefix must pass. Everything here is a compile-time constant or
// a pure function: thread-safe, no I/O.
#pragma once

#include <array>
#include <string_view>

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
};

// True when `label` (one part of a reverse-DNS prefix, the text between two
// full stops) holds any character other than an ASCII letter, an ASCII digit,
// a hyphen or an underscore. Every byte of a non-ASCII character, and every
// byte that is not valid UTF-8, counts as foreign. An empty label gives false.
bool labelHasForeignCharacter(std::string_view label) noexcept;

}  // namespace marnow
