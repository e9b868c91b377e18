// Standard base64 (RFC 4648 section 4, alphabet A-Z a-z 0-9 + /, padded with
// "="), the form in which the helper protocol carries an authorization.
//
// The decoder is strict, so one byte string has exactly one accepted text:
// the length is a multiple of four, "=" appears only as the one or two last
// characters of the text, the bits that padding leaves over are zero, and
// nothing else (no white space, no line break, no URL-safe letter) is read.
// Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marnow::base64 {

// The padded text of `bytes`, on one line.
std::string encode(std::string_view bytes);

// The bytes of a strictly formed text; nothing for any other text.
std::optional<std::string> decodeStrict(std::string_view text);

}  // namespace marnow::base64
