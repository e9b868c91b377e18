// Lower-case hexadecimal text of bytes, the one form in which hashes and
// signatures are written and read. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marnow::hex {

// Two lower-case digits per byte, most significant digit first.
std::string encode(std::string_view bytes);

// The bytes of a text of lower-case hexadecimal digits; nothing when the text
// has an odd length or holds any other character (upper case included).
std::optional<std::string> decodeLower(std::string_view text);

// True when every character is one of 0-9 and a-f (an empty text is).
bool isLowerHex(std::string_view text) noexcept;

}  // namespace marnow::hex
