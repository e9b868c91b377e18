// The identity of approved bytes everywhere in the system: the SHA-256 of a
// job file (or any other approved bytes) as 64 lower-case hexadecimal digits.
// Ledger entries, trash proofs, approval tokens, token file names and the key
// pin all use this one text. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace marnow {

struct LedgerHash {
    // The SHA-256 digest of `data`, the eight 32-bit words in order, each as
    // eight lower-case hexadecimal digits.
    static std::string sha256Hex(std::string_view data);

    // True for exactly 64 characters from 0-9 and a-f: the only form in which
    // a hash is read back (upper case is refused).
    static bool isSha256Hex(std::string_view text) noexcept;
};

}  // namespace marnow
