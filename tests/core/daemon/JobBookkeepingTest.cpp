// The skipped-start bookkeeping: the total of skips, and the repeats of the
// last skip's own reason that "(xN)" shows.
#include "core/daemon/JobBookkeeping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marnow {
namespace {

TEST(JobBookkeepingTest, TheLastSkipCountsOnlyTheRepeatsOfItsOwnReason) {
    const std::string notApproved = "not approved in the helper: approve it in Settings \u2192 Root jobs";
    const std::string noAnswer = "the helper does not answer at /run/h.sock (Connection refused)";
    const std::string sentinel = "quit sentinel present";
    struct Step {
        const char* what;
        std::string reason;  // empty: a start went through (lastSkip cleared)
        std::int64_t lastSkipCount;
        std::int64_t skipCount;
    };
    const std::vector<Step> steps = {
        {"first skip", notApproved, 1, 1},
        {"same reason", notApproved, 2, 2},
        {"another reason starts again", noAnswer, 1, 3},
        {"its own repeats", noAnswer, 2, 4},
        {"", noAnswer, 3, 5},
        {"", noAnswer, 4, 6},
        {"back to the first reason", notApproved, 1, 7},
        {"a start went through", "", 1, 7},
        {"the same reason after a start", notApproved, 1, 8},
        {"a third reason", sentinel, 1, 9},
    };
    JobBookkeeping book;
    for (const Step& step : steps) {
        if (step.reason.empty()) {
            book.lastSkip.reset();
        } else {
            (void)book.skipped(step.reason, false, Date(100), 60);
            EXPECT_EQ(book.lastSkip, step.reason) << step.what;
        }
        EXPECT_EQ(book.lastSkipCount, step.lastSkipCount) << step.what;
        EXPECT_EQ(book.skipCount, step.skipCount) << step.what << ": the total only grows";
    }
}

TEST(JobBookkeepingTest, ASkippedStartsRecordCountsTheSameWay) {
    JobBookkeeping book;
    ASSERT_TRUE(book.skippedStart("com.a", RunTrigger::schedule, 0, "a", true, Date(100), 60));
    EXPECT_FALSE(book.skippedStart("com.a", RunTrigger::schedule, 0, "a", true, Date(101), 60));
    const auto other = book.skippedStart("com.a", RunTrigger::schedule, 0, "b", true, Date(102), 60);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->skipReason, "b");
    EXPECT_EQ(book.lastSkipCount, 1);
    EXPECT_EQ(book.skipCount, 3);
}

}  // namespace
}  // namespace marnow
