// HMAC-SHA256 (RFC 2104) on the model library's own SHA-256, and a
// comparison of secrets whose time does not depend on where they differ.
//
// The daemon checks the ledger's tag on every scan; doing that here keeps it
// from bringing up a general crypto library's algorithm tables (about 2 MiB
// resident) only to compute one MAC. Pure and thread-safe.
#pragma once

#include <string_view>

#include "core/crypto/SHA256.hpp"

namespace marnow {

// The 32-byte tag of `message` under `key`. Any key length is legal: a key
// longer than the block is hashed first, a shorter one padded with zeros.
SHA256::Digest hmacSHA256(std::string_view key, std::string_view message) noexcept;

// True when both texts have the same length and bytes. The time taken depends
// only on the length, never on the position of the first difference.
bool constantTimeEqual(std::string_view a, std::string_view b) noexcept;

}  // namespace marnow
