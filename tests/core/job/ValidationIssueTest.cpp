/*
 * Pins down the outward form of validation issues: the names and severities of the codes, the JSON
 * an issue is written as, and what reading that JSON refuses. Issues go out through toJSON or
 * listToJSON and must come back equal through fromJSON or listFromJSON, while bad input ends in a
 * JobDecodingError.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

#include "core/job/JobDecodingError.hpp"
#include "core/job/ValidationIssue.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

using C = ValidationIssue::Code;
using S = ValidationIssue::Severity;

// Meant for texts that are well-formed JSON; the refusals below concern the shape of an issue, not
// the syntax.
JSONValue json(std::string_view text) {
    return json::parse(text).value();
}

TEST(ValidationIssue, CodeTableIsFixed) {
    const auto& cases = RawValues<C>::cases;
    // Adding or removing a code changes this number, and the first and last names catch a code put
    // at either end.
    ASSERT_EQ(cases.size(), 36U);
    EXPECT_EQ(cases.front().second, "schemaVersionInvalid");
    EXPECT_EQ(cases.back().second, "rootNeedsOwnerApproval");
    std::set<std::string_view> warnings;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The table must list the codes in the order of their numeric values, starting at 0
        // without gaps, so that a code can serve as an index into it.
        EXPECT_EQ(static_cast<std::size_t>(cases[i].first), i) << cases[i].second;
        EXPECT_EQ(fromRawValue<C>(cases[i].second), cases[i].first);
        if (ValidationIssue::severityOf(cases[i].first) == S::warning) {
            warnings.insert(cases[i].second);
        }
    }
    EXPECT_EQ(warnings,
              (std::set<std::string_view>{"schemaVersionNewer", "logPathOnVolume", "calendarEntryEmpty",
                                          "calendarDateUnreachable", "intervalWithAtStart", "exitTimeoutZero",
                                          "sessionTypeNotAqua", "rootNeedsOwnerApproval"}));
    // Names are matched exactly, including case; an unknown one gives no value.
    EXPECT_FALSE(fromRawValue<C>("LabelInvalid"));
    EXPECT_FALSE(fromRawValue<S>("Error"));
    EXPECT_EQ(fromRawValue<S>("warning"), S::warning);
    // Usable as keys of hashed and ordered sets.
    const std::unordered_set<C> hashed{C::argvEmpty, C::argvEmpty};
    EXPECT_EQ(hashed.size(), 1U);
}

TEST(ValidationIssue, JSONFormRoundTripsAndSortsItsKeys) {
    const ValidationIssue issue(S::warning, C::calendarEntryEmpty, "triggers.calendar[0]",
                                "matches every minute");
    EXPECT_EQ(
        json::canonical(issue.toJSON()),
        R"({"code":"calendarEntryEmpty","message":"matches every minute","path":"triggers.calendar[0]",)"
        R"("severity":"warning"})");
    EXPECT_EQ(ValidationIssue::fromJSON(issue.toJSON()), issue);

    const std::vector<ValidationIssue> list{issue, ValidationIssue(S::error, C::argvEmpty, "argv", "m")};
    EXPECT_EQ(ValidationIssue::listFromJSON(ValidationIssue::listToJSON(list)), list);
    // errors() drops the warning and keeps the rest, here only the second issue.
    EXPECT_EQ(ValidationIssue::errors(list), std::vector<ValidationIssue>{list[1]});
    EXPECT_TRUE(ValidationIssue::containsError(list));
    EXPECT_EQ(list[1].summary(), "argv: m");

    // Members beyond the four are ignored.
    EXPECT_EQ(ValidationIssue::fromJSON(
                  json(R"({"code":"argvEmpty","message":"m","path":"argv","severity":"error","hint":1})")),
              list[1]);
}

TEST(ValidationIssue, ReadingRefusesIncompleteOrUnknownIssues) {
    // In turn: a missing member, an unknown severity, a code in the wrong case, a number for the
    // message, null for the path, and an array where an object is needed.
    const char* refused[] = {
        R"({"code":"argvEmpty","path":"argv","severity":"error"})",
        R"({"code":"argvEmpty","message":"m","path":"argv","severity":"fatal"})",
        R"({"code":"argvempty","message":"m","path":"argv","severity":"error"})",
        R"({"code":"argvEmpty","message":7,"path":"argv","severity":"error"})",
        R"({"code":"argvEmpty","message":"m","path":null,"severity":"error"})",
        R"(["argvEmpty"])",
    };
    for (const char* text : refused) {
        EXPECT_THROW(ValidationIssue::fromJSON(json(text)), JobDecodingError) << text;
    }
    try {
        ValidationIssue::listFromJSON(
            json(R"([{"code":"argvEmpty","message":"m","path":"argv","severity":"error"},{}])"));
        FAIL();
    } catch (const JobDecodingError& e) {
        // The message carries the index of the bad element, [1], as the first one is fine. The
        // empty object lacks all four members, yet only severity is named, so reading stops at the
        // first one it misses.
        EXPECT_STREQ(e.what(),
                     "cannot read the validation issues: [1]: the required member \"severity\" is missing");
    }
}

}  // namespace
}  // namespace marnow
