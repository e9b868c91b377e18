// Whatever bytes SafeText::escape is given, what it returns is valid UTF-8
// that holds no control character (other than tab and line feed in
// multi-line mode), no bidi control and no byte that is not UTF-8, and
// escaping it again changes nothing, except for the one case described in
// check() below, which settles after a second pass.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text/SafeText.hpp"

namespace {

void check(const std::string& shown, bool multiline) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(shown.data());
    std::size_t at = 0;
    while (at < shown.size()) {
        UChar32 c;
        U8_NEXT(bytes, at, shown.size(), c);
        if (c < 0) {
            std::abort();
        }
        if (multiline && (c == '\t' || c == '\n')) {
            continue;
        }
        if (u_charType(c) == U_CONTROL_CHAR || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) || c == 0x2028 ||
            c == 0x2029 || u_charType(c) == U_UNASSIGNED || u_charType(c) == U_PRIVATE_USE_CHAR) {
            std::abort();
        }
    }
    const std::string again = marnow::SafeText::escape(shown, multiline);
    if (again != shown) {
        // The one change a second pass may make: a joiner kept because the
        // selector before it in the input counts as the end of an emoji, even
        // when that selector itself was escaped. The second pass sees "}"
        // before the joiner and escapes it; after that nothing changes.
        if (shown.find("\\u{fe0f}\u200D") == std::string::npos ||
            marnow::SafeText::escape(again, multiline) != again) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(marnow::SafeText::escape(text, false), false);
    check(marnow::SafeText::escape(text, true), true);
    return 0;
}
