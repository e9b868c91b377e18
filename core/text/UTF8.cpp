/*
 * Walks the text with ICU's U8_NEXT, which advances the index itself and yields a negative scalar
 * for an ill-formed sequence.
 */
#include "core/text/UTF8.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace marnow {

bool isWellFormedUTF8(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t at = 0;
    while (at < text.size()) {
        UChar32 c;
        U8_NEXT(bytes, at, text.size(), c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace marnow
