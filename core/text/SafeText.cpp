#include "core/text/SafeText.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>

namespace marnow {
namespace {

// A neighbour that is not there: the edge of the text or an ill-formed byte.
constexpr UChar32 kAbsent = -1;

constexpr UChar32 kZeroWidthNonJoiner = 0x200C;
constexpr UChar32 kZeroWidthJoiner = 0x200D;
constexpr UChar32 kEmojiPresentationSelector = 0xFE0F;
// Emoji scalars at or below this one (digits, '#', '*', U+00A9, U+00AE,
// U+203C) are ordinary text first; only those above it take part in emoji
// sequences here.
constexpr UChar32 kLastTextDefaultEmoji = 0x203B;

// Printable ASCII, copied as it is; tab and line feed join it in multi-line
// mode. Everything else goes through the full rules.
constexpr std::array<bool, 128> plainAscii(bool multiline) {
    std::array<bool, 128> table{};
    for (int c = 0x20; c < 0x7F; ++c) {
        table[static_cast<std::size_t>(c)] = true;
    }
    table['\t'] = multiline;
    table['\n'] = multiline;
    return table;
}
constexpr auto kPlainSingleLine = plainAscii(false);
constexpr auto kPlainMultiLine = plainAscii(true);

void appendByteEscape(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char escape[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0F]};
    out.append(escape, sizeof escape);
}

void appendScalarEscape(std::string& out, UChar32 scalar) {
    char digits[8];
    const auto result = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(scalar), 16);
    out += "\\u{";
    out.append(digits, result.ptr);
    out += '}';
}

bool isVariationSelector(UChar32 c) noexcept {
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool isHangulFiller(UChar32 c) noexcept {
    return c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0;
}

bool isSkinToneModifier(UChar32 c) noexcept {
    return c >= 0x1F3FB && c <= 0x1F3FF;
}

bool isHiddenCategory(UChar32 c) noexcept {
    constexpr std::uint32_t kHidden = U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_CC_MASK | U_GC_CF_MASK |
                                      U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK;
    return (U_GET_GC_MASK(c) & kHidden) != 0;
}

bool isLetterOrMark(UChar32 c) noexcept {
    return c != kAbsent && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

bool hasEmoji(UChar32 c) noexcept {
    return c != kAbsent && u_hasBinaryProperty(c, UCHAR_EMOJI);
}

bool hasEmojiPresentation(UChar32 c) noexcept {
    return c != kAbsent && u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION);
}

// An emoji that a U+FE0F after it may select: Emoji property, above U+203B.
bool isPictographicEmoji(UChar32 c) noexcept {
    return c > kLastTextDefaultEmoji && hasEmoji(c);
}

// The scripts whose letters a zero-width (non-)joiner may legitimately sit
// between. 0 is none.
int joiningScript(UChar32 c) noexcept {
    struct Range {
        UChar32 first;
        UChar32 last;
        int script;
    };
    static constexpr Range kRanges[] = {
        {0x0600, 0x06FF, 1},  {0x0750, 0x077F, 1}, {0x08A0, 0x08FF, 1},  // Arabic
        {0x0900, 0x097F, 2},                                             // Devanagari
        {0x0980, 0x09FF, 3},                                             // Bengali
        {0x0A00, 0x0A7F, 4},                                             // Gurmukhi
        {0x0A80, 0x0AFF, 5},                                             // Gujarati
        {0x0B00, 0x0B7F, 6},                                             // Oriya
        {0x0B80, 0x0BFF, 7},                                             // Tamil
        {0x0C00, 0x0C7F, 8},                                             // Telugu
        {0x0C80, 0x0CFF, 9},                                             // Kannada
        {0x0D00, 0x0D7F, 10},                                            // Malayalam
        {0x0D80, 0x0DFF, 11},                                            // Sinhala
        {0x1000, 0x109F, 12},                                            // Myanmar
        {0x1780, 0x17FF, 13},                                            // Khmer
        {0xFB50, 0xFDFF, 1},  {0xFE70, 0xFEFE, 1},                       // Arabic presentation forms
    };
    for (const auto& range : kRanges) {
        if (c >= range.first && c <= range.last) {
            return range.script;
        }
    }
    return 0;
}

// Where a joiner or selector meets its neighbours: the scalar before it (p)
// and the scalar after it (n), as they are in the input.
struct Neighbours {
    UChar32 previous = kAbsent;
    UChar32 next = kAbsent;
};

// Whether the joiner or selector `c` stays as real text.
bool keepsJoinerOrSelector(UChar32 c, const Neighbours& around) noexcept {
    const UChar32 p = around.previous;
    const UChar32 n = around.next;
    if (c != kZeroWidthNonJoiner && c != kZeroWidthJoiner) {
        return c == kEmojiPresentationSelector && isPictographicEmoji(p);
    }
    if (p == kAbsent || n == kAbsent) {
        return false;
    }
    const int script = joiningScript(p);
    if (script != 0 && script == joiningScript(n) && isLetterOrMark(p) && isLetterOrMark(n)) {
        return true;
    }
    if (c == kZeroWidthNonJoiner) {
        return false;
    }
    // The neighbours are the scalars of the input, whatever their own display
    // form: a U+FE0F before the joiner counts as the end of an emoji.
    const bool previousIsEmoji = isSkinToneModifier(p) || hasEmojiPresentation(p) || isPictographicEmoji(p) ||
                                 p == kEmojiPresentationSelector;
    const bool nextIsEmoji = isSkinToneModifier(n) || hasEmojiPresentation(n) || isPictographicEmoji(n);
    return previousIsEmoji && nextIsEmoji;
}

// The well-formed scalar starting at `at`, or kAbsent.
UChar32 scalarAt(std::string_view text, std::size_t at) noexcept {
    if (at >= text.size()) {
        return kAbsent;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    UChar32 c;
    U8_NEXT(bytes, at, text.size(), c);
    return c < 0 ? kAbsent : c;
}

}  // namespace

std::string SafeText::escape(std::string_view text, bool multiline) {
    const auto& plain = multiline ? kPlainMultiLine : kPlainSingleLine;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();

    std::string out;
    out.reserve(size);

    UChar32 previous = kAbsent;
    std::size_t at = 0;
    while (at < size) {
        // The common case: a run of printable ASCII.
        const std::size_t runStart = at;
        while (at < size && bytes[at] < 0x80 && plain[bytes[at]]) {
            ++at;
        }
        if (at > runStart) {
            out.append(text.data() + runStart, at - runStart);
            previous = bytes[at - 1];
            continue;
        }

        const std::size_t start = at;
        UChar32 c;
        U8_NEXT(bytes, at, size, c);
        if (c < 0) {
            // Ill-formed: every byte U8_NEXT gave up on is shown on its own.
            for (std::size_t i = start; i < at; ++i) {
                appendByteEscape(out, bytes[i]);
            }
            previous = kAbsent;
            continue;
        }

        if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            appendByteEscape(out, static_cast<unsigned char>(c));
        } else if (isHangulFiller(c)) {
            appendScalarEscape(out, c);
        } else if (isVariationSelector(c) || isHiddenCategory(c)) {
            const Neighbours around{previous, scalarAt(text, at)};
            if (keepsJoinerOrSelector(c, around)) {
                out.append(text.data() + start, at - start);
            } else {
                appendScalarEscape(out, c);
            }
        } else {
            out.append(text.data() + start, at - start);
        }
        previous = c;
    }
    return out;
}

}  // namespace marnow
