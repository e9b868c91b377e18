#include "core/text/LeadingCharacters.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <climits>
#include <cstdint>
#include <memory>

namespace marnow {

std::string leadingCharacters(std::string_view text, std::size_t count) {
    if (text.size() <= count) {
        return std::string(text);  // every character takes at least one byte
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters || text.size() > static_cast<std::size_t>(INT32_MAX)) {
        return std::string(text.substr(0, count));
    }
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status), &utext_close);
    characters->setText(utext.get(), status);
    if (U_FAILURE(status)) {
        return std::string(text.substr(0, count));
    }
    // The UTF-8 UText indexes native bytes.
    std::int32_t end = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE) {
            return std::string(text);
        }
        end = next;
    }
    return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

}  // namespace marnow
