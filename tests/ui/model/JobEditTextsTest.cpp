#include "MarnowUI/model/JobEditTexts.hpp"

#include <gtest/gtest.h>

namespace marnow::ui {
namespace {

TEST(JobEditTextsTest, EveryStoreFailureHasItsText) {
    const std::vector<std::pair<JobStoreError, JobEditFailure>> cases = {
        {JobStoreError::notFound("com.example.a"), {"no job file for com.example.a", false}},
        {JobStoreError::exists("com.example.a"), {"com.example.a already exists", false}},
        {JobStoreError::invalid({"argv is empty", "label is too long"}),
         {"invalid job: argv is empty; label is too long", false}},
        {JobStoreError::io("cannot read /x: Permission denied"),
         {"cannot read /x: Permission denied", false}},
        {JobStoreError::conflict("/x changed while you edited it; nothing was written"),
         {"/x changed while you edited it; nothing was written; try again", true}},
        {JobStoreError::unapproved("/x is not approved"), {"/x is not approved", false}},
        // Escaped to one line.
        {JobStoreError::io("line one\nline two\x1b"), {"line one\\nline two\\x1b", false}},
    };
    for (const auto& [error, expected] : cases) {
        EXPECT_EQ(jobEditFailure(error), expected) << error.what();
    }
}

TEST(JobEditTextsTest, LongTextsAreCutAt400Characters) {
    std::vector<std::string> issues(60, "issue text");
    const std::string text = jobStoreErrorDisplayText(JobStoreError::invalid(issues));
    EXPECT_EQ(text.substr(0, 37), "invalid job: issue text; issue text; ");
    EXPECT_EQ(text.size(), 399u + std::string("\u2026").size());
    EXPECT_TRUE(text.ends_with("\u2026"));
}

}  // namespace
}  // namespace marnow::ui
