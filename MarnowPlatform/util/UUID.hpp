// UUID: random (version 4) UUIDs from the kernel's random source.
//
// Used for names that must be new, such as the temporary file of an atomic
// replace (".settings.json.<UUID>.tmp"). The text form is the standard 36
// characters, 8-4-4-4-12 upper-case hexadecimal digits.
//
// random() reads getrandom(2), which waits only until the kernel's pool is
// first initialised; it throws std::system_error if the kernel refuses.
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace marnow {

struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh random UUID with the version (4) and variant (10xx) bits set.
    static UUID random();

    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
    std::string string() const;

    friend bool operator==(const UUID&, const UUID&) = default;
};

}  // namespace marnow
