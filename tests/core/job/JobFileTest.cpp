// The job file's JSON form: defaults, the members kept that the model does
// not know, the written form, the size cap and the refusals.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/job/JobDecodingError.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/job/JobDefinitionError.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

JSONValue json(std::string_view text) {
    auto result = json::parse(text);
    EXPECT_TRUE(result.ok()) << text;
    return result.ok() ? std::move(result).value() : JSONValue();
}

JobDefinition decoded(std::string_view text) {
    try {
        return JobDefinition::decode(text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << text << ": " << e.what();
        throw;
    }
}

// A job with only its two required members, as it reads and as it is written
// back: every member whose rule is "always", nothing else.
TEST(JobFile, ShortFileTakesTheDefaultsAndWritesEveryAlwaysMember) {
    const JobDefinition job = decoded(R"({"label":"com.example.min","argv":["/bin/echo"]})");

    const JobDefinition expected(
        "com.example.min", {"/bin/echo"}, false, "", std::nullopt, JobEnvironment(), std::nullopt,
        std::nullopt, Triggers(false, std::nullopt, {}, KeepAlive::never(), {}, false),
        Limits(10, 20, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt),
        Policy(CatchUp::none, 60, true, std::nullopt, {}, {}, {}, std::nullopt, false, false, std::nullopt,
               false, false, RunAs::user),
        std::nullopt);
    EXPECT_EQ(job, expected);
    EXPECT_EQ(job.schemaVersion, 1);

    EXPECT_EQ(job.encoded(), R"({
  "argv": [
    "/bin/echo"
  ],
  "enabled": false,
  "env": {},
  "label": "com.example.min",
  "limits": {
    "exitTimeoutSeconds": 20,
    "lowPriorityIO": false,
    "throttleSeconds": 10
  },
  "notes": "",
  "policy": {
    "abandonProcessGroup": false,
    "catchUp": "none",
    "catchUpMaxMinutes": 60,
    "countsAgainstCap": true,
    "launchOnlyOnce": false,
    "migrateLast": false,
    "readoptOnRecreate": false,
    "runAs": "user"
  },
  "schemaVersion": 1,
  "triggers": {
    "atStart": false,
    "calendar": [],
    "keepAlive": "never",
    "manual": false,
    "watchPaths": []
  }
}
)");
}

// A file in the written form with a member unknown to the model at every
// level: it reads into the records' extras and writes back byte for byte.
constexpr const char* kFileWithUnknownMembers = R"({
  "argv": [
    "/usr/local/bin/backup",
    "--to",
    "/Volumes/Backup/home"
  ],
  "enabled": true,
  "env": {
    "API_TOKEN": {
      "keychain": "backup-token",
      "service": "com.example.backup"
    },
    "HOME_DIR": "/Users/me",
    "futureVariable": "is a variable, not an extra"
  },
  "futureTop": {
    "nested": [
      1,
      1.5,
      true,
      null,
      "x/y"
    ]
  },
  "label": "com.example.backup",
  "limits": {
    "exitTimeoutSeconds": 30,
    "futureLimit": 7,
    "lowPriorityIO": true,
    "maxLogBytes": 1048576,
    "maxLogFiles": 3,
    "nice": 5,
    "qos": "background",
    "throttleSeconds": 60
  },
  "notes": "nightly backup",
  "origin": {
    "futureOrigin": false,
    "importedFrom": "/Users/me/Library/LaunchAgents/com.example.backup.plist",
    "label": "com.example.backup",
    "plistSha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
  },
  "policy": {
    "abandonProcessGroup": true,
    "benignExitCodes": [
      3
    ],
    "catchUp": "coalesce",
    "catchUpMaxMinutes": 120,
    "countsAgainstCap": false,
    "futurePolicy": "p",
    "keepNative": "uses LaunchEvents",
    "launchOnlyOnce": true,
    "migrateLast": true,
    "quitSentinel": "/tmp/stop-backup",
    "readoptOnRecreate": true,
    "requiresPaths": [
      "/Volumes/Backup"
    ],
    "requiresTCP": [
      "[::1]:8080"
    ],
    "runAs": "root",
    "sessionType": "Aqua"
  },
  "schemaVersion": 2,
  "stderr": "/Users/me/Library/Logs/backup.err",
  "stdout": "/Users/me/Library/Logs/backup.out",
  "triggers": {
    "atStart": true,
    "calendar": [
      {
        "futureCalendar": "c",
        "hour": 3,
        "minute": 15
      }
    ],
    "futureTrigger": {},
    "interval": 3600,
    "keepAlive": {
      "futureKeepAlive": [],
      "mode": "onFailure",
      "otherJobEnabled": {
        "com.example.db": true
      },
      "pathState": {
        "/tmp/run-backup": false
      }
    },
    "manual": true,
    "watchPaths": [
      "/Users/me/Documents"
    ]
  },
  "workingDirectory": "/Users/me"
}
)";

TEST(JobFile, UnknownMembersAtEveryLevelAreKeptAndWrittenBackUnchanged) {
    const JobDefinition job = decoded(kFileWithUnknownMembers);

    EXPECT_EQ(job.extras, json(R"({"futureTop":{"nested":[1,1.5,true,null,"x/y"]}})").asObject());
    EXPECT_EQ(job.triggers.extras, json(R"({"futureTrigger":{}})").asObject());
    EXPECT_EQ(job.triggers.calendar.at(0).extras, json(R"({"futureCalendar":"c"})").asObject());
    EXPECT_EQ(job.triggers.keepAlive.extras, json(R"({"futureKeepAlive":[]})").asObject());
    EXPECT_EQ(job.limits.extras, json(R"({"futureLimit":7})").asObject());
    EXPECT_EQ(job.policy.extras, json(R"({"futurePolicy":"p"})").asObject());
    ASSERT_TRUE(job.origin);
    EXPECT_EQ(job.origin->extras, json(R"({"futureOrigin":false})").asObject());
    EXPECT_EQ(job.env.values.at("API_TOKEN"),
              EnvValue::keychain("backup-token", json(R"({"service":"com.example.backup"})").asObject()));
    EXPECT_EQ(job.env.values.at("futureVariable"), EnvValue::literal("is a variable, not an extra"));

    // Known members landed in their fields, not in extras.
    EXPECT_EQ(job.schemaVersion, 2);
    EXPECT_EQ(job.triggers.keepAlive.mode, KeepAliveMode::onFailure);
    EXPECT_EQ(job.limits.qos, QoS::background);
    EXPECT_EQ(job.policy.runAs, RunAs::root);
    EXPECT_EQ(job.stdoutPath, "/Users/me/Library/Logs/backup.out");

    EXPECT_EQ(job.encoded(), kFileWithUnknownMembers);
    EXPECT_EQ(JobDefinition::decode(job.encoded()), job);
}

TEST(JobFile, EqualJobsEncodeToTheSameBytesWhateverTheInputLayout) {
    // The same job written compactly, in another member order, with a
    // one-entry calendar object and the keep-alive object form.
    const JobDefinition a = decoded(
        R"({"triggers":{"keepAlive":{"mode":"always"},"calendar":{"minute":5}},"argv":["/bin/sh"],"label":"x"})");
    const JobDefinition b = decoded(R"({
        "label": "x", "argv": ["/bin/sh"],
        "triggers": {"calendar": [{"minute": 5}], "keepAlive": "always", "watchPaths": []}
    })");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.encoded(), b.encoded());
    EXPECT_EQ(JobDefinition::decode(a.encoded()).encoded(), a.encoded());
}

TEST(JobFile, KeepAliveHasACompactAndAnObjectForm) {
    struct Case {
        const char* member;
        KeepAlive expected;
        const char* written;  // canonical JSON of the written keepAlive member
    };
    const Case cases[] = {
        {R"("always")", KeepAlive::always(), R"("always")"},
        {R"({"mode":"always"})", KeepAlive::always(), R"("always")"},
        {R"({})", KeepAlive::never(), R"("never")"},
        {R"(null)", KeepAlive::never(), R"("never")"},
        {R"({"pathState":{"/tmp/flag":true}})", KeepAlive(KeepAliveMode::never, {{"/tmp/flag", true}}, {}),
         R"({"mode":"never","pathState":{"/tmp/flag":true}})"},
        {R"({"mode":"crashed","otherJobEnabled":{"a.b":false},"pathState":null})",
         KeepAlive(KeepAliveMode::crashed, {}, {{"a.b", false}}),
         R"({"mode":"crashed","otherJobEnabled":{"a.b":false}})"},
    };
    for (const Case& c : cases) {
        const std::string file =
            std::string(R"({"label":"x","argv":["/a"],"triggers":{"keepAlive":)") + c.member + "}}";
        const JobDefinition job = decoded(file);
        EXPECT_EQ(job.triggers.keepAlive, c.expected) << c.member;
        EXPECT_EQ(json::canonical(job.triggers.keepAlive.toJSON()), c.written) << c.member;
    }
}

TEST(JobFile, ListsAreLeftOutOrWrittenByTheirRule) {
    const JobDefinition job = decoded(R"({"label":"x","argv":["/a"],
        "triggers":{"watchPaths":[],"calendar":[]},
        "policy":{"requiresPaths":[],"requiresTCP":[],"benignExitCodes":[]}})");
    const JSONValue written = json(job.encoded());
    const JSONValue& policy = *written.find("policy");
    EXPECT_EQ(policy.find("requiresPaths"), nullptr);
    EXPECT_EQ(policy.find("requiresTCP"), nullptr);
    EXPECT_EQ(policy.find("benignExitCodes"), nullptr);
    EXPECT_EQ(*written.find("triggers")->find("watchPaths"), JSONValue::array());
    EXPECT_EQ(*written.find("triggers")->find("calendar"), JSONValue::array());
}

TEST(JobFile, NullReadsAsAbsentAndWholeNumbersAsIntegers) {
    const JobDefinition job = decoded(R"({"label":"x","argv":["/a"],"enabled":null,"notes":null,"origin":null,
        "env":null,"stdout":null,"triggers":{"interval":2.0,"atStart":null},
        "limits":{"nice":null,"throttleSeconds":1e2},"policy":null,"extra":null})");
    EXPECT_FALSE(job.enabled);
    EXPECT_EQ(job.notes, "");
    EXPECT_FALSE(job.origin);
    EXPECT_FALSE(job.stdoutPath);
    EXPECT_EQ(job.triggers.interval, 2);
    EXPECT_EQ(job.limits.throttleSeconds, 100);
    EXPECT_FALSE(job.limits.nice);
    EXPECT_EQ(job.policy, Policy());
    // An unknown member that is null is kept as null.
    EXPECT_EQ(job.extras, json(R"({"extra":null})").asObject());
}

TEST(JobFile, ExtrasKeepTheirJSONKinds) {
    const JobDefinition job = decoded(R"({"label":"x","argv":["/a"],
        "b":true,"i":9223372036854775807,"d":1.5,"big":9223372036854775808,"o":{"k":[{}]}})");
    EXPECT_EQ(job.extras.at("b").kind(), JSONValue::Kind::Bool);
    EXPECT_EQ(job.extras.at("i"), JSONValue(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(job.extras.at("d"), JSONValue(1.5));
    EXPECT_EQ(job.extras.at("big").kind(), JSONValue::Kind::Double);
    EXPECT_EQ(job.extras.at("o"), json(R"({"k":[{}]})"));
}

TEST(JobFile, ExtrasUnderAKnownNameAreNeverWritten) {
    JobDefinition job = decoded(R"({"label":"x","argv":["/a"],"env":{"K":{"keychain":"acct"}}})");
    job.extras["label"] = "shadow";
    job.extras["origin"] = JSONValue::object();  // origin itself is absent: still not written
    job.triggers.extras["interval"] = 5;
    job.triggers.keepAlive.extras["pathState"] = JSONValue::object({{"/x", true}});
    job.limits.extras["nice"] = 3;
    job.policy.extras["requiresTCP"] = JSONValue::array({"h:1"});
    job.env.values.at("K").ifKeychain()->extras["keychain"] = "other";

    const JobDefinition back = JobDefinition::decode(job.encoded());
    EXPECT_EQ(back.label, "x");
    EXPECT_FALSE(back.origin);
    EXPECT_FALSE(back.triggers.interval);
    EXPECT_TRUE(back.triggers.keepAlive.pathState.empty());
    EXPECT_FALSE(back.limits.nice);
    EXPECT_TRUE(back.policy.requiresTCP.empty());
    EXPECT_EQ(back.env.values.at("K"), EnvValue::keychain("acct"));
    EXPECT_TRUE(back.extras.empty());
}

TEST(JobFile, SizeCapComesBeforeParsing) {
    const std::string head = R"({"label":"x","argv":["/a"]})";
    std::string exact = head + std::string(JobDefinition::maxFileBytes - head.size(), ' ');
    ASSERT_EQ(exact.size(), 1048576U);
    EXPECT_EQ(JobDefinition::decode(exact).label, "x");

    exact.push_back(' ');
    try {
        JobDefinition::decode(exact);
        FAIL() << "decoded 1048577 bytes";
    } catch (const JobDefinitionError& e) {
        EXPECT_EQ(e, JobDefinitionError::tooLarge(1048577));
        EXPECT_EQ(e.bytes(), 1048577U);
        EXPECT_STREQ(
            e.what(),
            "the job file is larger than 1 MiB (1048577 bytes; the limit is 1048576); it was not read");
    }
    // Oversized garbage is refused for its size, not for its content.
    EXPECT_THROW(JobDefinition::decode(std::string(JobDefinition::maxFileBytes + 1, '[')),
                 JobDefinitionError);
}

TEST(JobFile, MalformedInputIsRefusedWithTheMemberAtFault) {
    using K = JobDecodingError::Kind;
    struct Case {
        std::string text;
        K kind;
        const char* path;
        const char* description;  // a prefix of the description
    };
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    const Case cases[] = {
        {"", K::dataCorrupted, "", "not valid JSON: "},
        {"{\"label\":\"x\",", K::dataCorrupted, "", "not valid JSON: "},
        {"{\"label\":\"\xC3\x28\",\"argv\":[]}", K::dataCorrupted, "", "not valid JSON: "},
        {R"({"label":"x","argv":["/a"],"e":)" + deep + "}", K::dataCorrupted, "", "not valid JSON: "},
        {"[1]", K::typeMismatch, "", "expected an object, found an array"},
        {R"({"argv":["/a"]})", K::keyNotFound, "", "the required member \"label\" is missing"},
        {R"({"label":"x"})", K::keyNotFound, "", "the required member \"argv\" is missing"},
        {R"({"label":null,"argv":["/a"]})", K::valueNotFound, "label", "the required member is null"},
        {R"({"label":"x","argv":["/a",7]})", K::typeMismatch, "argv[1]", "expected a string, found 7"},
        {R"({"label":"x","argv":"/a"})", K::typeMismatch, "argv",
         "expected an array of strings, found a string"},
        {R"({"label":"x","argv":["/a"],"schemaVersion":"1"})", K::typeMismatch, "schemaVersion",
         "expected an integer, found a string"},
        {R"({"label":"x","argv":["/a"],"triggers":{"interval":1.5}})", K::dataCorrupted, "triggers.interval",
         "expected a whole number within 64 signed bits, found 1.5"},
        {R"({"label":"x","argv":["/a"],"triggers":{"interval":1e19}})", K::dataCorrupted, "triggers.interval",
         "expected a whole number within 64 signed bits, found 1e+19"},
        {R"({"label":"x","argv":["/a"],"triggers":{"atStart":1}})", K::typeMismatch, "triggers.atStart",
         "expected true or false, found 1"},
        {R"({"label":"x","argv":["/a"],"limits":{"nice":"5"}})", K::typeMismatch, "limits.nice",
         "expected an integer, found a string"},
        {R"({"label":"x","argv":["/a"],"limits":{"qos":"fast"}})", K::dataCorrupted, "limits.qos",
         "\"fast\" is not a QoS (background, adaptive, standard, interactive)"},
        {R"({"label":"x","argv":["/a"],"policy":{"catchUp":"Coalesce"}})", K::dataCorrupted, "policy.catchUp",
         "\"Coalesce\" is not a CatchUp"},
        {R"({"label":"x","argv":["/a"],"policy":{"runAs":0}})", K::typeMismatch, "policy.runAs",
         "expected a RunAs string, found 0"},
        {R"({"label":"x","argv":["/a"],"policy":{"benignExitCodes":[1,"2"]}})", K::typeMismatch,
         "policy.benignExitCodes[1]", "expected an integer"},
        {R"({"label":"x","argv":["/a"],"triggers":{"keepAlive":"Always"}})", K::dataCorrupted,
         "triggers.keepAlive", "unknown keepAlive mode Always"},
        {R"({"label":"x","argv":["/a"],"triggers":{"keepAlive":{"mode":"sometimes"}}})", K::dataCorrupted,
         "triggers.keepAlive.mode", "\"sometimes\" is not a KeepAliveMode"},
        {R"({"label":"x","argv":["/a"],"triggers":{"keepAlive":{"pathState":{"/p":"yes"}}}})",
         K::typeMismatch, "triggers.keepAlive.pathState./p", "expected true or false"},
        {R"({"label":"x","argv":["/a"],"triggers":{"keepAlive":true}})", K::typeMismatch,
         "triggers.keepAlive", "expected an object, found true"},
        {R"({"label":"x","argv":["/a"],"triggers":{"calendar":null}})", K::valueNotFound, "triggers.calendar",
         "expected an object, found null"},
        {R"({"label":"x","argv":["/a"],"triggers":{"calendar":5}})", K::typeMismatch, "triggers.calendar",
         "expected an object, found 5"},
        {R"({"label":"x","argv":["/a"],"triggers":{"calendar":[{"hour":1},{"minute":"x"}]}})",
         K::typeMismatch, "triggers.calendar[1].minute", "expected an integer"},
        {R"({"label":"x","argv":["/a"],"env":{"K":{}}})", K::keyNotFound, "env.K",
         "the required member \"keychain\" is missing"},
        {R"({"label":"x","argv":["/a"],"env":{"K":{"keychain":1}}})", K::typeMismatch, "env.K.keychain",
         "expected a string, found 1"},
        {R"({"label":"x","argv":["/a"],"env":{"K":3}})", K::typeMismatch, "env.K",
         "expected a string or a {\"keychain\": account} object, found 3"},
        {R"({"label":"x","argv":["/a"],"env":[]})", K::typeMismatch, "env", "expected an object"},
        {R"({"label":"x","argv":["/a"],"origin":{"plistSha256":false}})", K::typeMismatch,
         "origin.plistSha256", "expected a string, found false"},
    };
    for (const Case& c : cases) {
        try {
            JobDefinition::decode(c.text);
            ADD_FAILURE() << "decoded: " << c.text;
        } catch (const JobDecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.text << " -> " << e.what();
            EXPECT_EQ(e.path(), c.path) << c.text;
            EXPECT_TRUE(e.description().starts_with(c.description)) << c.text << " -> " << e.description();
            EXPECT_TRUE(std::string_view(e.what()).starts_with("cannot read the job file: ")) << e.what();
        }
    }
}

TEST(JobFile, DecodingErrorsSayWhatWasNotRead) {
    try {
        JobDefinition::decode(R"({"label":"x","argv":["/a"],"triggers":{"keepAlive":"Always"}})");
        FAIL();
    } catch (const JobDecodingError& e) {
        EXPECT_EQ(e.description(), "unknown keepAlive mode Always");
        EXPECT_EQ(e.locatedDescription(), "triggers.keepAlive: unknown keepAlive mode Always");
        EXPECT_STREQ(e.what(), "cannot read the job file: triggers.keepAlive: unknown keepAlive mode Always");
    }
    // A literal secret in a wrong place is never repeated in the message.
    try {
        JobDefinition::decode(R"({"label":"x","argv":["/a"],"triggers":{"interval":"hunter2"}})");
        FAIL();
    } catch (const JobDecodingError& e) {
        EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
}

TEST(JobFile, EncodingANonFiniteExtraFailsWithTheWritersError) {
    JobDefinition job = decoded(R"({"label":"com.example.nan","argv":["/a"]})");
    job.limits.extras["ratio"] = std::numeric_limits<double>::infinity();
    try {
        (void)job.encoded();
        FAIL();
    } catch (const json::JSONWriteError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the job com.example.nan was not encoded: cannot write the number inf as JSON");
    }
}

TEST(JobFile, DecodeValidatedKeepsOnlyTheErrorsInOrder) {
    // A warning (exit time-out 0), then two errors: label and program.
    const std::string bad = R"({"label":".bad","argv":["bin/x"],"manual":true,
        "triggers":{"manual":true},"limits":{"exitTimeoutSeconds":0}})";
    try {
        JobDefinition::decodeValidated(bad);
        FAIL();
    } catch (const JobDefinitionError& e) {
        ASSERT_EQ(e.kind(), JobDefinitionError::Kind::invalid);
        const std::vector<ValidationIssue> expected =
            ValidationIssue::errors(JobDefinition::decode(bad).validate());
        EXPECT_EQ(e.issues(), expected);
        ASSERT_EQ(e.issues().size(), 2U);
        EXPECT_EQ(e.issues()[0].code, ValidationIssue::Code::labelInvalid);
        EXPECT_EQ(e.issues()[1].code, ValidationIssue::Code::argvProgramNotAbsolute);
        EXPECT_EQ(
            std::string(e.what()),
            "the job file is invalid (label: must be 1-200 chars of letters, digits, '.', '_' or '-', not "
            "starting with '.' or '-'; argv[0]: must be an absolute path); it was not accepted");
    }
    // Warnings alone never fail it.
    const JobDefinition ok = JobDefinition::decodeValidated(
        R"({"label":"ok","argv":["/a"],"triggers":{"manual":true},"limits":{"exitTimeoutSeconds":0}})");
    EXPECT_EQ(ok.limits.exitTimeoutSeconds, 0);
    // Decoding failures pass through unchanged.
    EXPECT_THROW(JobDefinition::decodeValidated("{"), JobDecodingError);
}

// Each record (and a validation issue) reads and writes on its own, and the
// error names the record that was being read.
TEST(JobFile, RecordsCodeOnTheirOwn) {
    const JobDefinition job = decoded(kFileWithUnknownMembers);
    EXPECT_EQ(Triggers::fromJSON(job.triggers.toJSON()), job.triggers);
    EXPECT_EQ(CalendarEntry::fromJSON(job.triggers.calendar[0].toJSON()), job.triggers.calendar[0]);
    EXPECT_EQ(KeepAlive::fromJSON(job.triggers.keepAlive.toJSON()), job.triggers.keepAlive);
    EXPECT_EQ(Limits::fromJSON(job.limits.toJSON()), job.limits);
    EXPECT_EQ(Policy::fromJSON(job.policy.toJSON()), job.policy);
    EXPECT_EQ(Origin::fromJSON(job.origin->toJSON()), *job.origin);
    EXPECT_EQ(JobEnvironment::fromJSON(job.env.toJSON()), job.env);
    EXPECT_EQ(EnvValue::fromJSON(JSONValue("v")), EnvValue::literal("v"));
    EXPECT_EQ(JobDefinition::fromJSON(job.toJSON()), job);
    EXPECT_EQ(enumFromJSON<QoS>(enumToJSON(QoS::interactive)), QoS::interactive);
    EXPECT_EQ(Limits::fromJSON(JSONValue::object()), Limits());
    EXPECT_EQ(Policy::fromJSON(JSONValue::object()), Policy());
    EXPECT_EQ(Triggers::fromJSON(JSONValue::object()), Triggers());

    try {
        Limits::fromJSON(json(R"({"nice":true})"));
        FAIL();
    } catch (const JobDecodingError& e) {
        EXPECT_STREQ(e.what(), "cannot read the limits: nice: expected an integer, found true");
    }
    EXPECT_THROW(enumFromJSON<RunAs>(JSONValue("admin")), JobDecodingError);
}

}  // namespace
}  // namespace marnow
