// Whether bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF and no sequence cut short. The empty text is. Pure;
// thread-safe.
#pragma once

#include <string_view>

namespace marnow {

bool isWellFormedUTF8(std::string_view text) noexcept;

}  // namespace marnow
