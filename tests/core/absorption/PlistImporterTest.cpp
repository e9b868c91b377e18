/*
 * Checks how the importer turns a launchd property list into a job, a keep-native result, a
 * foreign result or an error. The helpers build XML text around a few given keys and run it
 * through an importer whose home directory and file check are fixed, so the results do not hang on
 * the files of the machine. The tests go from errors, through the fields of a clean job, to loaded
 * state, unsupported keys, triggers, secrets and warnings, with tables where small differences in
 * the input decide the result.
 */
#include "core/absorption/PlistImporter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ledger/LedgerHash.hpp"
#include "tests/support/BinaryPlist.hpp"

namespace marnow {
namespace {

const std::string H = "/Users/o";
// Built from H, so it has to stay below it: within one file such constants are initialised in the
// order of their definitions.
const std::string kProgram = "<key>ProgramArguments</key><array><string>" + H + "/bin/tool</string></array>";

std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "</dict></plist>\n";
}

// A plist of the owner's with the label com.owner.job, the program
// H/bin/tool and the given extra keys.
std::string ownJob(const std::string& keys) {
    return plist("<key>Label</key><string>com.owner.job</string>" + kProgram + keys);
}

// Runs one list through a fresh importer. With the defaults no label counts as loaded and the
// domain is left open, so the source path, under LaunchAgents, is what decides it. The one flag
// filesExist answers for every path asked about.
ImportResult import(const std::string& data, std::set<std::string> loaded = {},
                    std::optional<PlistDomain> domain = std::nullopt,
                    std::optional<std::string> source = std::string("/Users/o/Library/LaunchAgents/x.plist"),
                    bool filesExist = true) {
    const PlistImporter importer =
        PlistImporter::standard(H, [filesExist](const std::string&) { return filesExist; });
    return importer.importPlist(data, source, loaded, domain);
}

PlistImportError importError(const std::string& data) {
    try {
        import(data);
    } catch (const PlistImportError& error) {
        return error;
    }
    // The failure is recorded explicitly because the error returned below is just a filler and
    // could equal the one the caller expects.
    ADD_FAILURE() << "no error";
    return PlistImportError::notAPropertyList();
}

TEST(PlistImporter, ErrorsBeforeAnyMapping) {
    // Exactly 1 MiB is read (and fails later as no property list); one more
    // byte is refused before parsing.
    std::string big = ownJob("");
    // The list is padded with maxPlistBytes minus its own size in spaces, between the XML
    // declaration and the root element, where white space is allowed. It stays a valid list of
    // exactly the limit, so it still imports.
    big.insert(big.find("<plist"), std::string(PlistImporter::maxPlistBytes - big.size(), ' '));
    ASSERT_EQ(big.size(), PlistImporter::maxPlistBytes);
    EXPECT_NO_THROW(import(big));
    // The error carries the actual size: 1048576 + 1 = 1048577 bytes.
    EXPECT_EQ(importError(big + " "), PlistImportError::tooLarge(1048577));

    // A label that is absent, empty or not a string counts as missing in each case.
    EXPECT_EQ(importError(plist("")), PlistImportError::missingLabel());
    EXPECT_EQ(importError(plist("<key>Label</key><string></string>")), PlistImportError::missingLabel());
    EXPECT_EQ(importError(plist("<key>Label</key><integer>1</integer>")), PlistImportError::missingLabel());
    EXPECT_EQ(importError("<plist version=\"1.0\"><array/></plist>"), PlistImportError::notADictionary());
    EXPECT_EQ(importError("\x01\x02 random bytes \xFF"),
              PlistImportError::notAPropertyList("it is neither well-formed XML nor a binary property list"));
    // A list of few bytes and many values: refused with the reader's limit.
    const std::string values = test::plistValueBomb(7, 7, "com.owner.values");
    // The limit is on the memory the decoded values take, not on the length of the input, so a
    // short list can exceed it. The message quotes the input length, which is why the expected
    // text is built from values.size().
    EXPECT_EQ(
        importError(values).text(),
        "not a property list: decoded, it would take more than 1048576 bytes of memory, the most a list of " +
            std::to_string(values.size()) + " bytes may take");
    EXPECT_EQ(PlistImportError::tooLarge(5).name(), "tooLarge");
}

TEST(PlistImporter, CleanJobAndItsFixedParts) {
    const std::string data = ownJob("<key>StartInterval</key><integer>300</integer>");
    const ImportResult result = import(data);
    const ImportResult::Job* job = result.ifJob();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->job.label, "com.owner.job");
    EXPECT_EQ(job->job.argv, std::vector<std::string>{H + "/bin/tool"});
    EXPECT_EQ(job->job.triggers.interval, 300);
    EXPECT_FALSE(job->job.triggers.manual);
    EXPECT_FALSE(job->job.enabled);
    EXPECT_EQ(job->job.notes, "Imported from launchd plist; original label kept in origin.label.");
    ASSERT_TRUE(job->job.origin);
    EXPECT_EQ(job->job.origin->importedFrom, "/Users/o/Library/LaunchAgents/x.plist");
    EXPECT_EQ(job->job.origin->label, "com.owner.job");
    // The hash is over the bytes exactly as given to the importer, so a reformatted list with the
    // same content hashes differently.
    EXPECT_EQ(job->job.origin->plistSha256, LedgerHash::sha256Hex(data));
    // The list sets neither limit; 10 and 20 seconds are launchd's own defaults for
    // ThrottleInterval and ExitTimeOut.
    EXPECT_EQ(job->job.limits.throttleSeconds, 10);
    EXPECT_EQ(job->job.limits.exitTimeoutSeconds, 20);
    EXPECT_EQ(job->report.scriptPath, H + "/bin/tool");
    EXPECT_TRUE(job->report.unsupportedKeys.empty());
    EXPECT_EQ(result.label(), "com.owner.job");
}

TEST(PlistImporter, LoadedStateAndDomain) {
    const std::string loadedLabel = "com.owner.job";
    // A job is enabled when its label is loaded and the list does not disable it; the lines below
    // take away one condition at a time. The pointer from ifJob is read while the temporary result
    // still lives, so it must not be stored past the statement.
    EXPECT_TRUE(import(ownJob(""), {loadedLabel}).ifJob()->job.enabled);
    EXPECT_TRUE(import(ownJob(""), {loadedLabel}).ifJob()->report.loaded);
    EXPECT_FALSE(import(ownJob("<key>Disabled</key><true/>"), {loadedLabel}).ifJob()->job.enabled);
    EXPECT_FALSE(import(ownJob(""), {}).ifJob()->job.enabled);

    // A daemon by its path: root, disabled although loaded and not disabled.
    const ImportResult daemon =
        import(plist("<key>Label</key><string>com.tandry.d</string>" + kProgram), {"com.tandry.d"},
               std::nullopt, std::string("/Library/LaunchDaemons/x.plist"));
    ASSERT_NE(daemon.ifJob(), nullptr);
    EXPECT_EQ(daemon.ifJob()->job.policy.runAs, RunAs::root);
    EXPECT_FALSE(daemon.ifJob()->job.enabled);
    // The domain, when given, decides over the path.
    EXPECT_EQ(import(ownJob(""), {}, PlistDomain::userAgent, std::string("/Library/LaunchDaemons/x.plist"))
                  .ifJob()
                  ->job.policy.runAs,
              RunAs::user);
    // The program is the same as for the daemon above, so the label decides: com.tandry.d is
    // accepted and com.fennlow.d is not. The domain given here overrides the default source path
    // under LaunchAgents.
    const ImportResult notOurDaemon = import(
        plist("<key>Label</key><string>com.fennlow.d</string>" + kProgram), {}, PlistDomain::systemDaemon);
    ASSERT_NE(notOurDaemon.ifForeign(), nullptr);
    EXPECT_EQ(notOurDaemon.ifForeign()->reason, "system daemon not owned by the tessel");
}

// The unsupported entries of a plist, or "job" when it imports cleanly.
std::vector<std::string> unsupportedOf(const std::string& keys) {
    const ImportResult result = import(ownJob(keys));
    const ImportReport* report = result.report();
    // A foreign result has no report, and the word returned keeps it from passing for a clean
    // import, which gives an empty list.
    if (report == nullptr) {
        return {"foreign"};
    }
    return report->unsupportedKeys;
}

TEST(PlistImporter, StrictTypesAndUnsupportedKeys) {
    using V = std::vector<std::string>;
    // Values are not converted: a real 5.0 for Nice or the integer 1 for RunAtLoad makes the key
    // unsupported. Program passes when it repeats the first argument and is unsupported when it
    // names another file. Entries come out sorted, so Sockets precedes UserName though it is
    // written second, and a fault inside a dictionary is named with a dotted path such as
    // StartCalendarInterval.Hour.
    const struct {
        std::string keys;
        V unsupported;
    } cases[] = {
        {"<key>Nice</key><real>5.0</real>", {"Nice"}},
        {"<key>RunAtLoad</key><integer>1</integer>", {"RunAtLoad"}},
        {"<key>StartInterval</key><true/>", {"StartInterval"}},
        {"<key>Disabled</key><string>yes</string>", {"Disabled"}},
        {"<key>ThrottleInterval</key><integer>0</integer>", {}},
        {"<key>ProcessType</key><string>background</string>", {"ProcessType"}},
        {"<key>ProcessType</key><string>Interactive</string>", {}},
        {"<key>LimitLoadToSessionType</key><array><string>Aqua</string></array>", {}},
        {"<key>LimitLoadToSessionType</key><array><string>Aqua</string><string>LoginWindow</string></array>",
         {"LimitLoadToSessionType"}},
        {"<key>WatchPaths</key><array><string>/a</string><integer>1</integer></array>", {"WatchPaths"}},
        {"<key>WorkingDirectory</key><array/>", {"WorkingDirectory"}},
        {"<key>EnvironmentVariables</key><string>A=1</string>", {"EnvironmentVariables"}},
        {"<key>EnvironmentVariables</key><dict><key>N</key><integer>1</integer></dict>",
         {"EnvironmentVariables.N"}},
        {"<key>Program</key><string>/usr/bin/env</string>", {"Program"}},
        {"<key>Program</key><string>" + H + "/bin/tool</string>", {}},
        {"<key>UserName</key><string>root</string><key>Sockets</key><dict/>", {"Sockets", "UserName"}},
        // Two calendar dictionaries with the same bad key give one entry.
        {"<key>StartCalendarInterval</key><array><dict><key>Second</key><integer>1</integer></dict>"
         "<dict><key>Second</key><integer>2</integer></dict></array>",
         {"StartCalendarInterval.Second"}},
        {"<key>StartCalendarInterval</key><dict><key>Hour</key><string>3</string></dict>",
         {"StartCalendarInterval.Hour"}},
        {"<key>StartCalendarInterval</key><array><string>x</string></array>", {"StartCalendarInterval"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unsupportedOf(c.keys), c.unsupported) << c.keys;
    }
}

TEST(PlistImporter, KeepNativeReasonsAndValidation) {
    const ImportResult one = import(ownJob("<key>Sockets</key><dict/>"));
    ASSERT_NE(one.ifKeepNative(), nullptr);
    EXPECT_EQ(one.ifKeepNative()->reason, "unsupported launchd key: Sockets");
    EXPECT_EQ(one.ifKeepNative()->job.policy.keepNative, "unsupported launchd key: Sockets");
    EXPECT_FALSE(one.ifKeepNative()->job.enabled);
    const ImportResult two = import(ownJob("<key>Sockets</key><dict/><key>UserName</key><string>x</string>"));
    EXPECT_EQ(two.ifKeepNative()->reason, "unsupported launchd keys: Sockets, UserName");

    // A job the validation refuses names its first error.
    const ImportResult minute75 =
        import(ownJob("<key>StartCalendarInterval</key><dict><key>Minute</key><integer>75</integer></dict>"));
    ASSERT_NE(minute75.ifKeepNative(), nullptr);
    // Searching with rfind from position 0 can match only at the beginning, so the result 0 means
    // the reason starts with this text; what follows is left open. The index 0 names the first
    // calendar entry, whose minute 75 lies beyond 59.
    EXPECT_EQ(minute75.ifKeepNative()->reason.rfind(
                  "not representable: calendarOutOfRange at triggers.calendar[0]", 0),
              0u)
        << minute75.ifKeepNative()->reason;

    // An owner's app item stays native, and unsupported keys add to it.
    const ImportResult app =
        import(plist("<key>Label</key><string>com.tandry.helper</string><key>Program</key>"
                     "<string>/Applications/T.app/Contents/MacOS/t</string><key>MachServices</key><dict/>"),
               {"com.tandry.helper"});
    ASSERT_NE(app.ifKeepNative(), nullptr);
    EXPECT_EQ(app.ifKeepNative()->reason,
              "native app item (a program inside an app bundle); unsupported launchd key: MachServices");
    // The label was passed as loaded, yet the keep-native job stays switched off.
    EXPECT_FALSE(app.ifKeepNative()->job.enabled);
}

// Fixes which KeepAlive values map to a mode. SuccessfulExit false alone means onFailure, and with
// Crashed true it means crashedOrFailed. When one of the two has an unsupported value the mode
// falls back to never, not to the half that was understood: SuccessfulExit false with Crashed
// false gives never and reports KeepAlive.Crashed.
TEST(PlistImporter, KeepAliveTable) {
    const struct {
        std::string value;
        KeepAliveMode mode;
        std::vector<std::string> unsupported;
    } cases[] = {
        {"<true/>", KeepAliveMode::always, {}},
        {"<false/>", KeepAliveMode::never, {}},
        {"<dict/>", KeepAliveMode::never, {}},
        {"<dict><key>SuccessfulExit</key><false/></dict>", KeepAliveMode::onFailure, {}},
        {"<dict><key>SuccessfulExit</key><false/><key>Crashed</key><true/></dict>",
         KeepAliveMode::crashedOrFailed,
         {}},
        {"<dict><key>SuccessfulExit</key><false/><key>Crashed</key><false/></dict>",
         KeepAliveMode::never,
         {"KeepAlive.Crashed"}},
        {"<dict><key>Crashed</key><true/></dict>", KeepAliveMode::never, {"KeepAlive.Crashed"}},
        {"<dict><key>SuccessfulExit</key><true/></dict>", KeepAliveMode::never, {"KeepAlive.SuccessfulExit"}},
        {"<dict><key>SuccessfulExit</key><integer>0</integer></dict>",
         KeepAliveMode::never,
         {"KeepAlive.SuccessfulExit"}},
        {"<dict><key>NetworkState</key><true/></dict>", KeepAliveMode::never, {"KeepAlive.NetworkState"}},
        {"<dict><key>PathState</key><string>/x</string></dict>",
         KeepAliveMode::never,
         {"KeepAlive.PathState"}},
        {"<integer>1</integer>", KeepAliveMode::never, {"KeepAlive"}},
    };
    for (const auto& c : cases) {
        const ImportResult result = import(ownJob("<key>KeepAlive</key>" + c.value));
        // The rows with unsupported keys give keep-native results, which carry a job as well, so
        // job() is used here rather than ifJob().
        EXPECT_EQ(result.job()->triggers.keepAlive.mode, c.mode) << c.value;
        EXPECT_EQ(result.report()->unsupportedKeys, c.unsupported) << c.value;
    }
    // Path-state conditions keep their Boolean entries and drop the rest.
    const ImportResult paths = import(ownJob(
        "<key>KeepAlive</key><dict><key>PathState</key><dict><key>/a</key><true/><key>/b</key>"
        "<string>x</string></dict><key>OtherJobEnabled</key><dict><key>com.x</key><false/></dict></dict>"));
    // The string under /b is dropped while /a stays, and the report names only the dictionary,
    // KeepAlive.PathState, not the path inside it.
    EXPECT_EQ(paths.job()->triggers.keepAlive.pathState,
              (std::map<std::string, bool, std::less<>>{{"/a", true}}));
    EXPECT_EQ(paths.job()->triggers.keepAlive.otherJobEnabled,
              (std::map<std::string, bool, std::less<>>{{"com.x", false}}));
    EXPECT_EQ(paths.report()->unsupportedKeys, std::vector<std::string>{"KeepAlive.PathState"});
}

TEST(PlistImporter, CalendarAndManualTrigger) {
    const ImportResult one =
        import(ownJob("<key>StartCalendarInterval</key><dict><key>Hour</key><integer>3</integer>"
                      "<key>Minute</key><integer>15</integer></dict>"));
    ASSERT_EQ(one.job()->triggers.calendar.size(), 1u);
    // CalendarEntry takes the minute first and then the hour, so 03:15 is written 15, 3; the empty
    // optionals are fields the list does not set.
    EXPECT_EQ(one.job()->triggers.calendar[0],
              CalendarEntry(15, 3, std::nullopt, std::nullopt, std::nullopt));
    const ImportResult two = import(
        ownJob("<key>StartCalendarInterval</key><array><dict><key>Weekday</key><integer>1</integer></dict>"
               "<dict><key>Month</key><integer>2</integer><key>Day</key><integer>3</integer></dict>"
               "</array>"));
    ASSERT_EQ(two.job()->triggers.calendar.size(), 2u);
    EXPECT_EQ(two.job()->triggers.calendar[0].weekday, 1);
    EXPECT_EQ(two.job()->triggers.calendar[1].month, 2);
    EXPECT_EQ(two.job()->triggers.calendar[1].day, 3);
    const ImportResult noHour =
        import(ownJob("<key>StartCalendarInterval</key><dict><key>Hour</key><string>3</string></dict>"));
    ASSERT_EQ(noHour.job()->triggers.calendar.size(), 1u);
    // The entry is kept without its hour. On its own it would fire more often than the list asks,
    // but the key is also reported as unsupported, as the table of unsupported keys shows, and the
    // list stays native.
    EXPECT_FALSE(noHour.job()->triggers.calendar[0].hour);

    // With no trigger at all the job is manual; a watched path or KeepAlive already counts as a
    // trigger.
    EXPECT_TRUE(import(ownJob("")).job()->triggers.manual);
    EXPECT_FALSE(
        import(ownJob("<key>WatchPaths</key><array><string>/tmp/x</string></array>")).job()->triggers.manual);
    EXPECT_FALSE(import(ownJob("<key>KeepAlive</key><true/>")).job()->triggers.manual);
}

TEST(PlistImporter, EnvironmentSecretsBecomeKeychainReferences) {
    // The variables differ in the ways that matter: DB_PASSWORD_FILE holds a path rather than the
    // secret, and EMPTY_SECRET has nothing to hide, so both stay literal despite their names.
    const ImportResult result = import(
        plist("<key>Label</key><string>com.owner.sync</string>" + kProgram +
              "<key>EnvironmentVariables</key><dict><key>DB_PASSWORD</key><string>hunter2</string>"
              "<key>DB_PASSWORD_FILE</key><string>/run/pw</string><key>API_TOKEN</key><string>abc</string>"
              "<key>EMPTY_SECRET</key><string></string><key>PATH</key><string>/usr/bin</string></dict>"));
    const ImportResult::Job* job = result.ifJob();
    ASSERT_NE(job, nullptr);
    const auto& env = job->job.env.values;
    // The reference is the job's label, a slash and the variable's name, which keeps equal names
    // in different jobs apart.
    EXPECT_EQ(env.at("DB_PASSWORD"), EnvValue::keychain("com.owner.sync/DB_PASSWORD"));
    EXPECT_EQ(env.at("API_TOKEN"), EnvValue::keychain("com.owner.sync/API_TOKEN"));
    EXPECT_EQ(env.at("DB_PASSWORD_FILE"), EnvValue::literal("/run/pw"));
    EXPECT_EQ(env.at("EMPTY_SECRET"), EnvValue::literal(""));
    EXPECT_EQ(env.at("PATH"), EnvValue::literal("/usr/bin"));
    // The redactions are sorted by variable name: API_TOKEN comes first although DB_PASSWORD
    // stands earlier in the list.
    EXPECT_EQ(job->report.redactedSecrets,
              (std::vector<RedactedSecret>{
                  {"API_TOKEN", "com.owner.sync/API_TOKEN", "secret-named variable"},
                  {"DB_PASSWORD", "com.owner.sync/DB_PASSWORD", "secret-named variable"}}));
    // The secret's value is nowhere in the job file.
    EXPECT_EQ(job->job.encoded().find("hunter2"), std::string::npos);

    // A secret-looking argument keeps the list native; the literal stays.
    const std::string token = std::string("gh") + "p_" + std::string(36, 'A') + "1b";
    const ImportResult argument = import(
        plist("<key>Label</key><string>com.owner.a</string><key>ProgramArguments</key><array><string>" + H +
              "/bin/tool</string><string>--token</string><string>" + token + "</string></array>"));
    ASSERT_NE(argument.ifKeepNative(), nullptr);
    // The index counts from the program: 0 is bin/tool, 1 is --token and 2 is the token. The entry
    // names the position and does not repeat the value.
    EXPECT_EQ(argument.report()->unsupportedKeys,
              std::vector<std::string>{"ProgramArguments[2] (secret-looking literal)"});
    EXPECT_EQ(argument.job()->argv.back(), token);
}

TEST(PlistImporter, WarningsFixUpsAndForeignResults) {
    const std::string worktree = H + "/Projects/p/.worktrees/w/run.sh";
    const ImportResult warned =
        import(plist("<key>Label</key><string>com.owner.w</string><key>ProgramArguments</key><array>"
                     "<string>/bin/bash</string><string>" +
                     worktree + "</string></array>"),
               {}, std::nullopt, std::nullopt, false);
    ASSERT_NE(warned.ifJob(), nullptr);
    // Both warnings name the script given to bash, not /bin/bash itself, and scriptMissing comes
    // first.
    EXPECT_EQ(warned.ifJob()->report.warnings,
              (std::vector<ImportWarning>{{ImportWarning::Code::scriptMissing, worktree},
                                          {ImportWarning::Code::worktreeScript, worktree}}));
    EXPECT_FALSE(warned.ifJob()->job.origin->importedFrom);

    const ImportResult dispatch =
        import(plist("<key>Label</key><string>com.tandry.bounded-hook-dispatch</string>" + kProgram));
    // The program is the ordinary one used throughout, so it is the label alone that sets these
    // flags, here and for the updater below.
    EXPECT_TRUE(dispatch.job()->policy.migrateLast);
    EXPECT_FALSE(dispatch.job()->policy.countsAgainstCap);
    const ImportResult updater =
        import(plist("<key>Label</key><string>com.anthropic.claude-symlink-updater</string>" + kProgram));
    EXPECT_TRUE(updater.job()->policy.readoptOnRecreate);

    // A foreign result carries no report, whatever else the list holds.
    const ImportResult foreign =
        import(plist("<key>Label</key><string>foo</string><key>Program</key><string>/usr/bin/true</string>"
                     "<key>Sockets</key><dict/><key>EnvironmentVariables</key><dict><key>TOKEN</key>"
                     "<string>x</string></dict>"));
    ASSERT_NE(foreign.ifForeign(), nullptr);
    EXPECT_EQ(foreign.ifForeign()->reason,
              "program is not an owner interpreter or tessel binary: /usr/bin/true");
    EXPECT_EQ(foreign.report(), nullptr);
    EXPECT_EQ(foreign.label(), "foo");
}

}  // namespace
}  // namespace marnow
