// Validation: every code with its severity, path and exact message, the
// order of the issues, and the rules whose edges matter (labels, secret
// names, calendar dates, exit codes).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/job/JobDefinition.hpp"

namespace marnow {
namespace {

using C = ValidationIssue::Code;
// Each row spells out its severity through these two instead of asking severityOf, so the loop at
// the end of the table test can compare two independent statements of it.
constexpr auto E = ValidationIssue::Severity::error;
constexpr auto W = ValidationIssue::Severity::warning;

// A job with no findings: an absolute program and the manual trigger.
JobDefinition soundJob() {
    // The tables below edit a fresh copy of this job, so a field that raised an issue here would
    // add it to row after row. The third argument leaves the job disabled, which the keepNative
    // rows rely on.
    return JobDefinition("com.example.job", {"/bin/true"}, false, "", std::nullopt, JobEnvironment(),
                         std::nullopt, std::nullopt,
                         Triggers(false, std::nullopt, {}, KeepAlive::never(), {}, true), Limits(), Policy(),
                         std::nullopt);
}

// Turns a list into one line per issue for failure messages; an empty list prints as "(none)", so
// a mismatch against no issues still shows something on both sides.
std::string describe(const std::vector<ValidationIssue>& issues) {
    std::string out;
    for (const ValidationIssue& i : issues) {
        out += std::string(rawValue(i.severity)) + " " + std::string(rawValue(i.code)) + " [" + i.path +
               "] " + i.message + "\n";
    }
    return out.empty() ? "(none)\n" : out;
}

// One case of the table: change edits a sound job in place, and expected is the complete list that
// validate() must then return, in order. An empty list states that the edit is acceptable.
struct Row {
    const char* name;
    std::function<void(JobDefinition&)> change;
    std::vector<ValidationIssue> expected;
};

TEST(JobValidation, SoundJobHasNoIssues) {
    EXPECT_EQ(soundJob().validate(), std::vector<ValidationIssue>{});
}

TEST(JobValidation, EveryCodeWithItsSeverityPathAndMessage) {
    // Shared by the plain path checks. Watch paths have a longer text of their own, since an empty
    // element is named there too, and keep-alive paths put the offending key into the message.
    const std::string absolute = "must be an absolute path";
    const std::vector<Row> rows = {
        {"schema 0",
         [](auto& j) { j.schemaVersion = 0; },
         {{E, C::schemaVersionInvalid, "schemaVersion", "must be >= 1"}}},
        {"schema 2",
         [](auto& j) { j.schemaVersion = 2; },
         {{W, C::schemaVersionNewer, "schemaVersion",
           "written by a newer version (2); unknown fields are preserved"}}},
        {"label .x",
         [](auto& j) { j.label = ".x"; },
         {{E, C::labelInvalid, "label",
           "must be 1-200 chars of letters, digits, '.', '_' or '-', not starting with '.' or '-'"}}},
        {"agent label",
         [](auto& j) { j.label = "com.tandry.quillon.agent"; },
         {{E, C::labelReserved, "label", "collides with the runner's own agent label"}}},
        {"origin sha upper case",
         [](auto& j) { j.origin = Origin(std::nullopt, std::nullopt, std::string(64, 'A')); },
         {{E, C::originShaInvalid, "origin.plistSha256", "must be 64 lowercase hex characters"}}},
        {"origin without sha", [](auto& j) { j.origin = Origin("/p.plist", "l", std::nullopt); }, {}},
        {"argv one empty string",
         [](auto& j) { j.argv = {""}; },
         {{E, C::argvEmpty, "argv", "needs a program as the first element"}}},
        {"argv relative",
         [](auto& j) {
             // Only the first element is judged as a program path, so the argument "x" raises
             // nothing although it is relative too.
             j.argv = {"bin/true", "x"};
         },
         {{E, C::argvProgramNotAbsolute, "argv[0]", absolute}}},
        {"working directory empty",
         [](auto& j) { j.workingDirectory = ""; },
         {{E, C::workingDirectoryNotAbsolute, "workingDirectory", absolute}}},
        {"log paths",
         [](auto& j) {
             // The two paths show both outcomes. The one below /Volumes is absolute and merely
             // warns, while the relative one is an error. The next row adds that "/Volumes" alone,
             // with nothing below it, gives no warning.
             j.stdoutPath = "/Volumes/Data/out.log";
             j.stderrPath = "err.log";
         },
         {{W, C::logPathOnVolume, "stdout", "an unmounted volume makes the job fail to start"},
          {E, C::logPathNotAbsolute, "stderr", absolute}}},
        {"/Volumes itself", [](auto& j) { j.stdoutPath = "/Volumes"; }, {}},
        {"watch paths",
         [](auto& j) {
             // The index in the path is the position in the list, not a count of findings: "/ok"
             // at 0 passes, so the first issue is for element 1.
             j.triggers.watchPaths = {"/ok", "", "rel"};
         },
         {{E, C::watchPathInvalid, "triggers.watchPaths[1]", "must be a non-empty absolute path"},
          {E, C::watchPathInvalid, "triggers.watchPaths[2]", "must be a non-empty absolute path"}}},
        {"interval 0",
         [](auto& j) { j.triggers.interval = 0; },
         {{E, C::intervalNotPositive, "triggers.interval", "must be > 0 seconds"}}},
        {"keep-alive paths, smaller key first",
         [](auto& j) {
             // The keys are given as rel2, /abs, rel1, yet rel1 is reported first: the issues
             // follow key order, not the order written here. The path is the same for both, so
             // only the message tells which key is meant, and the true or false beside a key plays
             // no part.
             j.triggers.keepAlive.pathState = {{"rel2", true}, {"/abs", true}, {"rel1", false}};
         },
         {{E, C::keepAlivePathNotAbsolute, "triggers.keepAlive.pathState", "'rel1' must be an absolute path"},
          {E, C::keepAlivePathNotAbsolute, "triggers.keepAlive.pathState",
           "'rel2' must be an absolute path"}}},
        {"calendar out of range, no date test",
         [](auto& j) { j.triggers.calendar = {CalendarEntry(60, 24, 31, std::nullopt, 13)}; },
         {{E, C::calendarOutOfRange, "triggers.calendar[0].minute", "60 is outside 0...59"},
          {E, C::calendarOutOfRange, "triggers.calendar[0].hour", "24 is outside 0...23"},
          {E, C::calendarOutOfRange, "triggers.calendar[0].month", "13 is outside 1...12"}}},
        {"calendar low bounds",
         [](auto& j) { j.triggers.calendar = {CalendarEntry(-1, std::nullopt, 0, 8, 0)}; },
         {{E, C::calendarOutOfRange, "triggers.calendar[0].minute", "-1 is outside 0...59"},
          {E, C::calendarOutOfRange, "triggers.calendar[0].day", "0 is outside 1...31"},
          {E, C::calendarOutOfRange, "triggers.calendar[0].weekday", "8 is outside 0...7"},
          {E, C::calendarOutOfRange, "triggers.calendar[0].month", "0 is outside 1...12"}}},
        {"calendar entries by index",
         [](auto& j) {
             // The arguments are minute, hour, day, weekday, month. Entry 0 is 29 February at
             // 00:00 and passes, because leap years have that day. Entry 1 sets no field and
             // warns. Entry 2 asks for 31 April and warns. Entry 3 asks for 31 February but also
             // names a weekday, and with a weekday present the date test is not applied.
             j.triggers.calendar = {CalendarEntry(0, 0, 29, std::nullopt, 2), CalendarEntry(),
                                    CalendarEntry(std::nullopt, std::nullopt, 31, std::nullopt, 4),
                                    CalendarEntry(std::nullopt, std::nullopt, 31, 7, 2)};
         },
         {{W, C::calendarEntryEmpty, "triggers.calendar[1]", "matches every minute"},
          {W, C::calendarDateUnreachable, "triggers.calendar[2]", "month 4 never has day 31"}}},
        {"nothing starts it",
         [](auto& j) { j.triggers.manual = false; },
         {{E, C::noTrigger, "triggers", "needs a trigger, or manual set to true"}}},
        {"atStart with interval 0",
         [](auto& j) {
             // The redundancy warning depends on an interval being set, not on its being valid, so
             // a zero interval gives the error and the warning together.
             j.triggers.atStart = true;
             j.triggers.interval = 0;
         },
         {{E, C::intervalNotPositive, "triggers.interval", "must be > 0 seconds"},
          {W, C::intervalWithAtStart, "triggers", "atStart plus interval is usually redundant"}}},
        {"nice",
         [](auto& j) { j.limits.nice = -21; },
         {{E, C::niceOutOfRange, "limits.nice", "-21 is outside -20...20"}}},
        {"throttle and exit time-out negative",
         [](auto& j) {
             // A negative exit time-out is an error and does not add the warning about zero; the
             // next row sets exactly 0 and gets that warning alone.
             j.limits.throttleSeconds = -1;
             j.limits.exitTimeoutSeconds = -1;
         },
         {{E, C::throttleNegative, "limits.throttleSeconds", "must be >= 0"},
          {E, C::exitTimeoutNegative, "limits.exitTimeoutSeconds", "must be >= 0"}}},
        {"exit time-out 0",
         [](auto& j) { j.limits.exitTimeoutSeconds = 0; },
         {{W, C::exitTimeoutZero, "limits.exitTimeoutSeconds",
           "0 means infinity (as launchd): the job is never SIGKILLed after SIGTERM and can become "
           "unkillable"}}},
        {"log rotation",
         [](auto& j) {
             // Zero is refused as well as negative values. Both limits share one code, so the path
             // is what tells them apart.
             j.limits.maxLogBytes = 0;
             j.limits.maxLogFiles = -1;
         },
         {{E, C::logRotationInvalid, "limits.maxLogBytes", "must be > 0"},
          {E, C::logRotationInvalid, "limits.maxLogFiles", "must be > 0"}}},
        {"catch-up window",
         [](auto& j) {
             // The window is judged only while catchUp is coalesce. The row after this one sets
             // the same 0 without touching catchUp and expects no issue.
             j.policy.catchUp = CatchUp::coalesce;
             j.policy.catchUpMaxMinutes = 0;
         },
         {{E, C::catchUpWindowInvalid, "policy.catchUpMaxMinutes", "must be > 0 when catchUp is coalesce"}}},
        {"no catch-up, window unused", [](auto& j) { j.policy.catchUpMaxMinutes = 0; }, {}},
        {"quit sentinel",
         [](auto& j) { j.policy.quitSentinel = "stop"; },
         {{E, C::quitSentinelNotAbsolute, "policy.quitSentinel", absolute}}},
        {"required paths",
         [](auto& j) {
             // Required paths reuse the code of the keep-alive paths, so code that handles this
             // issue has to look at the path to know which list is wrong.
             j.policy.requiresPaths = {"/ok", "rel"};
         },
         {{E, C::keepAlivePathNotAbsolute, "policy.requiresPaths[1]", absolute}}},
        {"required endpoints",
         [](auto& j) {
             // The bracketed IPv6 address with a port passes; "example.com" fails for want of a
             // port and is reported at its index, 1.
             j.policy.requiresTCP = {"[::1]:8080", "example.com"};
         },
         {{E, C::requiresTCPInvalid, "policy.requiresTCP[1]",
           "must be host:port with a port from 1 to 65535 (an IPv6 host goes in brackets)"}}},
        {"benign exit codes",
         [](auto& j) { j.policy.benignExitCodes = {0, 3, 3, 127, 256, 127}; },
         {{E, C::benignExitCodesInvalid, "policy.benignExitCodes[0]", "must be an exit code from 1 to 255"},
          {E, C::benignExitCodesInvalid, "policy.benignExitCodes[2]", "duplicate exit code 3"},
          {E, C::benignExitCodesInvalid, "policy.benignExitCodes[3]",
           "127 is reserved: the runner reports a failed launch with it"},
          {E, C::benignExitCodesInvalid, "policy.benignExitCodes[4]", "must be an exit code from 1 to 255"},
          {E, C::benignExitCodesInvalid, "policy.benignExitCodes[5]",
           "127 is reserved: the runner reports a failed launch with it"}}},
        {"empty keepNative on an enabled job",
         [](auto& j) {
             // Being set is what counts, not having text: an empty reason raises its own error and
             // still makes the enabled job a conflict. The next row gives a reason and leaves the
             // job disabled, which raises nothing.
             j.policy.keepNative = "";
             j.enabled = true;
         },
         {{E, C::keepNativeEmpty, "policy.keepNative", "needs the reason, e.g. the unsupported launchd key"},
          {E, C::keepNativeEnabled, "enabled",
           "a keepNative job stays under launchd and must not be enabled here"}}},
        {"keepNative, disabled", [](auto& j) { j.policy.keepNative = "uses LaunchEvents"; }, {}},
        {"root with a relative program",
         [](auto& j) {
             // The same program is reported twice under argv[0], once by the general path check
             // and once by the stricter rule for root. The approval warning comes whether or not
             // the program is acceptable.
             j.policy.runAs = RunAs::root;
             j.argv = {"bin/x"};
         },
         {{E, C::argvProgramNotAbsolute, "argv[0]", absolute},
          {E, C::rootProgramNotAbsolute, "argv[0]", "a runAs root job needs an absolute program path"},
          {W, C::rootNeedsOwnerApproval, "policy.runAs",
           "root jobs run only after the owner approves them in the app"}}},
        {"root without argv",
         [](auto& j) {
             // With no arguments at all the root rule still reports argv[0], an element that does
             // not exist, so that check has to cope with an empty list before it reads the first
             // entry.
             j.policy.runAs = RunAs::root;
             j.argv = {};
         },
         {{E, C::argvEmpty, "argv", "needs a program as the first element"},
          {E, C::rootProgramNotAbsolute, "argv[0]", "a runAs root job needs an absolute program path"},
          {W, C::rootNeedsOwnerApproval, "policy.runAs",
           "root jobs run only after the owner approves them in the app"}}},
        {"session type lower case",
         [](auto& j) { j.policy.sessionType = "aqua"; },
         {{E, C::sessionTypeUnknown, "policy.sessionType", "'aqua' is not a launchd session type"}}},
        {"session type Background",
         [](auto& j) { j.policy.sessionType = "Background"; },
         {{W, C::sessionTypeNotAqua, "policy.sessionType",
           "the runner is an Aqua-only agent; 'Background' can never load"}}},
        {"session type Aqua", [](auto& j) { j.policy.sessionType = "Aqua"; }, {}},
        {"environment",
         [](auto& j) {
             // EMPTY_SECRET has a secret-like name but an empty value, and so raises nothing. The
             // last name needs its explicit length of 5, or the string would end at the NUL and
             // become a valid "NUL"; its expected path is 9 bytes, 4 for "env." and 5 for the
             // name.
             j.env.values = {{"A=B", EnvValue::literal("x")},
                             {"API_TOKEN", EnvValue::literal("abc")},
                             {"DB_PASSWORD", EnvValue::keychain("")},
                             {"EMPTY_SECRET", EnvValue::literal("")},
                             {std::string("NUL\0X", 5), EnvValue::keychain("acct")}};
         },
         {{E, C::envKeyInvalid, "env.A=B", "name must be non-empty without '=' or NUL"},
          {E, C::envInlineSecret, "env.API_TOKEN",
           "secret-named variable holds an inline value; use {\"keychain\": account}"},
          {E, C::envKeychainAccountEmpty, "env.DB_PASSWORD", "keychain account is empty"},
          {E, C::envKeyInvalid, std::string("env.NUL\0X", 9), "name must be non-empty without '=' or NUL"}}},
    };

    // Gathers each code that some row expects, so that the final check can prove the table
    // complete.
    std::set<C> seen;
    for (const Row& row : rows) {
        // A new job for each row keeps one row's edits from leaking into the next.
        JobDefinition job = soundJob();
        row.change(job);
        const std::vector<ValidationIssue> issues = job.validate();
        // Compares whole lists, so a surplus issue, a missing one or a changed order fails the row
        // just as a wrong text does.
        EXPECT_EQ(issues, row.expected) << row.name << "\ngot:\n"
                                        << describe(issues) << "expected:\n"
                                        << describe(row.expected);
        for (const ValidationIssue& issue : row.expected) {
            EXPECT_EQ(issue.severity, ValidationIssue::severityOf(issue.code)) << rawValue(issue.code);
            seen.insert(issue.code);
        }
    }
    // The set counts a code once however many rows use it; calendarOutOfRange, for example,
    // appears seven times in the table. Adding a code without a row makes the two numbers differ.
    EXPECT_EQ(seen.size(), ValidationIssue::codeCount) << "a code has no row";
}

// One job that breaks a rule in every group: the issues come group by group,
// check by check, errors and warnings interleaved.
TEST(JobValidation, IssuesFollowTheGroupsAndChecksInOrder) {
    // The edits mix errors and warnings in each group except the environment, so a validator that
    // sorted by severity, or stopped at the first error, could not produce the expected list.
    JobDefinition job = soundJob();
    job.schemaVersion = 3;
    job.label = "bad label";
    job.origin = Origin(std::nullopt, std::nullopt, "abc");
    job.argv = {"rel"};
    job.stdoutPath = "/Volumes/x/o.log";
    job.triggers.watchPaths = {""};
    job.triggers.calendar = {CalendarEntry(60, std::nullopt, std::nullopt, std::nullopt, std::nullopt)};
    job.triggers.atStart = true;
    // A negative interval is reported ahead of the watch paths and the calendar, while the warning
    // about atStart with an interval waits until after both.
    job.triggers.interval = -5;
    job.limits.nice = 99;
    job.limits.exitTimeoutSeconds = 0;
    job.policy.runAs = RunAs::root;
    job.policy.sessionType = "System";
    // PASSWORD is written first, but the empty name is expected first: the environment is reported
    // in name order, and an empty string sorts before any other.
    job.env.values = {{"PASSWORD", EnvValue::literal("x")}, {"", EnvValue::literal("y")}};

    // Holds severity and code only, because the exact paths and messages are covered by the table
    // above.
    const std::vector<std::pair<ValidationIssue::Severity, C>> expected = {
        {W, C::schemaVersionNewer},     {E, C::labelInvalid},       {E, C::originShaInvalid},
        {E, C::argvProgramNotAbsolute}, {W, C::logPathOnVolume},    {E, C::intervalNotPositive},
        {E, C::watchPathInvalid},       {E, C::calendarOutOfRange}, {W, C::intervalWithAtStart},
        {E, C::niceOutOfRange},         {W, C::exitTimeoutZero},    {E, C::rootProgramNotAbsolute},
        {W, C::rootNeedsOwnerApproval}, {W, C::sessionTypeNotAqua}, {E, C::envKeyInvalid},
        {E, C::envInlineSecret},
    };
    const std::vector<ValidationIssue> issues = job.validate();
    std::vector<std::pair<ValidationIssue::Severity, C>> got;
    for (const ValidationIssue& issue : issues) {
        got.emplace_back(issue.severity, issue.code);
    }
    EXPECT_EQ(got, expected) << describe(issues);
    // Position 14 is the issue for the empty variable name, whose path is the bare prefix with
    // nothing after it.
    EXPECT_EQ(issues.at(14).path, "env.");
    // A second call must give the same list, so validating may not leave anything behind in the
    // job.
    EXPECT_EQ(job.validate(), issues);

    // The groups called one by one on the caller's list give the same list.
    std::vector<ValidationIssue> own;
    // Each group appends to the caller's list and leaves earlier entries in place. The calls must
    // keep this order to match validate(); swapping two of them would move their issues.
    job.checkSchemaAndLabel(own);
    job.checkCommandAndPaths(own);
    job.checkTriggers(own);
    job.checkLimitsAndPolicy(own);
    job.checkEnvironment(own);
    EXPECT_EQ(own, issues);
}

TEST(JobValidation, LabelRule) {
    // One character plus 199 makes exactly 200, the longest label allowed; the case that appends
    // "c" has 201 and must fail.
    const std::string allowed200 = "a" + std::string(199, 'b');
    struct Case {
        std::string label;
        bool valid;
    };
    // Letters means ASCII letters, so the two bytes of an accented e are refused, and so is a
    // trailing newline. Dots may end a label or stand singly inside it, but not side by side.
    const Case cases[] = {
        {"com.example.job", true},
        {"_private", true},
        {"9lives-and_more.x", true},
        {allowed200, true},
        {allowed200 + "c", false},
        {"", false},
        {".hidden", false},
        {"-dash", false},
        {"has blank", false},
        {"a/b", false},
        {"caf\xC3\xA9", false},
        {"line\n", false},
        {"a..b", false},  // the state store refuses such a label: the job could never run
        {"..", false},
        {"a.", true},
    };
    for (const Case& c : cases) {
        JobDefinition job = soundJob();
        job.label = c.label;
        const auto issues = job.validate();
        // The schema version is sound here and the label is checked next, so a label issue is
        // always the first in the list.
        const bool flagged = !issues.empty() && issues.front().code == C::labelInvalid;
        EXPECT_EQ(!flagged, c.valid) << "'" << c.label << "': " << describe(issues);
    }
}

TEST(JobValidation, SecretNamesNeedAKeychainReference) {
    struct Case {
        const char* name;
        bool flagged;
    };
    // A secret word counts anywhere in the name and in either case, which is why MY_TOKEN_COUNT is
    // flagged. Names ending in _FILE, _DIR or _PATH are spared, as they say where a secret lies
    // rather than hold it. The long s literal is split because "e" and "c" are hex digits and
    // would otherwise be read as part of the \xBF escape.
    const Case cases[] = {
        {"API_TOKEN", true},
        {"MY_TOKEN_COUNT", true},
        {"db_api_key", true},
        {"github_apikey", true},
        {"Client_Secret", true},
        {"SSH_PRIVATE_KEY", true},
        {"PASSWD", true},
        {"AWS_CREDENTIALS", true},
        {"TOKEN_FILE", false},
        {"ssh_private_key_path", false},
        {"SECRET_DIR", false},
        {"HOME", false},
        {"\xC5\xBF"
         "ecret",
         true},  // "ſecret": long s upper-cases to S
        {"my_secret_file", false},
    };
    for (const Case& c : cases) {
        JobDefinition job = soundJob();
        job.env.values = {{c.name, EnvValue::literal("value")}};
        // Any issue counts as flagged, which works because the variable is the only thing changed
        // in a sound job.
        const bool flagged = !job.validate().empty();
        EXPECT_EQ(flagged, c.flagged) << c.name;
    }
}

TEST(JobValidation, LongestMonthDecidesReachableDates) {
    struct Case {
        std::int64_t month;
        std::int64_t day;
        bool reachable;
    };
    // February is taken at its leap-year length, so day 29 is reachable and day 30 is not. For the
    // 30-day months, 30 passes and 31 fails.
    const Case cases[] = {{1, 31, true},  {2, 29, true},  {2, 30, false},  {4, 30, true},  {4, 31, false},
                          {6, 31, false}, {9, 31, false}, {11, 31, false}, {12, 31, true}, {7, 31, true}};
    for (const Case& c : cases) {
        JobDefinition job = soundJob();
        // The weekday stays unset, since giving one would switch the date test off. The day comes
        // before the month here, the reverse of the case table.
        job.triggers.calendar = {CalendarEntry(std::nullopt, std::nullopt, c.day, std::nullopt, c.month)};
        EXPECT_EQ(job.validate().empty(), c.reachable) << c.month << "/" << c.day;
    }
}

}  // namespace
}  // namespace marnow
