#include "cli/CtlText.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <charconv>
#include <limits>
#include <memory>

#include "core/text/ASCIICase.hpp"

namespace marnow::ctltext {
namespace {

// Byte offsets of the grapheme boundaries after the start, at most `limit` of them.
template <typename Visit>
void forEachBoundary(std::string_view text, Visit visit) {
    if (text.empty()) {
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || breaks == nullptr) {
        utext_close(utext);
        for (std::size_t i = 1; i <= text.size(); ++i) {
            if (!visit(i)) {
                return;
            }
        }
        return;
    }
    breaks->setText(utext, status);
    breaks->first();
    for (std::int32_t next = breaks->next(); next != icu::BreakIterator::DONE; next = breaks->next()) {
        if (!visit(static_cast<std::size_t>(next))) {
            break;
        }
    }
    breaks.reset();
    utext_close(utext);
}

bool isSpaceOrTab(UChar32 c) {
    return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR;
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
    std::size_t count = 0;
    forEachBoundary(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string leadingGraphemes(std::string_view text, std::size_t count) {
    if (count == 0) {
        return {};
    }
    std::size_t end = text.size();
    std::size_t seen = 0;
    forEachBoundary(text, [&](std::size_t boundary) {
        ++seen;
        if (seen == count) {
            end = boundary;
            return false;
        }
        return true;
    });
    return std::string(text.substr(0, end));
}

std::string trimSpacesAndTabs(std::string_view text) {
    // Walk code points by hand so invalid bytes are kept as they are.
    std::size_t begin = 0;
    std::size_t end = text.size();
    auto decodeAt = [&](std::size_t at, std::size_t& length) -> UChar32 {
        UChar32 c = 0;
        std::int32_t i = static_cast<std::int32_t>(at);
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
        length = static_cast<std::size_t>(i) - at;
        return c;
    };
    while (begin < end) {
        std::size_t length = 0;
        const UChar32 c = decodeAt(begin, length);
        if (c < 0 || !isSpaceOrTab(c)) {
            break;
        }
        begin += length;
    }
    while (end > begin) {
        std::int32_t i = static_cast<std::int32_t>(end);
        UChar32 c = 0;
        U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), static_cast<std::int32_t>(begin), i, c);
        if (c < 0 || !isSpaceOrTab(c)) {
            break;
        }
        end = static_cast<std::size_t>(i);
    }
    return std::string(text.substr(begin, end - begin));
}

std::string lowercased(std::string_view text) {
    bool ascii = true;
    for (const char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        return asciiLowercase(text);
    }
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    return toUTF8(unicode);
}

std::string composed(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) {
        return std::string(text);
    }
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString normal = nfc->normalize(unicode, status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    return toUTF8(normal);
}

std::optional<std::int64_t> decimalInteger(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    for (const char ch : digits) {
        if (ch < '0' || ch > '9') {
            return std::nullopt;
        }
    }
    // Parse with the sign so INT64_MIN fits.
    std::string signedText = negative ? "-" : "";
    signedText.append(digits);
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (ec != std::errc() || ptr != signedText.data() + signedText.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace marnow::ctltext
