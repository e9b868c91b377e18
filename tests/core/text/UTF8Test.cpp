#include <gtest/gtest.h>

#include <string>

#include "core/text/UTF8.hpp"

namespace marnow {
namespace {

TEST(WellFormedUTF8, AcceptsScalarValuesAndRefusesEveryIllFormedSequence) {
    struct Case {
        std::string bytes;
        bool wellFormed;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9t\xC3\xA9", true},     // é
        {"\xEF\xBF\xBE", true},          // U+FFFE, a noncharacter but a scalar value
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF, the last one
        {"\xF0\x9F\x98\x80", true},      // an emoji
        {std::string("a\0b", 3), true},  // NUL is a character
        {"\xC0\xAF", false},             // overlong "/"
        {"\xE0\x80\xAF", false},         // overlong, three bytes
        {"\xF0\x80\x80\xAF", false},     // overlong, four bytes
        {"\xED\xA0\x80", false},         // a surrogate (U+D800)
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"\xC3", false},                 // cut short
        {"\xE2\x82", false},             // cut short
        {"\x80", false},                 // a lone continuation byte
        {"\xFF", false},                 // never in UTF-8
        {"ok\xC3(", false},              // a lead without its continuation
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isWellFormedUTF8(c.bytes), c.wellFormed) << testing::PrintToString(c.bytes);
    }
}

}  // namespace
}  // namespace marnow
