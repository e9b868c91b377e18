// The first characters of a text, cut only between user-perceived characters
// (extended grapheme clusters), for messages that show at most so many
// characters of a name or a reason that came from outside. Pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace marnow {

// The first `count` characters of `text` (all of it when it has no more).
// Bytes that are not UTF-8 count one character each. When the segmentation
// library itself fails, the text is cut after `count` bytes as a last
// resort.
std::string leadingCharacters(std::string_view text, std::size_t count);

}  // namespace marnow
