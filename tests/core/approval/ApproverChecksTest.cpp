/*
 * Tests what stands before a token is issued: reading a panel's outcome, deciding whether it earns
 * a token, and limiting how often checks may run. Outcome tests edit a copy of one valid JSON
 * object and send it through the parser. Counter tests pass explicit times to a sliding one-hour
 * window and compare the complete stored state, so a leftover stamp or label is noticed as well as
 * a wrong answer. The counters also have a text form, which must round-trip and which throws on a
 * malformed shape.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/approval/CheckCounters.hpp"
#include "core/approval/PanelOutcome.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

// The repeated family and the unknown "extra" member are deliberate: the first must survive
// parsing and the second must be ignored.
const JSONValue kOutcome = JSONValue::object({
    {"verdict", "PROCEED"},
    {"tier", "MEDIUM"},
    {"families", JSONValue::array({"glm", "claude", "glm"})},
    {"run", "run-7"},
    {"reasons", JSONValue::array({"fine"})},
    {"extra", 1},
});

// Edits a copy, so the shared outcome stays intact between cases, and parses canonical text, so a
// refusal stems from the edit and not from the layout.
std::optional<PanelOutcome> parseEdited(const std::function<void(JSONValue::Object&)>& edit) {
    JSONValue value = kOutcome;
    edit(value.asObject());
    return PanelOutcome::parse(json::canonical(value));
}

TEST(PanelOutcome, ParsesAnOutcomeKeepingFamiliesAsWritten) {
    const auto outcome = PanelOutcome::parse(json::canonical(kOutcome));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(
        *outcome,
        (PanelOutcome{ApproverVerdict::proceed, "MEDIUM", {"glm", "claude", "glm"}, "run-7", {"fine"}}));

    JSONValue::Array reasons;
    // Each reason is over 600 bytes, about 15 KB in total and far below the size that gets
    // refused. Only the count is cut, to the first 20; reason 19 comes back with all its 609
    // characters.
    for (int i = 0; i < 25; ++i) {
        reasons.emplace_back("reason " + std::to_string(i) + std::string(600, '.'));
    }
    const auto trimmed = parseEdited([&](auto& o) { o["reasons"] = reasons; });
    ASSERT_TRUE(trimmed);
    ASSERT_EQ(trimmed->reasons.size(), 20u);
    EXPECT_EQ(trimmed->reasons[19], reasons[19].asString());  // not shortened
}

// The valid outcome has three families, so appending one gives four, well within the 16 allowed,
// and only the appended entry can cause a refusal. Sixteen equal names parse, so duplicates are no
// error. Unlike surplus reasons, surplus families are refused, not trimmed.
TEST(PanelOutcome, RefusesOutcomesBreakingARule) {
    const struct {
        const char* what;
        std::function<void(JSONValue::Object&)> edit;
        bool parses;
    } cases[] = {
        {"17 families", [](auto& o) { o["families"] = JSONValue::Array(17, JSONValue("f")); }, false},
        {"16 families", [](auto& o) { o["families"] = JSONValue::Array(16, JSONValue("f")); }, true},
        {"empty family", [](auto& o) { o["families"].asArray().emplace_back(""); }, false},
        {"family of 65 bytes", [](auto& o) { o["families"].asArray().emplace_back(std::string(65, 'f')); },
         false},
        {"family of 64 bytes", [](auto& o) { o["families"].asArray().emplace_back(std::string(64, 'f')); },
         true},
        {"family a number", [](auto& o) { o["families"].asArray().emplace_back(1); }, false},
        {"empty run", [](auto& o) { o["run"] = ""; }, false},
        {"run of 129 bytes", [](auto& o) { o["run"] = std::string(129, 'r'); }, false},
        {"run of 128 bytes", [](auto& o) { o["run"] = std::string(128, 'r'); }, true},
        {"tier in lower case", [](auto& o) { o["tier"] = "low"; }, false},
        {"tier HIGH", [](auto& o) { o["tier"] = "HIGH"; }, true},
        {"verdict in lower case", [](auto& o) { o["verdict"] = "proceed"; }, false},
        {"no reasons", [](auto& o) { o.erase("reasons"); }, false},
        {"reasons hold a number", [](auto& o) { o["reasons"].asArray().emplace_back(2); }, false},
        {"no families", [](auto& o) { o.erase("families"); }, false},
        {"too large", [](auto& o) { o["extra"] = std::string(65536, ' '); }, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseEdited(c.edit).has_value(), c.parses) << c.what;
    }
    EXPECT_FALSE(PanelOutcome::parse("[]"));
}

// Both required names must be present with exact spelling, but their position and further families
// do not matter. Two entries of the same family do not replace the missing one, and a verdict
// other than proceed earns nothing even with both.
TEST(PanelOutcome, EarnsATokenOnlyForProceedWithBothRequiredFamilies) {
    const struct {
        ApproverVerdict verdict;
        std::vector<std::string> families;
        bool earns;
    } cases[] = {
        {ApproverVerdict::proceed, {"glm", "claude"}, true},
        {ApproverVerdict::proceed, {"other", "claude", "x", "glm"}, true},
        {ApproverVerdict::proceed, {"claude"}, false},
        {ApproverVerdict::proceed, {"glm", "glm"}, false},
        {ApproverVerdict::proceed, {"Claude", "glm"}, false},
        {ApproverVerdict::hold, {"glm", "claude"}, false},
        {ApproverVerdict::owner, {"glm", "claude"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((PanelOutcome{c.verdict, "HIGH", c.families, "r", {}}.earnsToken()), c.earns);
    }
}

TEST(CheckCounters, LimitsPerLabelThenGloballyWithinASlidingHour) {
    CheckCounters counters;
    const std::int64_t t = 1700000000;
    // The arguments are label, time, limit per label and limit over all labels. With limits 2 and
    // 3, "a" uses up its own two, then "b" takes the third global place, so "c" is refused
    // although it has no checks yet.
    EXPECT_EQ(counters.admit("a", t, 2, 3), std::nullopt);
    EXPECT_EQ(counters.admit("a", t + 1, 2, 3), std::nullopt);
    EXPECT_EQ(counters.admit("a", t + 2, 2, 3), "rate limit: 2 checks per hour per job");
    EXPECT_EQ(counters.admit("b", t + 3, 2, 3), std::nullopt);
    EXPECT_EQ(counters.admit("c", t + 4, 2, 3), "global rate limit: 3 checks per hour across all jobs");
    // Only the three admitted checks left a stamp. Neither refusal is recorded, and "c" did not
    // gain an entry.
    EXPECT_EQ(counters, (CheckCounters{{{"a", {t, t + 1}}, {"b", {t + 3}}}, {t, t + 1, t + 3}}));

    // A stamp exactly 3600 s old is dropped; one 3599 s old still counts.
    EXPECT_EQ(counters.admit("a", t + 3600, 2, 3), std::nullopt);
    // Dropping t frees one place for "a" and one globally, so the new stamp fits under both
    // limits: two for the label and three in total.
    EXPECT_EQ(counters.perLabel["a"], (std::vector<std::int64_t>{t + 1, t + 3600}));
    EXPECT_EQ(counters.global, (std::vector<std::int64_t>{t + 1, t + 3, t + 3600}));
}

TEST(CheckCounters, PruningReachesEveryLabelAndStaysAfterARefusal) {
    const std::int64_t t = 1700000000;
    // At t + 3600 the only stamp of "old" has just run out, while the two of "busy" are 600 s and
    // 500 s old and still fill its limit of 2.
    CheckCounters counters{{{"old", {t}}, {"busy", {t + 3000, t + 3100}}}, {t, t + 3000, t + 3100}};
    EXPECT_EQ(counters.admit("busy", t + 3600, 2, 10), "rate limit: 2 checks per hour per job");
    // A call for "busy" also removed "old", entry and all, and its global stamp. That cleanup is
    // kept although the call itself was refused.
    EXPECT_EQ(counters, (CheckCounters{{{"busy", {t + 3000, t + 3100}}}, {t + 3000, t + 3100}}));

    CheckCounters none;
    // A limit of zero refuses even the first check, and the refusal must not leave an empty entry
    // for "a" behind.
    EXPECT_EQ(none.admit("a", t, 0, 10), "rate limit: 0 checks per hour per job");
    EXPECT_EQ(none.admit("a", t, 10, 0), "global rate limit: 0 checks per hour across all jobs");
    EXPECT_EQ(none, CheckCounters{});
}

TEST(CheckCounters, EncodedFormRoundTripsAndDecodeRefusesOtherShapes) {
    // Covers a negative stamp, unsorted stamps, a label without stamps and the largest 64-bit
    // value, which would lose precision if it went through a double.
    const CheckCounters counters{{{"com.example/a", {5, -3}}, {"b", {}}}, {5, 9223372036854775807}};
    const std::string text = counters.encoded();
    EXPECT_EQ(text, R"({"global":[5,9223372036854775807],"perLabel":{"b":[],"com.example/a":[5,-3]}})");
    EXPECT_EQ(CheckCounters::decode(text), counters);
    // Decoding accepts any key order and any spelling of a whole number, so 1e3 reads as 1000.
    EXPECT_EQ(CheckCounters::decode(R"({"perLabel":{},"global":[1e3]})").global,
              (std::vector<std::int64_t>{1000}));

    // The number 9223372036854775808 is one more than a signed 64-bit integer can hold and must be
    // refused, not wrapped or rounded.
    for (const char* bad : {
             R"({"global":[],"perLabel":{},"extra":1})",
             R"({"perLabel":{}})",
             R"({"global":[]})",
             R"({"global":[1.5],"perLabel":{}})",
             R"({"global":[9223372036854775808],"perLabel":{}})",
             R"({"global":["1"],"perLabel":{}})",
             R"({"global":[],"perLabel":[]})",
             R"({"global":[],"perLabel":{"a":1}})",
             R"({"global":{},"perLabel":{}})",
             "[]",
             "",
         }) {
        try {
            CheckCounters::decode(bad);
            // Reached only when decode returned normally. Without it, accepted bad text would let
            // the test pass unnoticed.
            ADD_FAILURE() << "decoded " << bad;
        } catch (const CheckCounterError& e) {
            EXPECT_EQ(e, CheckCounterError::corrupt()) << bad;
        }
    }
}

// With a limit of 1, the refused call at t + 3599 must not be recorded, or "a" would still be
// blocked at t + 3600. The check admitted there starts a new hour, which is why t + 3601 is
// refused.
TEST(CheckRateLimiter, AdmitsPerLabelWithinAnHour) {
    CheckRateLimiter limiter(1);
    const std::int64_t t = 1700000000;
    EXPECT_TRUE(limiter.admit("a", t));
    EXPECT_FALSE(limiter.admit("a", t + 3599));
    EXPECT_TRUE(limiter.admit("b", t + 3599));
    EXPECT_TRUE(limiter.admit("a", t + 3600));
    EXPECT_FALSE(limiter.admit("a", t + 3601));

    CheckRateLimiter closed(0);
    EXPECT_FALSE(closed.admit("a", t));
}

}  // namespace
}  // namespace marnow
