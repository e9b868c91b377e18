/*
 * Checks how a launchd job is handed over to the runner's own copy, through the states imported,
 * shadow, cutover and retired. MigrationLedger keeps one record per label, and the two planners
 * turn a MigrationFacts snapshot into an ordered list of steps or throw a MigrationRefusal. Plans
 * are only compared here, never carried out. facts() supplies a plain baseline, table rows change
 * a few fields of it, and run() folds plan or refusal into one Outcome so that both compare alike.
 * The last tests cover the double-run check, the gaps in native disabling and the shadow report.
 */
#include "core/migration/Migration.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace marnow {
namespace {

using S = OwnedLabelState;
using Step = MigrationStep;

// Label, origin path and time are fixed; the planner tables repeat the first two in their expected
// messages. The two flags are neighbouring bools, so swapping them at a call compiles without
// complaint.
MigrationRecord record(S state, bool wasLoaded = false, bool launchdDisabled = false,
                       std::optional<std::string> pending = std::nullopt,
                       std::optional<std::string> backup = std::nullopt, std::string sha = "ab12") {
    // The fields are filled by position, in an order that differs from the parameters: backup
    // comes before the flags here and pending after them.
    return MigrationRecord{"com.example.job",
                           state,
                           "/Users/o/Library/LaunchAgents/com.example.job.plist",
                           std::move(sha),
                           std::move(backup),
                           wasLoaded,
                           launchdDisabled,
                           std::move(pending),
                           1700000000};
}

// A label in `state` with a plist at its origin, nothing aside, launchd
// readable and not loaded, the runner's copy off and the daemon answering.
MigrationFacts facts(S state, std::optional<MigrationRecord> rec = std::nullopt) {
    MigrationFacts f;
    f.label = "com.example.job";
    f.state = state;
    // An imported label gets no record by default, which matches a ledger that has never heard of
    // it. Other states get one in the same state. A caller passing its own record must keep its
    // state in step with `state`, since nothing here compares the two.
    if (!rec && state != S::imported) {
        rec = record(state);
    }
    f.record = std::move(rec);
    f.plistAtOrigin = true;
    // The two native fields are optionals: false means launchd was read and said no, while an
    // empty value means the read failed. Rows reset them to get the second case.
    f.nativeLoaded = false;
    f.runnerReachable = true;
    f.nativeDisabled = false;
    return f;
}

// A name includes the step's argument, as in "intent:cutover", so comparing names also checks
// which intent or state a step carries.
std::vector<std::string> names(const std::vector<Step>& steps) {
    std::vector<std::string> out;
    for (const Step& step : steps) {
        out.push_back(step.name());
    }
    return out;
}

// What a planner gave: the step names and loadedNow, or the refusal's code
// and message.
struct Outcome {
    std::vector<std::string> steps;
    bool loadedNow = false;
    std::string code;
    std::string message;
};

// Catches refusals only; any other exception leaves the planner and fails the test. A refusal
// comes back with no steps and a plan with empty code and message, so a row can compare all four
// fields whichever way it went.
Outcome run(const std::function<MigrationPlan()>& planner) {
    try {
        const MigrationPlan plan = planner();
        return {names(plan.steps), plan.loadedNow, "", ""};
    } catch (const MigrationRefusal& refusal) {
        return {{}, false, std::string(refusal.code()), refusal.message()};
    }
}

TEST(MigrationLedger, BytesOmitEmptyKeysAndEndWithOneLineFeed) {
    MigrationLedger ledger({record(S::shadow)});
    // This label sorts before the one already present, so the expected text shows that upsert
    // places records by label. Its empty sha256 is still written as "", while the other record's
    // unset backup and pending vanish from the output.
    ledger.upsert(MigrationRecord{"a.first", S::cutover, "/p/a.plist", "", std::string("/s/a.plist"), true,
                                  true, std::string("cutover"), 5});
    // The exact bytes are pinned: keys in alphabetical order, two spaces per level and a line feed
    // at the end.
    EXPECT_EQ(ledger.encoded(),
              "{\n"
              "  \"records\": [\n"
              "    {\n"
              "      \"backup\": \"/s/a.plist\",\n"
              "      \"label\": \"a.first\",\n"
              "      \"launchdDisabled\": true,\n"
              "      \"pending\": \"cutover\",\n"
              "      \"plist\": \"/p/a.plist\",\n"
              "      \"sha256\": \"\",\n"
              "      \"state\": \"cutover\",\n"
              "      \"updatedAt\": 5,\n"
              "      \"wasLoaded\": true\n"
              "    },\n"
              "    {\n"
              "      \"label\": \"com.example.job\",\n"
              "      \"launchdDisabled\": false,\n"
              "      \"plist\": \"/Users/o/Library/LaunchAgents/com.example.job.plist\",\n"
              "      \"sha256\": \"ab12\",\n"
              "      \"state\": \"shadow\",\n"
              "      \"updatedAt\": 1700000000,\n"
              "      \"wasLoaded\": false\n"
              "    }\n"
              "  ],\n"
              "  \"schema\": 1\n"
              "}\n");
    const auto parsed = MigrationLedger::parse(ledger.encoded());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, ledger);
    // Keys that were left out come back as empty optionals, not as empty strings.
    EXPECT_FALSE(parsed->records[1].backup);
    EXPECT_FALSE(parsed->records[1].pending);
    EXPECT_EQ(parsed->encoded(), ledger.encoded());
}

TEST(MigrationLedger, UpsertReplacesAndKeepsOrderWhileParseKeepsFileOrder) {
    MigrationLedger ledger({record(S::shadow)});
    // Added as z.last, then a.first, around a record already there, so the order checked below can
    // only come from sorting.
    ledger.upsert(MigrationRecord{"z.last", S::shadow, "/p", "", {}, false, false, {}, 1});
    ledger.upsert(MigrationRecord{"a.first", S::shadow, "/p", "", {}, false, false, {}, 1});
    MigrationRecord changed = record(S::cutover);
    // The label is known, so its record is replaced where it stands: the size stays 3 and the
    // record remains between a.first and z.last.
    ledger.upsert(changed);
    ASSERT_EQ(ledger.records.size(), 3u);
    EXPECT_EQ(ledger.records[0].label, "a.first");
    EXPECT_EQ(ledger.records[1], changed);
    EXPECT_EQ(ledger.records[2].label, "z.last");
    EXPECT_EQ(ledger.state("com.example.job"), S::cutover);
    // An unknown label reads as imported although it has no record. A state of imported therefore
    // does not prove that the ledger holds anything for the label.
    EXPECT_EQ(ledger.state("unknown"), S::imported);
    EXPECT_FALSE(ledger.record("unknown"));

    // The text lists z before a, carries the unknown keys "extra" and "other", and sets pending to
    // null. Parsing accepts all of this: unknown keys are skipped, null counts as absent and the
    // file's order is kept, so sorting is the work of upsert alone.
    const auto parsed = MigrationLedger::parse(
        R"({"schema":1,"extra":true,"records":[)"
        R"({"label":"z","state":"retired","plist":"/p","sha256":"","wasLoaded":false,"launchdDisabled":true,"updatedAt":2,"other":1},)"
        R"({"label":"a","state":"imported","plist":"/p","sha256":"","wasLoaded":false,"launchdDisabled":false,"updatedAt":-3,"pending":null}]})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->records[0].label, "z");
    EXPECT_EQ(parsed->records[1].updatedAt, -3);
    EXPECT_FALSE(parsed->records[1].pending);
}

TEST(MigrationLedger, ParseRefusesWhatCannotBeTrusted) {
    const std::string good =
        R"({"label":"a","state":"shadow","plist":"/p","sha256":"","wasLoaded":false,"launchdDisabled":false,"updatedAt":1})";
    // The schema is inserted as raw JSON text, so a caller can choose its type as well as its
    // value. That is how 1.0 and the string "1" reach the parser; both are refused, although 1.0
    // equals 1 as a number.
    auto doc = [](const std::string& records, const std::string& schema = "1") {
        return R"({"schema":)" + schema + R"(,"records":[)" + records + "]}";
    };
    // The plain document has to parse first. Otherwise a slip in the wrapper would make the bad
    // texts fail for the wrong reason and the loop below would prove nothing.
    ASSERT_TRUE(MigrationLedger::parse(doc(good)));
    // One bad record spoils the whole document; it is not skipped. Types are strict, so 0 is no
    // boolean, 1.5 no time and 3 no backup path, and a label may appear only once, even when both
    // records are identical.
    const std::vector<std::string> bad = {
        "",
        "[]",
        "{}",
        "not json",
        doc(good, "2"),
        doc(good, "1.0"),
        doc(good, "\"1\""),
        doc(good + "," + good),
        R"({"schema":1})",
        R"({"schema":1,"records":{}})",
        doc(R"({"label":"a","state":"shadow","plist":"/p","sha256":"","wasLoaded":false,"updatedAt":1})"),
        doc(R"({"label":"a","state":"shadow","plist":"/p","sha256":"","wasLoaded":false,"launchdDisabled":false})"),
        doc(R"({"label":"a","state":"paused","plist":"/p","sha256":"","wasLoaded":false,"launchdDisabled":false,"updatedAt":1})"),
        doc(R"({"label":"a","state":"shadow","plist":"/p","sha256":"","wasLoaded":0,"launchdDisabled":false,"updatedAt":1})"),
        doc(R"({"label":"a","state":"shadow","plist":"/p","sha256":"","wasLoaded":false,"launchdDisabled":false,"updatedAt":1.5})"),
        doc(R"({"label":"a","state":"shadow","plist":"/p","sha256":"","wasLoaded":false,"launchdDisabled":false,"updatedAt":1,"backup":3})"),
        doc("1"),
    };
    for (const std::string& text : bad) {
        EXPECT_FALSE(MigrationLedger::parse(text)) << text;
    }
}

TEST(MigrationStep, NamesAndNativeTouch) {
    // Moving the plist counts as touching the native side, like bootout, bootstrap and the
    // launchctl steps. The ledger, runner and verify steps do not.
    const std::vector<std::pair<Step, std::pair<std::string, bool>>> table = {
        {Step::recordIntent("cutover"), {"intent:cutover", false}},
        {Step::setState(S::retired), {"state:retired", false}},
        {Step::bootout(), {"bootout", true}},
        {Step::disableNative(), {"launchctl-disable", true}},
        {Step::runnerEnable(), {"runner-enable", false}},
        {Step::verifyFirstRun(), {"verify-first-run", false}},
        {Step::runnerDisable(), {"runner-disable", false}},
        {Step::verifyBackupSha(), {"verify-sha256", false}},
        {Step::movePlistToBackup(), {"move-plist-aside", true}},
        {Step::movePlistBack(), {"move-plist-back", true}},
        {Step::enableNative(), {"launchctl-enable", true}},
        {Step::bootstrap(), {"bootstrap", true}},
    };
    for (const auto& [step, expected] : table) {
        EXPECT_EQ(step.name(), expected.first);
        EXPECT_EQ(step.touchesNative(), expected.second) << expected.first;
    }
    // Equality covers the argument too, not just the kind of step.
    EXPECT_NE(Step::recordIntent("cutover"), Step::recordIntent("retire"));
    EXPECT_NE(Step::setState(S::shadow), Step::setState(S::cutover));
    // A plan that only writes a state leaves the native job alone and is still not a no-op.
    MigrationPlan plan{"x", S::imported, S::shadow, {Step::setState(S::shadow)}, false};
    EXPECT_FALSE(plan.touchesNative());
    EXPECT_FALSE(plan.isNoOp());
    // One native step is enough to change the answer for the whole plan.
    plan.steps.push_back(Step::bootstrap());
    EXPECT_TRUE(plan.touchesNative());
}

TEST(MigrationRefusal, MessagesAndCodes) {
    struct Row {
        MigrationRefusal refusal;
        std::string code;
        std::string message;
    };
    // Codes are coarser than refusals: four of these rows share "invalidState", so only the
    // message tells them apart. Four factories pass their text through unchanged, while the others
    // build the sentence, some from a path or hashes.
    const std::vector<Row> rows = {
        {MigrationRefusal::invalidTransition("t"), "invalidState", "t"},
        {MigrationRefusal::bothEnabled("b"), "nativeLoaded", "b"},
        {MigrationRefusal::plistMissing("/p"), "invalidState", "the native plist is not at /p"},
        {MigrationRefusal::destinationExists("/d"), "conflict",
         "/d already exists; it is never overwritten (a plist was recreated there?)"},
        {MigrationRefusal::shaMismatch("e", "a", "/p"), "shaMismatch",
         "/p has sha256 a but the ledger recorded e; the plist is not byte-identical, so nothing was moved"},
        {MigrationRefusal::notMigratable("n"), "invalidState", "n"},
        {MigrationRefusal::nothingToRollBack("r"), "invalidState", "r"},
        {MigrationRefusal::launchdUnobserved(), "launchdUnobserved",
         "could not read launchd state; no change was made (a read that fails is not 'nothing is loaded')"},
        {MigrationRefusal::daemonUnreachable(), "daemonUnreachable",
         "the daemon is not running; a cutover of a loaded job must verify its first run, so nothing was "
         "changed"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.refusal.code(), row.code) << row.message;
        EXPECT_EQ(row.refusal.message(), row.message);
    }
    // Same code, path and expected hash; the differing actual hash alone makes the two unequal.
    EXPECT_NE(MigrationRefusal::shaMismatch("e", "a", "/p"), MigrationRefusal::shaMismatch("e", "b", "/p"));
}

// Every move and refusal of the forward planner: from x target x facts.
TEST(MigrationPlanner, ForwardTable) {
    // Label and path must match the values fixed in record() and facts(), because the planner
    // builds its messages from those. Change them together.
    const std::string L = "com.example.job";
    const std::string plist = "/Users/o/Library/LaunchAgents/com.example.job.plist";
    const std::string unobserved =
        "could not read launchd state; no change was made (a read that fails is not 'nothing is loaded')";
    struct Row {
        // The defaults let a row that expects a plan stop after its steps. loadedNow stands before
        // the code, so a refusal has to spell out false to reach the code and message.
        Row(std::string n, S t, MigrationFacts f, std::vector<std::string> s, bool l = false,
            std::string c = "", std::string m = "")
            : name(std::move(n)),
              to(t),
              facts(std::move(f)),
              steps(std::move(s)),
              loadedNow(l),
              code(std::move(c)),
              message(std::move(m)) {}
        std::string name;
        S to;
        MigrationFacts facts;
        std::vector<std::string> steps;  // empty: refused
        bool loadedNow;
        std::string code;
        std::string message;
    };
    // Takes the facts by value, so a row changes its own copy and the baseline passed in stays as
    // it was.
    auto with = [](MigrationFacts f, const std::function<void(MigrationFacts&)>& change) {
        change(f);
        return f;
    };
    const std::vector<Row> rows = {
        // Order rules.
        {"same state", S::shadow, facts(S::shadow), {}, false, "invalidState", L + " is already shadow"},
        {"imported to imported",
         S::imported,
         facts(S::imported),
         {},
         false,
         "invalidState",
         L + " is already imported"},
        {"back",
         S::imported,
         facts(S::cutover),
         {},
         false,
         "invalidState",
         L + " is cutover; going back to imported is 'rollback', not 'migrate'"},
        {"retired to cutover",
         S::cutover,
         facts(S::retired),
         {},
         false,
         "invalidState",
         L + " is retired; going back to cutover is 'rollback', not 'migrate'"},
        {"skip to cutover",
         S::cutover,
         facts(S::imported),
         {},
         false,
         "invalidState",
         L + " is imported; the next step is shadow (add -> verify -> remove, one step at a time)"},
        {"skip to retired",
         S::retired,
         facts(S::imported),
         {},
         false,
         "invalidState",
         L + " is imported; the next step is shadow (add -> verify -> remove, one step at a time)"},
        {"shadow skip to retired",
         S::retired,
         facts(S::shadow),
         {},
         false,
         "invalidState",
         L + " is shadow; the next step is cutover (add -> verify -> remove, one step at a time)"},
        // A pending intent blocks every one-step move, whatever else holds.
        {"pending",
         S::cutover,
         facts(S::shadow, record(S::shadow, true, true, "cutover")),
         {},
         false,
         "invalidState",
         "an earlier cutover of " + L + " did not finish; run 'rollback " + L + "' first"},
        {"pending with launchd unread",
         S::retired,
         with(facts(S::cutover, record(S::cutover, true, true, "retire")),
              [](MigrationFacts& f) {
                  // Both launchd reads have failed, yet the expected refusal names the unfinished
                  // retire: a pending intent is reported ahead of unread launchd state.
                  f.nativeLoaded.reset();
                  f.nativeDisabled.reset();
              }),
         {},
         false,
         "invalidState",
         "an earlier retire of " + L + " did not finish; run 'rollback " + L + "' first"},
        // To shadow.
        {"to shadow", S::shadow, facts(S::imported), {"state:shadow"}},
        {"to shadow, runner on, launchd unread",
         S::shadow,
         with(facts(S::imported),
              [](MigrationFacts& f) {
                  // The failed read matters only because the runner's copy is on, since a loaded
                  // native job would then run beside it. With the copy off, the same failed read
                  // still gives a plan, as a row below shows.
                  f.runnerEnabled = true;
                  f.nativeLoaded.reset();
              }),
         {},
         false,
         "launchdUnobserved",
         unobserved},
        {"to shadow, runner on, loaded",
         S::shadow,
         with(facts(S::imported),
              [](MigrationFacts& f) {
                  // Going to shadow only writes a state, but it is refused while both copies are
                  // active.
                  f.runnerEnabled = true;
                  f.nativeLoaded = true;
              }),
         {},
         false,
         "nativeLoaded",
         L + ": the native job is loaded and the runner's copy is enabled; disable the runner's copy first"},
        {"to shadow, runner on, not loaded",
         S::shadow,
         with(facts(S::imported), [](MigrationFacts& f) { f.runnerEnabled = true; }),
         {"state:shadow"}},
        {"to shadow, launchd unread, runner off",
         S::shadow,
         with(facts(S::imported), [](MigrationFacts& f) { f.nativeLoaded.reset(); }),
         {"state:shadow"}},
        // To cutover.
        {"cutover, launchd unread",
         S::cutover,
         with(facts(S::shadow), [](MigrationFacts& f) { f.nativeLoaded.reset(); }),
         {},
         false,
         "launchdUnobserved",
         unobserved},
        {"cutover, no plist",
         S::cutover,
         with(facts(S::shadow), [](MigrationFacts& f) { f.plistAtOrigin = false; }),
         {},
         false,
         "invalidState",
         "the native plist is not at " + plist},
        {"cutover, no plist, no record",
         S::cutover,
         with(facts(S::shadow),
              [](MigrationFacts& f) {
                  // facts() has filled in a record, so it must be taken out again. Without one
                  // there is no path to quote, and the message falls back to "its original path".
                  f.plistAtOrigin = false;
                  f.record.reset();
              }),
         {},
         false,
         "invalidState",
         "the native plist is not at its original path"},
        {"cutover, not loaded, copy aside",
         S::cutover,
         with(facts(S::shadow), [](MigrationFacts& f) { f.plistInBackup = true; }),
         {},
         false,
         "conflict",
         "migrated-plists/" + L +
             ".plist already exists; it is never overwritten (a plist was recreated there?)"},
        {"cutover, not loaded",
         S::cutover,
         facts(S::shadow),
         {"intent:cutover", "launchctl-disable", "move-plist-aside", "state:cutover"}},
        {"cutover, not loaded, daemon down",
         S::cutover,
         with(facts(S::shadow), [](MigrationFacts& f) { f.runnerReachable = false; }),
         {"intent:cutover", "launchctl-disable", "move-plist-aside", "state:cutover"}},
        {"cutover, loaded, daemon down",
         S::cutover,
         with(facts(S::shadow),
              [](MigrationFacts& f) {
                  // A silent daemon blocks only the loaded case, whose plan contains
                  // verify-first-run. The row before this one has the same silent daemon with an
                  // unloaded job and still gets its four steps.
                  f.nativeLoaded = true;
                  f.runnerReachable = false;
              }),
         {},
         false,
         "daemonUnreachable",
         "the daemon is not running; a cutover of a loaded job must verify its first run, so nothing was "
         "changed"},
        {"cutover, loaded",
         S::cutover,
         with(facts(S::shadow), [](MigrationFacts& f) { f.nativeLoaded = true; }),
         {"intent:cutover", "bootout", "launchctl-disable", "runner-enable", "verify-first-run",
          "state:cutover"},
         true},
        {"cutover, loaded, copy aside too",
         S::cutover,
         with(facts(S::shadow),
              [](MigrationFacts& f) {
                  // A leftover copy aside is no conflict here, because the cutover of a loaded job
                  // leaves the plist in place. The unloaded case, which would move the plist onto
                  // that copy, is refused.
                  f.nativeLoaded = true;
                  f.plistInBackup = true;
              }),
         {"intent:cutover", "bootout", "launchctl-disable", "runner-enable", "verify-first-run",
          "state:cutover"},
         true},
        {"cutover, loaded, runner on",
         S::cutover,
         with(facts(S::shadow),
              [](MigrationFacts& f) {
                  f.nativeLoaded = true;
                  f.runnerEnabled = true;
              }),
         {},
         false,
         "nativeLoaded",
         L + ": the native job is loaded and the runner's copy is enabled; disable the runner's copy first"},
        // To retired, plist aside (not loaded at cutover).
        {"retire aside",
         S::retired,
         with(facts(S::cutover),
              [](MigrationFacts& f) {
                  // The default record has wasLoaded false, so the cutover has already moved the
                  // plist aside. Retiring then needs no move and no intent step.
                  f.plistAtOrigin = false;
                  f.plistInBackup = true;
              }),
         {"launchctl-disable", "state:retired"}},
        {"retire aside, already disabled",
         S::retired,
         with(facts(S::cutover),
              [](MigrationFacts& f) {
                  f.plistAtOrigin = false;
                  f.plistInBackup = true;
                  // With the native job already disabled, launchctl-disable drops out and only the
                  // state step is left.
                  f.nativeDisabled = true;
                  f.runnerEnabled = true;
                  // An unread load state does not stop this path, in contrast to retiring a plist
                  // that is still in place.
                  f.nativeLoaded.reset();
              }),
         {"state:retired"}},
        {"retire aside, overrides unread",
         S::retired,
         with(facts(S::cutover),
              [](MigrationFacts& f) {
                  f.plistAtOrigin = false;
                  f.plistInBackup = true;
                  // Without this reading the planner cannot tell whether launchctl-disable is
                  // still needed, so it refuses and does not guess.
                  f.nativeDisabled.reset();
              }),
         {},
         false,
         "launchdUnobserved",
         unobserved},
        {"retire aside, plist back at origin",
         S::retired,
         with(facts(S::cutover), [](MigrationFacts& f) { f.plistInBackup = true; }),
         {},
         false,
         "invalidState",
         L + ": the plist is not where a cutover left it; run 'rollback " + L + "'"},
        {"retire aside, copy gone",
         S::retired,
         with(facts(S::cutover), [](MigrationFacts& f) { f.plistAtOrigin = false; }),
         {},
         false,
         "invalidState",
         L + ": the plist is not where a cutover left it; run 'rollback " + L + "'"},
        // To retired, plist in place (loaded at cutover).
        {"retire in place",
         S::retired,
         facts(S::cutover, record(S::cutover, true, true)),
         {"intent:retire", "launchctl-disable", "move-plist-aside", "state:retired"}},
        {"retire in place, disabled",
         S::retired,
         with(facts(S::cutover, record(S::cutover, true, true)),
              [](MigrationFacts& f) { f.nativeDisabled = true; }),
         {"intent:retire", "move-plist-aside", "state:retired"}},
        {"retire in place, plist gone",
         S::retired,
         with(facts(S::cutover, record(S::cutover, true, true)),
              [](MigrationFacts& f) { f.plistAtOrigin = false; }),
         {},
         false,
         "invalidState",
         "the native plist is not at " + plist},
        {"retire in place, launchd unread",
         S::retired,
         with(facts(S::cutover, record(S::cutover, true, true)),
              [](MigrationFacts& f) { f.nativeLoaded.reset(); }),
         {},
         false,
         "launchdUnobserved",
         unobserved},
        {"retire in place, loaded again",
         S::retired,
         with(facts(S::cutover, record(S::cutover, true, true)),
              [](MigrationFacts& f) { f.nativeLoaded = true; }),
         {},
         false,
         "nativeLoaded",
         L + ": launchd has the native job loaded again; it is not retired while it can run"},
        {"retire in place, copy aside",
         S::retired,
         with(facts(S::cutover, record(S::cutover, true, true)),
              [](MigrationFacts& f) { f.plistInBackup = true; }),
         {},
         false,
         "conflict",
         "migrated-plists/" + L +
             ".plist already exists; it is never overwritten (a plist was recreated there?)"},
        {"retire in place, overrides unread",
         S::retired,
         with(facts(S::cutover, record(S::cutover, true, true)),
              [](MigrationFacts& f) { f.nativeDisabled.reset(); }),
         {},
         false,
         "launchdUnobserved",
         unobserved},
    };
    for (const Row& row : rows) {
        const Outcome got = run([&] { return Migration::plan(row.to, row.facts); });
        EXPECT_EQ(got.steps, row.steps) << row.name;
        EXPECT_EQ(got.loadedNow, row.loadedNow) << row.name;
        EXPECT_EQ(got.code, row.code) << row.name;
        EXPECT_EQ(got.message, row.message) << row.name;
    }
    // Outcome drops label, from and to, so the table cannot notice a mistake in them; one plan is
    // checked directly.
    const MigrationPlan plan = Migration::plan(S::shadow, facts(S::imported));
    EXPECT_EQ(plan.label, L);
    EXPECT_EQ(plan.from, S::imported);
    EXPECT_EQ(plan.to, S::shadow);
}

TEST(MigrationPlanner, RollbackTable) {
    const std::string L = "com.example.job";
    const std::string plist = "/Users/o/Library/LaunchAgents/com.example.job.plist";
    struct Row {
        // There is no loadedNow column, because the loop expects false for each row. `strict`
        // comes before the facts here but after them in the call to rollbackPlan.
        Row(std::string n, S t, bool st, MigrationFacts f, std::vector<std::string> s, std::string c = "",
            std::string m = "")
            : name(std::move(n)),
              to(t),
              strict(st),
              facts(std::move(f)),
              steps(std::move(s)),
              code(std::move(c)),
              message(std::move(m)) {}
        std::string name;
        S to;
        // Decides what a changed plist at the origin does: strict refuses with shaMismatch,
        // otherwise the usual steps are planned. An empty recorded hash gives nothing to compare
        // with, so even a strict rollback goes on.
        bool strict;
        MigrationFacts facts;
        std::vector<std::string> steps;
        std::string code;
        std::string message;
    };
    auto with = [](MigrationFacts f, const std::function<void(MigrationFacts&)>& change) {
        change(f);
        return f;
    };
    // The four usual situations.
    const MigrationFacts loadedCutover = with(facts(S::cutover, record(S::cutover, true, true)), [](auto& f) {
        f.runnerEnabled = true;
        f.nativeDisabled = true;
    });
    // wasLoaded is false, so the plist goes back to its origin but the job is not bootstrapped: a
    // rollback restores what was there before and starts nothing new.
    const MigrationFacts asideCutover =
        with(facts(S::cutover, record(S::cutover, false, true, std::nullopt, "/s/migrated-plists/x.plist")),
             [](auto& f) {
                 f.plistAtOrigin = false;
                 f.plistInBackup = true;
             });
    // wasLoaded is true and the plist is aside, so this rollback needs both the move and the
    // bootstrap. nativeDisabled is false in these facts, yet launchctl-enable is expected: the
    // record's launchdDisabled flag is enough to ask for it.
    const MigrationFacts loadedRetired =
        with(facts(S::retired, record(S::retired, true, true, std::nullopt, "/s/migrated-plists/x.plist")),
             [](auto& f) {
                 f.plistAtOrigin = false;
                 f.plistInBackup = true;
                 f.runnerEnabled = true;
             });
    // The order of steps matters. The hash is verified before the plist moves, the runner's copy
    // is off before the native job starts so that they never overlap, and enabling precedes
    // bootstrap because launchd refuses to bootstrap a disabled service. The state comes last, so
    // a rollback that stops midway is not recorded as done. If launchd already has the job loaded,
    // bootstrap is left out.
    const std::vector<Row> rows = {
        {"shadow, nothing native", S::imported, true, facts(S::shadow), {"state:imported"}},
        {"cutover of a loaded job",
         S::imported,
         true,
         loadedCutover,
         {"runner-disable", "launchctl-enable", "bootstrap", "state:imported"}},
        {"cutover of a job that was off",
         S::imported,
         true,
         asideCutover,
         {"verify-sha256", "move-plist-back", "launchctl-enable", "state:imported"}},
        {"retired job that was loaded",
         S::imported,
         true,
         loadedRetired,
         {"verify-sha256", "runner-disable", "move-plist-back", "launchctl-enable", "bootstrap",
          "state:imported"}},
        // Refusals.
        {"imported, nothing",
         S::imported,
         true,
         facts(S::imported),
         {},
         "invalidState",
         L + " is imported; nothing to roll back"},
        {"shadow to shadow, nothing",
         S::shadow,
         false,
         facts(S::shadow),
         {},
         "invalidState",
         L + " is shadow; nothing to roll back"},
        {"imported with a copy aside but no record",
         S::imported,
         true,
         with(facts(S::imported), [](auto& f) { f.plistInBackup = true; }),
         {},
         "invalidState",
         L + " has no migration record"},
        {"copy aside and a plist at the origin",
         S::imported,
         true,
         with(asideCutover, [](auto& f) { f.plistAtOrigin = true; }),
         {},
         "conflict",
         plist + " already exists; it is never overwritten (a plist was recreated there?)"},
        {"neither copy",
         S::imported,
         true,
         with(asideCutover, [](auto& f) { f.plistInBackup = false; }),
         {},
         "invalidState",
         "the native plist is not at " + plist},
        {"origin changed, strict",
         S::imported,
         true,
         with(loadedCutover, [](auto& f) { f.originMatchesRecord = false; }),
         {},
         "shaMismatch",
         plist +
             " has sha256 a different hash but the ledger recorded ab12; the plist is not byte-identical, so "
             "nothing was moved"},
        {"origin changed, not strict",
         S::imported,
         false,
         with(loadedCutover, [](auto& f) { f.originMatchesRecord = false; }),
         {"runner-disable", "launchctl-enable", "bootstrap", "state:imported"}},
        {"origin changed, strict, empty recorded hash",
         S::imported,
         true,
         with(facts(S::cutover, record(S::cutover, true, true, std::nullopt, std::nullopt, "")),
              [](auto& f) { f.originMatchesRecord = false; }),
         {"launchctl-enable", "bootstrap", "state:imported"}},
        {"was loaded, launchd unread",
         S::imported,
         true,
         with(loadedCutover, [](auto& f) { f.nativeLoaded.reset(); }),
         {},
         "launchdUnobserved",
         "could not read launchd state; no change was made (a read that fails is not 'nothing is loaded')"},
        {"was loaded, loaded again",
         S::imported,
         true,
         with(loadedCutover, [](auto& f) { f.nativeLoaded = true; }),
         {"runner-disable", "launchctl-enable", "state:imported"}},
        {"a pending intent back to shadow",
         S::shadow,
         false,
         facts(S::shadow, record(S::shadow, true, true, "cutover")),
         {"launchctl-enable", "bootstrap", "state:shadow"}},
        {"shadow with a copy aside",
         S::imported,
         true,
         with(facts(S::shadow, record(S::shadow, false, false, std::nullopt, "/b")),
              [](auto& f) {
                  // Neither flag is set in this record, so nothing is enabled or bootstrapped: the
                  // plist is verified and put back, and the state follows.
                  f.plistAtOrigin = false;
                  f.plistInBackup = true;
              }),
         {"verify-sha256", "move-plist-back", "state:imported"}},
    };
    for (const Row& row : rows) {
        const Outcome got = run([&] { return Migration::rollbackPlan(row.to, row.facts, row.strict); });
        EXPECT_EQ(got.steps, row.steps) << row.name;
        EXPECT_EQ(got.code, row.code) << row.name;
        EXPECT_EQ(got.message, row.message) << row.name;
        EXPECT_FALSE(got.loadedNow) << row.name;
    }
    const MigrationPlan plan = Migration::rollbackPlan(S::shadow, loadedCutover, false);
    // `from` comes from the facts, not from the target: a rollback can go from cutover to shadow
    // without passing through imported.
    EXPECT_EQ(plan.from, S::cutover);
    EXPECT_EQ(plan.to, S::shadow);
}

TEST(Migration, WouldRunTwiceTakesAnUnreadLaunchdAsLoaded) {
    // An unread launchd counts as loaded, so a failed read cannot hide a double run. With the
    // runner's copy off the answer is false whatever launchd says.
    EXPECT_TRUE(Migration::wouldRunTwice(std::nullopt, true));
    EXPECT_TRUE(Migration::wouldRunTwice(true, true));
    EXPECT_FALSE(Migration::wouldRunTwice(false, true));
    EXPECT_FALSE(Migration::wouldRunTwice(std::nullopt, false));
    EXPECT_FALSE(Migration::wouldRunTwice(true, false));
}

TEST(Migration, NativeDisableGaps) {
    // `flag` becomes launchdDisabled; wasLoaded is false throughout, so it plays no part in the
    // result.
    auto rec = [](std::string label, S state, bool flag) {
        return MigrationRecord{std::move(label), state, "/p", "", {}, false, flag, {}, 0};
    };
    const MigrationLedger ledger({
        rec("a.imported", S::imported, false),
        rec("b.shadow", S::shadow, false),
        rec("c.cutover.ok", S::cutover, true),
        rec("d.cutover.noflag", S::cutover, false),
        rec("e.retired.listed.noflag", S::retired, false),
        rec("f.retired.notlisted", S::retired, true),
        rec("g.own", S::cutover, false),
    });
    // A gap is a cutover or retired label for which launchd's list and the record's flag do not
    // both say disabled. c agrees on both and is no gap, a.imported is listed but its state does
    // not count, and g.own is left out because it is passed as the last argument.
    const auto gaps = Migration::nativeDisableGaps(
        ledger, {"c.cutover.ok", "d.cutover.noflag", "e.retired.listed.noflag", "a.imported"}, "g.own");
    // The first bool tells whether the label was in the list, the second repeats the record's
    // flag: d was listed without the flag, f has the flag but was not listed.
    const std::vector<Migration::NativeDisableGap> expected = {
        {"d.cutover.noflag", S::cutover, true, false},
        {"e.retired.listed.noflag", S::retired, true, false},
        {"f.retired.notlisted", S::retired, false, true},
    };
    EXPECT_EQ(gaps, expected);
}

// Only argv and triggers vary, the two inputs whose effect on the report is checked below.
JobDefinition job(std::vector<std::string> argv, Triggers triggers) {
    return JobDefinition("com.example.job", std::move(argv), false, "", std::nullopt, JobEnvironment(),
                         std::nullopt, std::nullopt, std::move(triggers), Limits(), Policy(), std::nullopt);
}

TEST(Migration, ShadowReport) {
    // A fixed clock makes the fire times independent of when the test runs.
    const FixedScheduleClock clock(Date(1700000000));
    Triggers interval;
    interval.interval = 3600;
    const auto every = Migration::shadowReport(job({"/bin/echo", "a", "b"}, interval), 5, clock);
    // ASSERT stops the test here if fires are missing, because the next line indexes the vector.
    ASSERT_EQ(every.nextFires.size(), 5u);
    EXPECT_EQ(every.nextFires[1] - every.nextFires[0], 3600);
    EXPECT_EQ(every.argv0, "/bin/echo");
    // argc counts the program itself: "/bin/echo" plus "a" and "b" makes 3.
    EXPECT_EQ(every.argc, 3);
    EXPECT_FALSE(every.continuous);
    EXPECT_FALSE(every.manualOnly);

    Triggers manual;
    manual.manual = true;
    const auto byHand = Migration::shadowReport(job({}, manual), 5, clock);
    // An empty argv is reported as an empty argv0 and a count of 0, so the report must not read a
    // first element that is not there.
    EXPECT_EQ(byHand.argv0, "");
    EXPECT_EQ(byHand.argc, 0);
    EXPECT_TRUE(byHand.manualOnly);
    EXPECT_TRUE(byHand.nextFires.empty());

    Triggers always;
    always.keepAlive.mode = KeepAliveMode::always;
    // The manual flag is set as well, but keepAlive and the interval also start the job.
    // manualOnly must therefore be false: it is not a plain copy of the flag.
    always.manual = true;
    always.interval = 60;
    const auto kept = Migration::shadowReport(job({"/bin/x"}, always), 5, clock);
    EXPECT_TRUE(kept.continuous);
    EXPECT_FALSE(kept.manualOnly);
}

}  // namespace
}  // namespace marnow
