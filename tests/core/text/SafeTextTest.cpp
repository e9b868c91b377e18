/*
 * Pins how SafeText::escape makes text fit to show: readable characters of every script pass,
 * while control, hidden and reordering characters and bytes that are not UTF-8 become visible
 * ASCII escapes. Most tests are tables run through one helper in both the single-line and the
 * multi-line mode. Joiners and selectors are the hard part, since their neighbours in the input
 * decide whether they stay. A walk over all scalars and a double-escaping test then check the
 * rules as a whole, using ICU's character data as the independent judge.
 */
#include "core/text/SafeText.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace marnow {
namespace {

// UTF-8 of one scalar.
std::string utf8(char32_t scalar) {
    // Four bytes hold the longest UTF-8 form. U8_APPEND advances length as it writes and sets
    // error for a surrogate, so callers must pass scalar values only.
    std::string out(4, '\0');
    std::size_t length = 0;
    bool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(out.data()), length, 4, static_cast<UChar32>(scalar), error);
    EXPECT_FALSE(error);
    out.resize(length);
    return out;
}

struct Case {
    const char* what;
    std::string input;
    std::string singleLine;
    std::string multiLine;  // empty: same as singleLine
};

// Runs each case in both modes. Because an empty multiLine stands for singleLine, a table cannot
// ask for an empty multi-line result when the single-line one has text.
void expectAll(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(SafeText::escape(c.input, false), c.singleLine) << c.what << " (single line)";
        const std::string& multi = c.multiLine.empty() ? c.singleLine : c.multiLine;
        EXPECT_EQ(SafeText::escape(c.input, true), multi) << c.what << " (multi-line)";
    }
}

// A typed backslash is not doubled, so the result cannot be decoded back: the four typed
// characters \x1b and a real ESC byte end up as the same text. The double-escaping test relies on
// this.
TEST(SafeText, OrdinaryTextOfAnyScriptIsUnchanged) {
    const std::vector<std::string> texts = {
        "",
        "com.example.nightly-backup",
        "/Users/me/bin/run.sh --flag=1 \"quoted\" 'single' `tick` ~!@#$%^&*()_+{}|:<>?[]\\;',./",
        "a \\x1b literal backslash escape stays as typed: \\u{200b}",
        "Grüße aus Köln, ½ € ©",
        "日本語のテキスト、中文，한국어",
        "Привет, мир",
        "שלום עולם",
        "مرحبا بالعالم",
        "नमस्ते दुनिया",
        "no\u00A0break\u2003em\u3000ideographic\u202Fnarrow",  // space separators
        "e\u0301 combining acute, ⃣ enclosing keycap alone",
        "🙂 👍🏽 🇫🇷 ❤ ☺",  // emoji without joiners or selectors
    };
    for (const auto& text : texts) {
        EXPECT_EQ(SafeText::escape(text, false), text);
        EXPECT_EQ(SafeText::escape(text, true), text);
    }
}

// Multi-line mode spares only the tab and the line feed. A carriage return is escaped in both
// modes, even before a line feed, because on a terminal it lets later text overwrite the line. The
// C1 controls take two bytes in UTF-8 but are shown by their scalar number, so U+0085 becomes one
// \x85 and not \xc2\x85.
TEST(SafeText, LineBreaksTabsAndControlCharacters) {
    expectAll({
        {"tab", "a\tb", "a\\tb", "a\tb"},
        {"line feed", "a\nb", "a\\nb", "a\nb"},
        {"CR LF", "a\r\nb", "a\\r\\nb", "a\\r\nb"},
        {"lone CR", "progress\r100%", "progress\\r100%", ""},
        {"terminal escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", ""},
        {"window title sequence", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07", ""},
        {"NUL", std::string("a\0b", 3), "a\\x00b", ""},
        {"backspace and vertical tab", "\b\v\f", "\\x08\\x0b\\x0c", ""},
        {"DEL", "\x7f", "\\x7f", ""},
        {"next line U+0085", "a\u0085b", "a\\x85b", ""},
        {"CSI U+009B", "\u009B31m", "\\x9b31m", ""},
        {"first and last C1", "\u0080\u009F", "\\x80\\x9f", ""},
    });
}

TEST(SafeText, HiddenAndReorderingCharactersAreEscaped) {
    expectAll({
        {"soft hyphen", "pay\u00ADpal", "pay\\u{ad}pal", ""},
        {"zero width space", "a\u200Bb", "a\\u{200b}b", ""},
        {"right-to-left override", "invoice\u202Etxt.exe", "invoice\\u{202e}txt.exe", ""},
        {"bidi isolates", "\u2066x\u2069", "\\u{2066}x\\u{2069}", ""},
        {"LRM, RLM, Arabic letter mark", "\u200E\u200F\u061C", "\\u{200e}\\u{200f}\\u{61c}", ""},
        {"line and paragraph separators", "a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c", ""},
        {"byte order mark", "\uFEFFlabel", "\\u{feff}label", ""},
        {"word joiner", "a\u2060b", "a\\u{2060}b", ""},
        {"private use", "\uE000 " + utf8(0xF0000), "\\u{e000} \\u{f0000}", ""},
        {"tag characters", utf8(0xE0041) + utf8(0xE007F), "\\u{e0041}\\u{e007f}", ""},
        {"unassigned", "\u0378" + utf8(0x2FFFF), "\\u{378}\\u{2ffff}", ""},
        {"noncharacters", "\uFFFE" + utf8(0x10FFFF), "\\u{fffe}\\u{10ffff}", ""},
        {"Hangul fillers, though letters", "\u115F\u1160\u3164\uFFA0", "\\u{115f}\\u{1160}\\u{3164}\\u{ffa0}",
         ""},
        {"Hangul syllables stay", "\uD55C\uAE00", "\uD55C\uAE00", ""},
    });
}

// U+200D stays only with an emoji, a skin tone or U+FE0F before it and an emoji after it. In the
// two-joiner case the first has a joiner after it and the second a joiner before it, so both are
// escaped. Digits do not count as emoji here, although Unicode gives them the Emoji property.
TEST(SafeText, EmojiSequencesKeepTheirJoinersAndSelectors) {
    const std::string zwj = "\u200D";
    expectAll({
        {"family", "👨" + zwj + "👩" + zwj + "👧" + zwj + "👦", "👨‍👩‍👧‍👦", ""},
        {"rainbow flag: selector then joiner", "🏳\uFE0F" + zwj + "🌈", "🏳️‍🌈", ""},
        {"heart on fire", "\u2764\uFE0F" + zwj + "🔥", "❤️‍🔥", ""},
        {"skin tone then joiner", "👩🏽" + zwj + "💻", "👩🏽‍💻", ""},
        {"joiner before a text-default emoji", "🧔" + zwj + "\u2642\uFE0F", "🧔‍♂️", ""},
        {"joiner before a selector", "👨" + zwj + "\uFE0F", "👨\\u{200d}\\u{fe0f}", ""},
        // The joiner looks at the selector as it is in the input, even when
        // that selector is itself escaped.
        {"escaped selector then joiner", "a\uFE0F" + zwj + "👩", "a\\u{fe0f}\u200D👩", ""},
        {"joiner at the start", zwj + "👩", "\\u{200d}👩", ""},
        {"joiner at the end", "👩" + zwj, "👩\\u{200d}", ""},
        {"joiner between Latin letters", "a" + zwj + "b", "a\\u{200d}b", ""},
        {"joiner between emoji and letter", "👩" + zwj + "b", "👩\\u{200d}b", ""},
        {"joiner after a digit", "1" + zwj + "👩", "1\\u{200d}👩", ""},
        {"two joiners", "👨" + zwj + zwj + "👩", "👨\\u{200d}\\u{200d}👩", ""},
        {"non-joiner between emoji", "👨\u200C👩", "👨\\u{200c}👩", ""},
    });
}

// Here U+200C and U+200D stay between two neighbours of the same joining script. A vowel-killing
// sign such as U+094D counts as a neighbour, digits do not. Both sides are required: the Malayalam
// joiner at the end of a word has nothing after it and is escaped, although the spelling is
// genuine.
TEST(SafeText, JoinersInsideOneJoiningScriptStay) {
    expectAll({
        {"Persian non-joiner", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", "می‌خواهم", ""},
        {"Arabic joiner", "\u0628\u200D\u0628", "\u0628\u200D\u0628", ""},
        {"Arabic presentation forms", "\uFEE3\u200C\uFB8E", "\uFEE3\u200C\uFB8E", ""},
        {"Devanagari half form after virama", "\u0915\u094D\u200D\u0937", "क्‍ष", ""},
        {"Devanagari non-joiner between letters", "\u0915\u200C\u0937", "\u0915\u200C\u0937", ""},
        {"Sinhala joiner after virama", "\u0DC1\u0DCA\u200D\u0DBB\u0DD3", "ශ්‍රී", ""},
        {"old-style Malayalam chillu at the end of a word", "\u0D28\u0D4D\u200D", "\u0D28\u0D4D\\u{200d}",
         ""},
        {"Arabic then Devanagari", "\u0628\u200C\u0915", "\u0628\\u{200c}\u0915", ""},
        {"Latin letters", "a\u200Cb", "a\\u{200c}b", ""},
        {"Devanagari digits are no letters", "\u0966\u200C\u0967", "\u0966\\u{200c}\u0967", ""},
        {"Arabic letter and Arabic-Indic digit", "\u0628\u200C\u0661", "\u0628\\u{200c}\u0661", ""},
        {"non-joiner at the edges", "\u200C\u0628\u200C", "\\u{200c}\u0628\\u{200c}", ""},
    });
}

TEST(SafeText, VariationSelectors) {
    expectAll({
        {"after an emoji above U+203B", "\u2764\uFE0F", "❤️", ""},
        {"after a pictograph", "☺\uFE0F", "☺️", ""},
        {"after a digit (keycap)", "1\uFE0F\u20E3", "1\\u{fe0f}\u20E3", ""},
        {"after # and *", "#\uFE0F*\uFE0F", "#\\u{fe0f}*\\u{fe0f}", ""},
        {"after copyright and registered", "\u00A9\uFE0F\u00AE\uFE0F", "\u00A9\\u{fe0f}\u00AE\\u{fe0f}", ""},
        {"at the start", "\uFE0Fx", "\\u{fe0f}x", ""},
        {"after a plain letter", "a\uFE0F", "a\\u{fe0f}", ""},
        {"two in a row", "\u2764\uFE0F\uFE0F", "❤️\\u{fe0f}", ""},
        {"text presentation selector", "\u2764\uFE0E", "\u2764\\u{fe0e}", ""},
        {"first selector", "\u845B\uFE00", "\u845B\\u{fe00}", ""},
        {"ideographic variation selector", "\u845B" + utf8(0xE0100), "\u845B\\u{e0100}", ""},
        // The joiner judges its neighbours as they are in the input: after any
        // U+FE0F it stays, even when that selector itself is shown escaped.
        {"joiner after a stray selector", "#\uFE0F\u200D👩", "#\\u{fe0f}\u200D👩", ""},
    });
}

// Each byte of an ill-formed sequence gets its own \xNN, and reading resumes with the next valid
// character: E2 82 followed by A gives two escapes and a plain A. That literal is split in two
// because a hex escape takes in every hex digit after it, so \x82A would be read as one number. A
// bad byte never serves as a neighbour, so a joiner or selector beside it is escaped.
TEST(SafeText, BytesThatAreNotUTF8AreShownOneByOne) {
    expectAll({
        {"lone byte", "\xff", "\\xff", ""},
        {"stray continuation", "a\x80z", "a\\x80z", ""},
        {"truncated at the end", "ok\xe2\x82", "ok\\xe2\\x82", ""},
        {"truncated before ASCII",
         "\xe2\x82"
         "A",
         "\\xe2\\x82A", ""},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", ""},
        {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf", ""},
        {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", ""},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", ""},
        {"invalid lead byte", "\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80", ""},
        {"latin-1 text", "caf\xe9 cr\xe8me", "caf\\xe9 cr\\xe8me", ""},
        {"valid text around it", "é\xffé", "é\\xffé", ""},
        {"joiner after a bad byte", "\xff\u200D👩", "\\xff\\u{200d}👩", ""},
        {"joiner before a bad byte", "👩\u200D\xff", "👩\\u{200d}\\xff", ""},
        {"selector after a bad byte", "\xff\uFE0F", "\\xff\\u{fe0f}", ""},
        {"non-joiner between Arabic and a bad byte", "\u0628\u200C\xd8", "\u0628\\u{200c}\\xd8", ""},
    });
}

// Every scalar on its own, through every UTF-8 length: either it comes back
// unchanged or as exactly its escape, and nothing that reorders text or is
// invisible gets through.
TEST(SafeText, EveryScalarAloneIsUnchangedOrEscaped) {
    // Default-ignorable marks that the rules keep as combining marks of their
    // scripts (grapheme joiner, Khmer inherent vowels, Mongolian selectors).
    const auto keptIgnorableMark = [](UChar32 c) {
        return c == 0x034F || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180D) || c == 0x180F;
    };
    int escaped = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not scalar values and have no UTF-8 form, so utf8() would report an error
        // for them.
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        const std::string input = utf8(static_cast<char32_t>(c));
        // Single-line mode, so tab and line feed are expected as escapes too. With no neighbours,
        // every joiner and selector must be escaped as well.
        const std::string shown = SafeText::escape(input, false);
        if (shown == input) {
            // ASSERT ends the test at the first bad scalar; EXPECT could print a message for each
            // of more than a million.
            ASSERT_FALSE(u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL)) << std::hex << c;
            ASSERT_TRUE(!u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || keptIgnorableMark(c))
                << std::hex << c;
            // In ICU this covers format characters and the line and paragraph separators as well
            // as the control characters.
            ASSERT_FALSE(u_iscntrl(c)) << std::hex << c;
            ASSERT_NE(u_charType(c), U_UNASSIGNED) << std::hex << c;
            continue;
        }
        ++escaped;
        char expected[16];
        if (c == '\t' || c == '\n' || c == '\r') {
            std::snprintf(expected, sizeof expected, "\\%c", c == '\t' ? 't' : c == '\n' ? 'n' : 'r');
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            // The same ranges as in the tables: C0, DEL and C1 take the two-digit form, everything
            // above U+009F the braces.
            std::snprintf(expected, sizeof expected, "\\x%02x", static_cast<unsigned>(c));
        } else {
            std::snprintf(expected, sizeof expected, "\\u{%x}", static_cast<unsigned>(c));
        }
        ASSERT_EQ(shown, expected);
        // Only hidden categories, variation selectors and Hangul fillers are
        // escaped: letters, marks, digits, punctuation, symbols and spaces of
        // every script pass.
        const auto category = u_charType(c);
        const bool hidden = category == U_CONTROL_CHAR || category == U_FORMAT_CHAR ||
                            category == U_UNASSIGNED || category == U_PRIVATE_USE_CHAR ||
                            category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
        // Variation selectors are combining marks by category and the fillers are letters, so the
        // category test above would call them ordinary.
        const bool selector = (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
        const bool filler = c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0;
        ASSERT_TRUE(hidden || selector || filler) << "escaped an ordinary scalar " << std::hex << c;
    }
    // Most of the code space is unassigned or private use; a change that let
    // them through would shrink this sharply.
    EXPECT_GT(escaped, 800000);
}

TEST(SafeText, EscapingTwiceChangesNothing) {
    // Mixes escaped characters with joiners that stay. Escapes are plain ASCII, which passes
    // unchanged, and the kept joiners still have the same neighbours in the second pass.
    const std::string text =
        "\x1b[2J\tpay\u00ADpal\u202E 👨\u200D👩 \u0645\u06CC\u200C\u062E \xff\r\n\u3164end";
    for (bool multiline : {false, true}) {
        const std::string once = SafeText::escape(text, multiline);
        EXPECT_EQ(SafeText::escape(once, multiline), once);
    }
    // The exception: a joiner kept after an escaped selector is escaped by
    // the second pass, which sees "}" before it; then nothing changes.
    const std::string once = SafeText::escape("#\uFE0F\u200D👩", false);
    EXPECT_EQ(once, "#\\u{fe0f}\u200D👩");
    const std::string twice = SafeText::escape(once, false);
    EXPECT_EQ(twice, "#\\u{fe0f}\\u{200d}👩");
    EXPECT_EQ(SafeText::escape(twice, false), twice);
}

}  // namespace
}  // namespace marnow
