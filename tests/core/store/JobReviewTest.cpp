#include "core/store/JobReview.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/job/JobDefinition.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "core/store/ReviewSchedule.hpp"

namespace marnow {
namespace {

TEST(JobReview, SummarisesWhatTheBytesWouldRun) {
    const std::string bytes = R"({"label":"com.example.a","argv":["/usr/bin/rsync","-a","/src"],
        "workingDirectory":"/srv/work","stdout":"/tmp/a.out","stderr":"/tmp/a.err",
        "env":{"B_VAR":"plain","API_TOKEN":"hunter2","DB_PASSWORD":{"keychain":"db"}},
        "triggers":{"interval":5400,"calendar":[{"minute":30,"hour":9}]},
        "policy":{"runAs":"user"}})";
    HashLedger ledger;
    ledger.record("com.example.a", bytes);

    const OnDisk row = summarizeJobFile("com.example.a", bytes, &ledger);
    EXPECT_EQ(row.label, "com.example.a");
    EXPECT_EQ(row.sha256, LedgerHash::sha256Hex(bytes));
    EXPECT_EQ(row.size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(row.program, "/usr/bin/rsync");
    EXPECT_EQ(row.argv, (std::vector<std::string>{"/usr/bin/rsync", "-a", "/src"}));
    EXPECT_EQ(row.workingDirectory, "/srv/work");
    EXPECT_EQ(row.envKeys, (std::vector<std::string>{"API_TOKEN", "B_VAR", "DB_PASSWORD"}));
    EXPECT_EQ(row.env, (std::vector<EnvItem>{{"API_TOKEN", "hunter2", std::nullopt},
                                             {"B_VAR", "plain", std::nullopt},
                                             {"DB_PASSWORD", std::nullopt, "db"}}));
    // The secret held as literal text is named, and still shown with its value.
    EXPECT_EQ(row.secretLiteralNames, (std::vector<std::string>{"API_TOKEN"}));
    EXPECT_EQ(row.stdoutPath, "/tmp/a.out");
    EXPECT_EQ(row.stderrPath, "/tmp/a.err");
    EXPECT_EQ(row.runAs, "user");
    EXPECT_EQ(row.schedule, "every 1h30m, daily 09:30");
    EXPECT_EQ(
        row.problems,
        (std::vector<std::string>{
            "env.API_TOKEN: secret-named variable holds an inline value; use {\"keychain\": account}"}));
    EXPECT_FALSE(row.valid);
    EXPECT_TRUE(row.approved);

    // No ledger, or one that holds other bytes for the label: not approved.
    EXPECT_FALSE(summarizeJobFile("com.example.a", bytes, nullptr).approved);
    HashLedger other;
    other.record("com.example.a", bytes + " ");
    EXPECT_FALSE(summarizeJobFile("com.example.a", bytes, &other).approved);
    // Approval is for the label asked for, not the one inside the file.
    EXPECT_FALSE(summarizeJobFile("com.example.b", bytes, &ledger).approved);
}

TEST(JobReview, ForeignLabelComesFirstAndWarningsAreNoProblems) {
    // interval together with atStart is a warning only.
    const std::string bytes =
        R"({"label":"com.example.inner","argv":["relative"],"triggers":{"atStart":true,"interval":60},
            "policy":{"runAs":"root"}})";
    const OnDisk row = summarizeJobFile("com.example.outer", bytes, nullptr);
    EXPECT_EQ(row.label, "com.example.outer");
    ASSERT_FALSE(row.problems.empty());
    EXPECT_EQ(row.problems.front(), "label 'com.example.inner' does not match the file name");
    for (const auto& problem : row.problems) {
        EXPECT_EQ(problem.find("triggers:"), std::string::npos) << problem;
    }
    EXPECT_EQ(row.runAs, "root");
    EXPECT_FALSE(row.valid);
}

TEST(JobReview, BytesThatDoNotDecodeAreStillSummarisedAndMayBeApproved) {
    const std::string bytes = "{ not json";
    HashLedger ledger;
    ledger.record("com.example.a", bytes);
    OnDisk expected;
    expected.label = "com.example.a";
    expected.sha256 = LedgerHash::sha256Hex(bytes);
    expected.size = static_cast<std::int64_t>(bytes.size());
    expected.program = "-";
    expected.runAs = "-";
    expected.schedule = "-";
    expected.valid = false;
    expected.problems = {"not valid JSON for a job"};
    expected.approved = true;
    EXPECT_EQ(summarizeJobFile("com.example.a", bytes, &ledger), expected);
}

TEST(JobReview, ValidFileHasNoProblems) {
    const std::string bytes = R"({"label":"com.example.ok","argv":[],"triggers":{"manual":true}})";
    const OnDisk argvEmpty = summarizeJobFile("com.example.ok", bytes, nullptr);
    EXPECT_EQ(argvEmpty.program, "-");
    const std::string good = R"({"label":"com.example.ok","argv":["/bin/true"],"triggers":{"manual":true}})";
    const OnDisk row = summarizeJobFile("com.example.ok", good, nullptr);
    EXPECT_TRUE(row.valid);
    EXPECT_TRUE(row.problems.empty());
    EXPECT_EQ(row.schedule, "manual");
}

TEST(JobReview, ReasonOfEachError) {
    struct Case {
        JobStoreError error;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {JobStoreError::notFound("com.example.a"), "com.example.a disappeared while being read"},
        {JobStoreError::exists("com.example.a"), "com.example.a exists"},
        {JobStoreError::invalid({"file /s/jobs/a.json", "not a regular file of reasonable size"}),
         "not a regular file of reasonable size"},
        {JobStoreError::invalid({"file /x", "argv: one", "label: two"}), "argv: one; label: two"},
        {JobStoreError::io("cannot read /x"), "cannot read /x"},
        {JobStoreError::conflict("changed"), "changed"},
        {JobStoreError::unapproved("not approved"), "not approved"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reviewReason(c.error), c.reason);
        EXPECT_EQ(reviewReason(static_cast<const std::exception&>(c.error)), c.reason);
    }
    EXPECT_EQ(reviewReason(std::runtime_error("something else")), "something else");
}

TEST(ReviewSchedule, OneLineTexts) {
    auto triggers = [](const std::string& json) {
        return JobDefinition::decode(R"({"label":"a","argv":["/bin/true"],"triggers":)" + json + "}")
            .triggers;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", "manual"},
        {R"({"atStart":true})", "at start only"},
        {R"({"atStart":true,"calendar":[{"minute":0,"hour":7,"weekday":7}]})", "sun 07:00"},
        {R"({"keepAlive":"always"})", "continuously"},
        {R"({"keepAlive":"crashed","interval":60})", "keep alive (crashed), every 1m"},
        {R"({"keepAlive":{"mode":"never","pathState":{"/tmp/x":true}}})",
         "while its keep-alive conditions hold"},
        {R"({"interval":0})", "every 0s"},
        {R"({"interval":86461})", "every 1d1m1s"},
        {R"({"calendar":[{"minute":5}]})", "hourly at :05"},
        {R"({"calendar":[{"minute":0,"hour":7,"day":15}]})", "monthly on day 15 at 07:00"},
        {R"({"calendar":[{"minute":0,"hour":7,"month":1}]})", "1 calendar entry"},
        {R"({"calendar":[{"minute":1},{"minute":2},{"minute":3}]})", "3 calendar entries"},
    };
    for (const auto& [json, text] : cases) {
        EXPECT_EQ(reviewScheduleText(triggers(json)), text) << json;
    }
}

}  // namespace
}  // namespace marnow
