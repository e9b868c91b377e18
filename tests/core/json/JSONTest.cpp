/*
 * Tests the JSON parser and writer, first apart and then together. Parsing must keep integers and
 * doubles distinct, refuse malformed or too deeply nested text with a reason, and let the last of
 * two equal keys win. Writing must sort keys and follow the chosen style, and whatever the tested
 * styles write must parse back to an equal value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json/JSON.hpp"

namespace marnow {
namespace {

// A failed parse is recorded with its reason, and null is returned so that the calling test can go
// on to its next case.
JSONValue parsed(std::string_view text) {
    auto result = json::parse(text);
    EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error().message);
    return result.ok() ? std::move(result).value() : JSONValue();
}

TEST(JSONParse, NumbersKeepIntegerAndDoubleApart) {
    struct Case {
        const char* text;
        JSONValue expected;
    };
    // Whole numbers stay integers as long as they fit 64 signed bits: 9223372036854775807 does,
    // and one more becomes a double. A decimal point or an exponent also makes a double, even for
    // 2.0 and 1e2.
    const Case cases[] = {
        {"0", JSONValue(0)},
        {"-12", JSONValue(-12)},
        {"9223372036854775807", JSONValue(std::numeric_limits<std::int64_t>::max())},
        {"-9223372036854775808", JSONValue(std::numeric_limits<std::int64_t>::min())},
        {"9223372036854775808", JSONValue(9223372036854775808.0)},
        {"18446744073709551616", JSONValue(18446744073709551616.0)},
        {"-9223372036854775809", JSONValue(-9223372036854775809.0)},
        {"1.5", JSONValue(1.5)},
        {"2.0", JSONValue(2.0)},
        {"1e2", JSONValue(100.0)},
        {"true", JSONValue(true)},
        {"null", JSONValue()},
        {"\"a/b\"", JSONValue("a/b")},
    };
    for (const auto& c : cases) {
        const JSONValue v = parsed(c.text);
        EXPECT_EQ(v, c.expected) << c.text;
        EXPECT_EQ(v.kind(), c.expected.kind()) << c.text;
    }
    EXPECT_NE(JSONValue(1), JSONValue(1.0));
    EXPECT_EQ(JSONValue(), JSONValue::null());
}

TEST(JSONParse, RefusesMalformedInputWithAReason) {
    // The escaped bytes are three kinds of bad UTF-8: a lone continuation byte, an overlong slash
    // and an encoded surrogate. The numbers with exponent 400 are beyond the range of a double and
    // must fail rather than turn into infinity.
    const char* bad[] = {
        "",
        "{",
        "[1,]",
        "{\"a\" 1}",
        "nul",
        "\"\x80\"",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "1e400",
        "-1e400",
        "NaN",
        "[1] x",
        "{\"a\":1,}",
        "'single'",
        "\"tab\tin string\"",
    };
    for (const char* text : bad) {
        const auto result = json::parse(text);
        // Stops the test here on an unexpected success, because the next line reads the error,
        // which only a failed result has.
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_FALSE(result.error().message.empty()) << text;
    }
}

TEST(JSONParse, BoundsNestingDepth) {
    // So many open brackets could exhaust the stack of a recursive parser; the limit has to end
    // the parse with an error first. The 500 levels below stay under 512 and must pass.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const auto result = json::parse(deep);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message.find("nesting deeper than 512"), std::string::npos);

    const std::string fine = std::string(500, '[') + std::string(500, ']');
    EXPECT_TRUE(json::parse(fine).ok());
}

TEST(JSONParse, FragmentsCanBeRefused) {
    json::ParseOptions options;
    options.allowFragments = false;
    EXPECT_FALSE(json::parse("\"x\"", options).ok());
    EXPECT_FALSE(json::parse("3", options).ok());
    EXPECT_TRUE(json::parse("[3]", options).ok());
    EXPECT_TRUE(json::parse("{}", options).ok());
}

TEST(JSONParse, LastDuplicateMemberWins) {
    EXPECT_EQ(parsed(R"({"a":1,"a":2})"), JSONValue::object({{"a", 2}}));
}

TEST(JSONWrite, ThreeStylesOfOneValue) {
    // The keys are given out of order on purpose, since the output must be sorted. 20.0 must keep
    // its ".0", or it would read back as an integer.
    const JSONValue v = JSONValue::object({
        {"path", "/usr/bin/env"},
        {"b", JSONValue::array({1, 2.5, true, nullptr})},
        {"a", JSONValue::object()},
        {"e", JSONValue::array()},
        {"d", 20.0},
    });
    EXPECT_EQ(json::canonical(v), R"({"a":{},"b":[1,2.5,true,null],"d":20.0,"e":[],"path":"/usr/bin/env"})");
    // This style differs from the canonical one only in writing each slash as "\/", which a parser
    // reads as the same character.
    EXPECT_EQ(json::write(v, json::kStateLineStyle),
              R"({"a":{},"b":[1,2.5,true,null],"d":20.0,"e":[],"path":"\/usr\/bin\/env"})");
    EXPECT_EQ(json::write(v, json::kFileStyle),
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    2.5,\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"d\": 20.0,\n"
              "  \"e\": [],\n"
              "  \"path\": \"/usr/bin/env\"\n"
              "}\n");
    EXPECT_EQ(json::write(v, json::kStateFileStyle).back(), '\n');
    EXPECT_NE(json::write(v, json::kStateFileStyle).find("\"\\/usr\\/bin\\/env\""), std::string::npos);
}

TEST(JSONWrite, EscapesStringsAndRepairsInvalidUTF8) {
    EXPECT_EQ(json::canonical(JSONValue(std::string("q\"b\\n\n\t\x01\x7f\xC3\xA9"))),
              "\"q\\\"b\\\\n\\n\\t\\u0001\x7f\xC3\xA9\"");
    // A byte that is not valid UTF-8 is replaced by U+FFFD, the three bytes EF BF BD, so the
    // output remains valid.
    EXPECT_EQ(json::canonical(JSONValue(std::string("a\xFFz"))), "\"a\xEF\xBF\xBDz\"");
    EXPECT_EQ(json::canonical(JSONValue(std::string("\xF0\x9F\x98\x80"))), "\"\xF0\x9F\x98\x80\"");
}

TEST(JSONWrite, RefusesNonFiniteDoubles) {
    EXPECT_THROW(json::canonical(JSONValue(std::nan(""))), json::JSONWriteError);
    // The infinity sits inside an array, so the refusal has to work at depth too.
    EXPECT_THROW(json::canonical(JSONValue::array({JSONValue(std::numeric_limits<double>::infinity())})),
                 json::JSONWriteError);
}

TEST(JSONRoundTrip, WrittenTextReadsBackEqual) {
    const JSONValue v = JSONValue::object({
        {"big", JSONValue(1e16)},
        {"small", JSONValue(1e-7)},
        {"neg", JSONValue(-0.5)},
        {"int", JSONValue(std::numeric_limits<std::int64_t>::min())},
        {"text", "line\nfeed \xE2\x80\xAE"},
        {"nested", JSONValue::object({{"x", JSONValue::array({JSONValue::object({{"y", nullptr}})})}})},
    });
    for (const auto& style : {json::kFileStyle, json::kCanonicalStyle, json::kStateFileStyle}) {
        EXPECT_EQ(parsed(json::write(v, style)), v);
    }
}

}  // namespace
}  // namespace marnow
