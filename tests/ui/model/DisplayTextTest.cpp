#include "MarnowUI/model/DisplayText.hpp"

#include <gtest/gtest.h>

namespace marnow::ui {
namespace {

struct PlainCase {
    std::string text;
    std::size_t maxLength;
    std::string expected;
};

TEST(DisplayTextTest, EscapesThenCutsAtUserPerceivedCharacters) {
    // U+1F468 ZWJ U+1F469 ZWJ U+1F467: one character, kept whole.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::vector<PlainCase> cases = {
        {"", 5, ""},
        {"", 1, ""},
        {"abc", 2, "a\u2026"},
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abc\u2026"},
        {"ab", 1, "\u2026"},
        {"a", 1, "a"},
        // A line feed is escaped to two characters and counted as two.
        {"a\nb", 4, "a\\nb"},
        {"a\nb", 3, "a\\\u2026"},
        {"\t", 5, "\\t"},
        {"\r", 5, "\\r"},
        {"\x1b", 10, "\\x1b"},
        // The cut may fall inside an escape.
        {"ab\x1b", 4, "ab\\\u2026"},
        {"\u200b", 20, "\\u{200b}"},
        {"\u200b", 3, "\\u\u2026"},
        {family, 1, family},
        {"x" + family + "y", 3, "x" + family + "y"},
        {family + "ab", 2, family + "\u2026"},
        {"a" + family, 1, "\u2026"},
        // A letter with its combining mark is one character.
        {"e\u0301e\u0301e\u0301", 2, "e\u0301\u2026"},
        {"e\u0301e\u0301", 2, "e\u0301e\u0301"},
        // A flag (two regional indicators) is one character.
        {"\U0001F1E9\U0001F1EA!", 2, "\U0001F1E9\U0001F1EA!"},
        // Ordinary spaces pass unchanged.
        {"a b", 3, "a b"},
        // 0 is treated as 1.
        {"ab", 0, "\u2026"},
    };
    for (const PlainCase& c : cases) {
        EXPECT_EQ(DisplayText::plain(c.text, c.maxLength), c.expected) << c.text << " / " << c.maxLength;
    }
}

TEST(DisplayTextTest, FullNeverCuts) {
    std::string text(5000, 'x');
    text += "\n";
    EXPECT_EQ(DisplayText::full(text), std::string(5000, 'x') + "\\n");
    EXPECT_EQ(DisplayText::full(""), "");
}

}  // namespace
}  // namespace marnow::ui
