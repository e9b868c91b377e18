/*
 * Checks the text shown to a user before a job is approved, and the facts returned beside it: the
 * hash, the cut arguments, a refusal and whether the job stays off. The text is compared with what
 * the command line tool writes for the same stored job, so the two ways to approve cannot drift
 * apart. Further tables fix the wording of the introduction and the reasons for refusing. Apart
 * from the stored job in the comparison, the tests pass bytes straight to ApprovalText and need no
 * files.
 */
#include "MarnowUI/model/ApprovalText.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "cli/CtlMain.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/SupportFixture.hpp"

namespace marnow::ui {
namespace {

using test::SupportFixture;

// What `marnowctl approve <label>` writes before its question, declined.
std::string marnowctlReview(const std::string& supportDir, const std::string& label) {
    // Shared so that the writing callback and this function use the same string, however the
    // environment keeps the callback.
    auto err = std::make_shared<std::string>();
    // The clock is fixed, the question is answered with "n" and the presence check says no. The
    // command therefore has to end with a non-zero status, but by then the review has been
    // written.
    CtlEnvironment env(
        "/nonexistent", [] { return CtlClock::fixed(1'700'000'000); }, [](const std::string&) {},
        [err](const std::string& text) { *err += text; }, true,
        [] { return std::optional<std::string>("n"); }, [](double) {},
        [](const std::string&) { return PresenceAnswer(false); });
    EXPECT_NE(ctlMain({"--support-dir", supportDir, "approve", label}, env), 0);
    return *err;
}

TEST(ApprovalTextTest, TheSheetShowsWhatMarnowctlApprovePrints) {
    marnow::test::TempDir dir("ui-approval-text");
    const SupportFixture fixture(dir.path());
    // Everything the review marks: a dangerous variable, a control character
    // (escaped), text that is not ASCII, and an argument cut for display.
    const std::string label = "com.example.agent-job";
    fixture.writeJob(
        R"({"label":")" + label + R"(","argv":["/bin/sh","-c","echo \u001b[31mred; echo caf\u00e9",")" +
        std::string(1200, 'x') + R"("],"env":{"PYTHONPATH":"/tmp/evil"},"triggers":{"interval":600}})");
    // The bytes are read back from the store, so the hash and the review cover exactly what the
    // command line tool reads.
    const std::string bytes = SupportFixture::readFile(fixture.store().path(label));

    const ApprovalText::Review review = ApprovalText::review(label, bytes);
    const std::string printed = marnowctlReview(fixture.supportDir(), label);
    // The review must appear word for word within the output; the command may print more around
    // it.
    EXPECT_NE(printed.find(review.text), std::string::npos) << printed << "\n----\n" << review.text;
    EXPECT_NE(review.text.find("DANGEROUS"), std::string::npos);
    EXPECT_NE(review.text.find("\\x1b[31m"), std::string::npos) << review.text;
    // The escaped form must replace the raw character, not merely stand beside it, or the terminal
    // would still act on it.
    EXPECT_EQ(review.text.find('\x1b'), std::string::npos);
    EXPECT_EQ(review.sha256, LedgerHash::sha256Hex(bytes));
    EXPECT_FALSE(review.refusal);
    // Arguments count from zero: /bin/sh is 0, -c is 1, the echo command is 2, and the 1200
    // letters are argv[3].
    ASSERT_EQ(review.cut, (std::vector<std::string>{"argv[3] (200 chars)"}));
    EXPECT_EQ(
        ApprovalText::cutNote(review.cut),
        "Part of what you are approving was cut for display: argv[3] (200 chars). Approving approves all "
        "of it.");
}

// The sheet states facts: what runs until the approval and after it, and
// never who wrote the file.
TEST(ApprovalTextTest, WhatTheSheetSaysRunsBeforeAndAfter) {
    using S = ApprovalText::Subject;
    struct Case {
        S subject;
        bool replacesApproved;
        bool staysOff;
        std::string intro;
    };
    // The two flags are independent for a file on disk, which gives four texts: replacesApproved
    // picks the opening and staysOff the ending. For an edit, the cases vary staysOff alone.
    const std::vector<Case> cases = {
        {S::onDisk, false, false,
         "This new job file does not run until you approve it. This is exactly what it will run: approve it "
         "and it runs from now on."},
        {S::onDisk, true, false,
         "This job file changed and waits for your approval: the approved version keeps running until you "
         "approve this change. This is exactly what it will run: approve it and it runs from now on."},
        {S::onDisk, false, true,
         "This new job file does not run until you approve it. This is exactly what it will run once it is "
         "on: "
         "the file has the job off, so it stays off after approval until you turn it on."},
        {S::onDisk, true, true,
         "This job file changed and waits for your approval: the approved version keeps running until you "
         "approve this change. This is exactly what it will run once it is on: the file has the job off, so "
         "it "
         "stays off after approval until you turn it on."},
        {S::edit, false, false,
         "A job runs only as you approved it. This is exactly what it will run after your change: approve it "
         "and it is saved and runs from now on. Cancel keeps your edit unsaved."},
        {S::edit, false, true,
         "A job runs only as you approved it. This is exactly what it will run after your change: approve it "
         "and it is saved; the job is off and stays off until you turn it on. Cancel keeps your edit "
         "unsaved."},
    };
    for (const Case& c : cases) {
        const std::string intro = ApprovalText::intro(c.subject, c.replacesApproved, c.staysOff);
        EXPECT_EQ(intro, c.intro);
        for (const char* who : {"agent", "marnowctl add", "by hand", "outside"}) {
            EXPECT_EQ(intro.find(who), std::string::npos) << who << ": " << intro;
        }
    }
    // Whether the bytes have the job off.
    const auto review = [](const char* enabled) {
        // The argument is a raw piece of JSON with its own trailing comma, so an empty string
        // leaves the key out and the object stays valid.
        return ApprovalText::review("a", std::string(R"({"label":"a","argv":["/bin/true"],)") + enabled +
                                             R"("triggers":{"interval":60}})");
    };
    EXPECT_TRUE(review(R"("enabled":false,)").staysOff);
    EXPECT_FALSE(review(R"("enabled":true,)").staysOff);
    // A file that does not say has the job off.
    EXPECT_TRUE(review("").staysOff);
    // Bytes that do not parse say nothing about being off, so the flag stays false, unlike a valid
    // job without the key.
    EXPECT_FALSE(ApprovalText::review("a", "{not json").staysOff);
}

TEST(ApprovalTextTest, BytesTheSheetCannotApproveSayWhy) {
    struct Case {
        const char* name;
        std::string bytes;
        // No value means that the bytes can be approved.
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"a valid job", R"({"label":"a.b","argv":["/bin/echo","hi"],"triggers":{"manual":true}})",
         std::nullopt},
        {"bytes that are not a job", "{not json",
         "this job file is not valid, so it cannot be approved: not valid JSON for a job"},
        {"a program path the statement cannot show honestly",
         R"({"label":"a.b","argv":["/opt/x/../bin/y"],"triggers":{"manual":true}})",
         "its program path has a '.' or '..' component, so it cannot be shown honestly in an approval "
         "prompt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ApprovalText::Review review = ApprovalText::review("a.b", c.bytes);
        // A refusal does not need broken JSON: "/opt/x/../bin/y" sits in a well-formed job and is
        // refused because of its ".." component.
        EXPECT_EQ(review.refusal, c.refusal);
        // The label heads the text even for "{not json", so it comes from the caller and not from
        // the bytes.
        EXPECT_TRUE(review.text.starts_with("a.b\n")) << review.text;
        // The hash covers the bytes as given, whether or not they parse.
        EXPECT_EQ(review.sha256, LedgerHash::sha256Hex(c.bytes));
    }
}

}  // namespace
}  // namespace marnow::ui
