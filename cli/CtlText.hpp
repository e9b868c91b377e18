// Unicode helpers of the control tool, all through ICU: widths and prefixes
// in user-perceived characters (extended grapheme clusters), the trimming and
// lower-casing of typed schedule texts, canonical composition for sorting,
// and strict decimal integers.
//
// Pure functions; safe from any thread. Text is UTF-8; bytes that are not
// valid UTF-8 count one character each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marnow::ctltext {

// The number of grapheme clusters of `text` ("e" with two combining marks is one).
std::size_t graphemeCount(std::string_view text);

// The first `count` grapheme clusters of `text`, or all of it when shorter.
std::string leadingGraphemes(std::string_view text, std::size_t count);

// `text` without spaces and tabs (Unicode space separators and U+0009; never
// line breaks) at both ends.
std::string trimSpacesAndTabs(std::string_view text);

// Full Unicode lower-casing (root locale).
std::string lowercased(std::string_view text);

// Canonical composition (NFC); the text unchanged when it cannot be normalized.
std::string composed(std::string_view text);

// A whole decimal integer: an optional "+" or "-" and one or more ASCII
// digits, within a signed 64-bit integer; nothing otherwise.
std::optional<std::int64_t> decimalInteger(std::string_view text);

}  // namespace marnow::ctltext
