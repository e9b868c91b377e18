#include <gtest/gtest.h>

#include <string>

#include "core/helper/RootAllowlist.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

RootJobSpec specOf(const std::string& label, const std::string& program = "/usr/bin/true") {
    RootJobSpec spec;
    spec.label = label;
    spec.argv = {program};
    return spec;
}

std::string fileWith(const std::string& jobs, const std::string& schema = "1") {
    return R"({"schema":)" + schema + R"(,"jobs":)" + jobs + "}";
}

std::string jobsArray(std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        out += (i == 0 ? "" : ",") + specOf("com.x.job" + std::to_string(i)).canonicalData();
    }
    return out + "]";
}

TEST(RootAllowlistParse, RefusesWhatIsNotAnAllowlistOfThisVersion) {
    using E = RootAllowlistError;
    const std::string jobsRule = "jobs must be an array of at most 64";
    const std::string entry =
        R"({"label":"com.x","argv":["/bin/true"],"stdout":"/dev/null","stderr":"/dev/null",)";
    struct Case {
        std::string data;
        std::optional<E> error;  // none: parsed
    };
    // Exactly 1 MiB: a valid file padded with blanks.
    std::string mebibyte = fileWith("[]");
    mebibyte.append(RootAllowlist::maxBytes - mebibyte.size(), ' ');
    const Case cases[] = {
        {mebibyte, std::nullopt},
        {mebibyte + " ", E::tooLarge()},
        {std::string(RootAllowlist::maxBytes + 1, '{'), E::tooLarge()},
        {"[]", E::notAnAllowlist("not a JSON object")},
        {R"("jobs")", E::notAnAllowlist("not a JSON object")},
        {"{", E::notAnAllowlist("not a JSON object")},
        {R"({"jobs":[]})", E::notAnAllowlist("unsupported schema")},
        {fileWith("[]", "2"), E::notAnAllowlist("unsupported schema")},
        {fileWith("[]", "true"), E::notAnAllowlist("unsupported schema")},
        {fileWith("[]", "\"1\""), E::notAnAllowlist("unsupported schema")},
        {fileWith("[]", "1.0"), E::notAnAllowlist("unsupported schema")},
        {R"({"schema":1})", E::notAnAllowlist(jobsRule)},
        {fileWith("{}"), E::notAnAllowlist(jobsRule)},
        {fileWith(jobsArray(65)), E::notAnAllowlist(jobsRule)},
        {fileWith(jobsArray(64)), std::nullopt},
        {fileWith(R"([{"label":"com.x","argv":["/bin/true"],"stderr":"/dev/null","environment":{}}])"),
         E::notAnAllowlist("a job entry is malformed")},
        {fileWith("[" + entry + R"("environment":{"DYLD_INSERT_LIBRARIES":"/x.dylib"}}])"),
         E::invalidJob(
             "com.x",
             "environment DYLD_INSERT_LIBRARIES changes how a program loads or starts; not allowed for a "
             "root job")},
        {fileWith("[" + entry + R"("environment":{}},)" + entry + R"("environment":{}}])"),
         E::duplicate("com.x")},
        {R"({"schema":1,"jobs":[],"later":true})", std::nullopt},
    };
    for (const auto& c : cases) {
        const RootAllowlistParseResult result = RootAllowlist::parse(c.data);
        const std::string shown = c.data.substr(0, 120);
        if (!c.error) {
            EXPECT_TRUE(result.ok()) << shown << ": " << (result.ok() ? "" : result.error().text());
        } else {
            ASSERT_FALSE(result.ok()) << shown;
            EXPECT_EQ(result.error(), *c.error) << shown;
        }
    }
    EXPECT_EQ(RootAllowlist::parse(fileWith(jobsArray(64))).list().jobs.size(), 64U);
}

TEST(RootAllowlistParse, ErrorsHaveTheirTextForm) {
    EXPECT_EQ(RootAllowlistError::notAnAllowlist("unsupported schema").text(),
              R"(notAnAllowlist("unsupported schema"))");
    EXPECT_EQ(RootAllowlistError::invalidJob("x", "at most 64 environment values").text(),
              R"(invalidJob(label: "x", why: "at most 64 environment values"))");
    EXPECT_EQ(RootAllowlistError::duplicate("a\"b\\c").text(), R"(duplicate("a\"b\\c"))");
    EXPECT_EQ(RootAllowlistError::tooLarge().text(), "tooLarge");
}

TEST(RootAllowlist, APrettyFileIsWrittenBackCompactInLabelOrder) {
    const std::string pretty = R"({
  "extra": {"kept": false},
  "jobs": [
    {"label": "com.z", "argv": ["/usr/bin/z"], "stdout": "/var/log/z.log", "stderr": "/dev/null",
     "environment": {"B": "2", "A": "1"}, "note": "dropped"},
    {"label": "com.a", "argv": ["/usr/bin/a", "--x"], "stdout": "/dev/null", "stderr": "/dev/null",
     "environment": {}, "workingDirectory": "/srv"}
  ],
  "schema": 1
}
)";
    const RootAllowlistParseResult parsed = RootAllowlist::parse(pretty);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    const std::string encoded = parsed.list().encoded();
    const RootAllowlist& list = parsed.list();
    EXPECT_EQ(encoded, R"({"jobs":[)" + list.jobs.at("com.a").canonicalData() + "," +
                           list.jobs.at("com.z").canonicalData() + R"(],"schema":1})" + "\n");
    EXPECT_EQ(
        encoded,
        R"({"jobs":[{"argv":["/usr/bin/a","--x"],"environment":{},"label":"com.a","stderr":"/dev/null",)"
        R"("stdout":"/dev/null","workingDirectory":"/srv"},{"argv":["/usr/bin/z"],"environment":{"A":"1",)"
        R"("B":"2"},"label":"com.z","stderr":"/dev/null","stdout":"/var/log/z.log"}],"schema":1})"
        "\n");
    EXPECT_EQ(RootAllowlist::parse(encoded).list(), list);
    EXPECT_EQ(RootAllowlist{}.encoded(), "{\"jobs\":[],\"schema\":1}\n");
}

TEST(RootAllowlist, ApproveValidatesAndStopsAtSixtyFourLabels) {
    RootAllowlist list = RootAllowlist::parse(fileWith(jobsArray(64))).list();
    const RootAllowlist before = list;
    const auto refusal = [&](const RootJobSpec& spec) {
        try {
            list.approve(spec);
        } catch (const RootJobSpecError& e) {
            return e.message();
        }
        return std::string("approved");
    };
    EXPECT_EQ(refusal(specOf("com.x.new")), "the allowlist is full (64 jobs)");
    EXPECT_EQ(refusal(specOf("com.x.job3", "relative")),
              "a root job needs an absolute program path without '..'");
    EXPECT_EQ(list, before);
    // Replacing the definition of a listed label is allowed when full.
    EXPECT_EQ(refusal(specOf("com.x.job3", "/usr/bin/changed")), "approved");
    EXPECT_EQ(list.jobs.at("com.x.job3").argv.front(), "/usr/bin/changed");
    list.revoke("com.x.job3");
    list.revoke("com.x.never");
    EXPECT_EQ(list.jobs.size(), 63U);
    EXPECT_EQ(refusal(specOf("com.x.new")), "approved");
}

TEST(RootAllowlistGate, RunsOnlyTheListedSpecTheLedgerApproves) {
    const RootJobSpec listed = specOf("com.x.job");
    RootAllowlist list;
    list.approve(listed);
    HashLedger matching;
    matching.record("com.x.job", listed.canonicalData());
    HashLedger other;
    other.record("com.x.job", specOf("com.x.job", "/usr/bin/other").canonicalData());
    HashLedger unverified;
    unverified.unverifiedJobs.emplace("com.x.job",
                                      Unverified{matching.jobs.at("com.x.job"), std::string(64, '0')});
    const HashLedger empty;
    const RootAllowlist nothingListed;

    struct Case {
        const char* name;
        const RootAllowlist* list;
        const HashLedger* ledger;
        RootRunDecision decision;
    };
    const Case cases[] = {
        {"both absent", nullptr, nullptr, RootRunDecision::refuse(RootRefusal::unusable("allowlist why"))},
        {"no ledger", &list, nullptr, RootRunDecision::refuse(RootRefusal::unusable("hash ledger why"))},
        {"not listed", &nothingListed, &matching, RootRunDecision::refuse(RootRefusal::notListed())},
        {"listed without a record", &list, &empty, RootRunDecision::refuse(RootRefusal::notApproved())},
        {"a record of another hash", &list, &other, RootRunDecision::refuse(RootRefusal::notApproved())},
        {"an unverified record", &list, &unverified, RootRunDecision::refuse(RootRefusal::notApproved())},
        {"the matching record", &list, &matching, RootRunDecision::run(listed)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RootAllowlistGate::decide("com.x.job", c.list, c.ledger, "why"), c.decision) << c.name;
    }
}

TEST(RootRefusal, MessagesAndTextForms) {
    EXPECT_EQ(RootRefusal::unusable("allowlist tooLarge").message(),
              "the root allowlist cannot be trusted: allowlist tooLarge");
    EXPECT_EQ(RootRefusal::notListed().message(),
              "not approved in the helper: approve it in Settings → Root jobs");
    EXPECT_EQ(RootRefusal::notApproved().message(),
              "not approved in the helper (its allowlist entry was changed outside the helper and no "
              "longer matches the helper's ledger): approve it again in Settings → Root jobs");
    EXPECT_EQ(RootRefusal::unusable(R"x(allowlist duplicate("x"))x").text(),
              R"x(unusable("allowlist duplicate(\"x\")"))x");
    EXPECT_EQ(RootRefusal::notListed().text(), "notListed");
    EXPECT_EQ(RootRefusal::notApproved().text(), "notApproved");
}

}  // namespace
}  // namespace marnow
