// MigrationExecutor and its steps against the launchctl stand-in of tools/
// (through SystemLaunchctl), a fake runner and a sleep that only records.
#include "MarnowPlatform/migration/MigrationExecutor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <memory>

#include "MarnowPlatform/fs/LockFile.hpp"
#include "MarnowPlatform/log/LogSink.hpp"
#include "core/Product.hpp"
#include "core/crypto/SHA256.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/LedgerError.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using S = OwnedLabelState;

const std::string kStandIn = MARNOW_BINARY_DIR "/tools/launchctl-standin/launchctl";
const std::string kLabel = "com.owner.sync";

// The runner's copy of the job: an enabled flag, and a first run that the
// test scripts (optionally writing to the job's log).
struct FakeRunner : RunnerControl {
    // operator[] adds a missing label as false, so a label that was not enabled reads as disabled.
    std::map<std::string, bool> enabled;
    bool reachable = true;
    FirstRun firstRun = FirstRun::exited(0);
    std::function<void()> duringRun;
    // Answers for runningPid(), taken from the front. The last one is kept and repeated: {400,
    // 400, 401} gives 400, 400, 401, 401 and so on, while an empty queue means no process.
    std::deque<std::optional<std::int64_t>> pids;
    std::optional<std::string> enableError;
    // Order of the calls made; isReachable() and isEnabled() are not noted, so an empty list means
    // that the runner was not asked to change, run or look up anything.
    std::vector<std::string> calls;

    bool isReachable() override { return reachable; }
    bool isEnabled(const std::string& label) override { return enabled[label]; }
    void enable(const std::string& label) override {
        calls.push_back("enable");
        // Thrown before the flag changes, so a failed enable leaves the runner's copy off; the
        // attempt is still in calls.
        if (enableError) {
            throw MigrationAdapterError(*enableError);
        }
        enabled[label] = true;
    }
    void disable(const std::string& label) override {
        calls.push_back("disable");
        enabled[label] = false;
    }
    FirstRun verifyFirstRun(const std::string&, double timeout) override {
        calls.push_back("verify " + std::to_string(static_cast<int>(timeout)));
        // Runs before the result is handed back, so that log output appears during the run, as a
        // real job's would.
        if (duringRun) {
            duringRun();
        }
        return firstRun;
    }
    std::optional<std::int64_t> runningPid(const std::string&) override {
        calls.push_back("pid");
        if (pids.empty()) {
            return std::nullopt;
        }
        auto pid = pids.front();
        if (pids.size() > 1) {
            pids.pop_front();
        }
        return pid;
    }
};

class MigrationExecutorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::access(kStandIn.c_str(), X_OK), 0) << kStandIn;
        ::setenv("MARNOW_LAUNCHCTL_STANDIN_STATE", standInState.c_str(), 1);
        for (const std::string& folder : {home, home + "/Library", agents, support, support + "/jobs"}) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
        }
        test::writeFile(plist, kPlistBytes);
        // importedFrom ties the job to its plist, and stdout names the log whose growth the
        // first-run check looks at.
        writeJob(R"("origin":{"importedFrom":")" + plist + R"("},"stdout":")" + logFile + R"(")");
        setLaunchd(true, false);
    }
    // The variable belongs to the process, so it would otherwise carry this test's path into later
    // tests.
    void TearDown() override { ::unsetenv("MARNOW_LAUNCHCTL_STANDIN_STATE"); }

    static constexpr const char* kPlistBytes =
        "<?xml "
        "version=\"1.0\"?><plist><dict><key>Label</key><string>com.owner.sync</string></dict></plist>\n";

    // members is a JSON fragment without the outer braces and without a trailing comma. Neither it
    // nor the label is escaped, so callers pass text that is already valid JSON.
    void writeJob(const std::string& members, const std::string& label = kLabel) {
        test::writeFile(
            support + "/jobs/" + label + ".json",
            R"({"label":")" + label + R"(","argv":["/bin/true"],"enabled":false,)" + members + "}");
    }
    // The stand-in's launchd: whether the label is loaded and disabled.
    void setLaunchd(bool loaded, bool disabled, const std::string& faults = "{}") {
        // The whole state file is replaced: a call without faults clears earlier ones, and changes
        // made by launchctl commands are lost. setLaunchd(false, true) writes loaded as {}, the
        // label's disabled flag as true and faults as {}.
        std::string state = R"({"loaded":{)";
        if (loaded) {
            state += R"(")" + kLabel + R"(":{"pid":77,"status":0,"plist":")" + plist + R"("})";
        }
        state += R"(},"disabled":{")" + kLabel + R"(":)" + (disabled ? "true" : "false") + R"(},"faults":)" +
                 faults + "}";
        std::ofstream(standInState) << state;
    }
    JSONValue launchdState() const { return json::parse(test::readFile(standInState)).value(); }
    bool launchdLoaded() const {
        const JSONValue state = launchdState();
        const JSONValue* loaded = state.find("loaded");
        return loaded != nullptr && loaded->find(kLabel) != nullptr;
    }
    bool launchdDisabled() const {
        const JSONValue state = launchdState();
        const JSONValue* disabled = state.find("disabled");
        const JSONValue* flag = disabled != nullptr ? disabled->find(kLabel) : nullptr;
        // A missing section, a missing label and a value that is not a boolean all count as not
        // disabled.
        return flag != nullptr && flag->isBool() && flag->asBool();
    }
    std::string launchctlCalls() const {
        return ::access((standInState + ".calls").c_str(), F_OK) == 0
                   ? test::readFile(standInState + ".calls")
                   : std::string();
    }

    MigrationExecutor executor() {
        // The clock is fixed and sleep records its argument instead of waiting, so polls of two
        // minutes take no time and can be counted. 120 is the first-run time limit and 10 the
        // uptime to watch, both in seconds. Each call builds a new executor, so successive moves
        // share state through the ledger on disk.
        MigrationExecutor e(
            support, home,
            std::make_shared<SystemLaunchctl>(static_cast<std::uint32_t>(::getuid()), kStandIn, 20), runner,
            [] { return Date(1767225600); }, [this](double s) { sleeps.push_back(s); }, 120, 10, {});
        return e;
    }
    std::optional<MigrationRecord> record() const {
        // Read from disk on each call, so it shows what was stored. An unreadable ledger and a
        // label without a record both give nullopt.
        const auto loaded = MigrationLedgerFile(support).read();
        return loaded.ifOk() != nullptr ? loaded.ifOk()->record(kLabel) : std::nullopt;
    }
    MigrationOutcome move(S to) {
        const MigrationExecutor e = executor();
        return e.execute(e.prepare(kLabel, to));
    }
    // With rollback set, `to` is not used, because prepareRollback() takes the label alone.
    // Exceptions of other types pass through and fail the test.
    MigrationError moveFails(S to, bool rollback = false) {
        const MigrationExecutor e = executor();
        try {
            e.execute(rollback ? e.prepareRollback(kLabel) : e.prepare(kLabel, to));
        } catch (const MigrationError& error) {
            return error;
        }
        ADD_FAILURE() << "no MigrationError";
        // ADD_FAILURE does not leave the function, and FAIL cannot be used in one that returns a
        // value, so some error has to be returned.
        return MigrationError::busy();
    }
    void appendLog(const std::string& text) { std::ofstream(logFile, std::ios::app) << text; }

    test::TempDir dir{"marnow-migrate"};
    // The paths below are built from members declared above them, and members are initialised in
    // that order; moving one up would use a string that does not exist yet.
    std::string home = dir.file("home");
    std::string agents = home + "/Library/LaunchAgents";
    std::string plist = agents + "/" + kLabel + ".plist";
    std::string support = dir.file("support");
    std::string backup = support + "/migrated-plists/" + kLabel + ".plist";
    std::string logFile = dir.file("sync.log");
    std::string standInState = dir.file("launchd.json");
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    std::vector<double> sleeps;
};

TEST_F(MigrationExecutorTest, ALoadedJobGoesThroughEveryStateAndBackByteForByte) {
    auto sink = std::make_shared<MemoryLogSink>();
    const ScopedLogSink scoped(sink);

    const MigrationOutcome shadow = move(S::shadow);
    // Shadow writes the record and nothing else: launchd keeps the job and the runner's copy stays
    // off.
    EXPECT_EQ(shadow.steps, std::vector<std::string>{"state:shadow"});
    ASSERT_TRUE(shadow.shadow.has_value());
    EXPECT_EQ(shadow.shadow->argv0, "/bin/true");
    EXPECT_EQ(shadow.shadow->argc, 1);
    EXPECT_TRUE(launchdLoaded());
    // This digest is what later moves compare the plist and its backup with.
    EXPECT_EQ(record()->sha256, SHA256::hex(kPlistBytes));
    EXPECT_EQ(record()->state, S::shadow);

    runner->duringRun = [&] { appendLog("started\n"); };
    const MigrationOutcome cutover = move(S::cutover);
    // The intent comes first so that a cutover cut short leaves a mark in the ledger. The native
    // job is unloaded and disabled before the runner's copy is enabled, which keeps the two from
    // running side by side.
    EXPECT_EQ(cutover.steps,
              (std::vector<std::string>{"intent:cutover", "bootout", "launchctl-disable", "runner-enable",
                                        "verify-first-run", "state:cutover"}));
    EXPECT_TRUE(cutover.wasLoaded);
    EXPECT_FALSE(launchdLoaded());
    EXPECT_TRUE(launchdDisabled());
    EXPECT_TRUE(runner->enabled[kLabel]);
    EXPECT_EQ(runner->calls, (std::vector<std::string>{"enable", "verify 120"}));
    EXPECT_EQ(record()->state, S::cutover);
    EXPECT_TRUE(record()->launchdDisabled);
    EXPECT_FALSE(record()->pending.has_value());
    EXPECT_TRUE(
        sink->contains("migration.begin from=shadow label=com.owner.sync steps=intent:cutover,bootout,"
                       "launchctl-disable,runner-enable,verify-first-run,state:cutover to=cutover"));
    EXPECT_TRUE(sink->contains("migration.done label=com.owner.sync to=cutover"));

    const MigrationOutcome retired = move(S::retired);
    EXPECT_EQ(retired.steps,
              (std::vector<std::string>{"intent:retire", "move-plist-aside", "state:retired"}));
    EXPECT_EQ(retired.backup, std::optional<std::string>(backup));
    EXPECT_EQ(::access(plist.c_str(), F_OK), -1);
    EXPECT_EQ(test::readFile(backup), kPlistBytes);
    struct stat folder {};
    ASSERT_EQ(::stat((support + "/migrated-plists").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    const MigrationExecutor e = executor();
    EXPECT_EQ(e.rollbackCandidates(), std::vector<std::string>{kLabel});
    const MigrationOutcome back = e.execute(e.prepareRollback(kLabel));
    // The digest is checked before anything changes. The runner's copy is switched off before the
    // native one returns, and the plist must be back in place before bootstrap loads it.
    EXPECT_EQ(back.steps, (std::vector<std::string>{"verify-sha256", "runner-disable", "move-plist-back",
                                                    "launchctl-enable", "bootstrap", "state:imported"}));
    EXPECT_EQ(test::readFile(plist), kPlistBytes);
    EXPECT_EQ(::access(backup.c_str(), F_OK), -1);
    EXPECT_TRUE(launchdLoaded());
    EXPECT_FALSE(launchdDisabled());
    EXPECT_FALSE(runner->enabled[kLabel]);
    // An explicit rollback ends at imported, and afterwards the label is no longer a candidate for
    // another one.
    EXPECT_EQ(record()->state, S::imported);
    EXPECT_FALSE(record()->backup.has_value());
    EXPECT_TRUE(e.rollbackCandidates().empty());
}

TEST_F(MigrationExecutorTest, ACutoverOfAJobLaunchdDoesNotHaveOnlyRelocatesIt) {
    setLaunchd(false, false);
    move(S::shadow);
    const MigrationOutcome cutover = move(S::cutover);
    // With nothing loaded there is no bootout, no runner-enable and no first run; the plist is
    // moved aside during cutover already instead of at retirement.
    EXPECT_EQ(cutover.steps, (std::vector<std::string>{"intent:cutover", "launchctl-disable",
                                                       "move-plist-aside", "state:cutover"}));
    EXPECT_FALSE(cutover.wasLoaded);
    EXPECT_EQ(cutover.backup, std::optional<std::string>(backup));
    EXPECT_TRUE(runner->calls.empty());
    EXPECT_TRUE(launchdDisabled());
    // Rollback does not bootstrap a job that was not loaded.
    const MigrationExecutor e = executor();
    const MigrationOutcome back = e.execute(e.prepareRollback(kLabel));
    EXPECT_EQ(back.steps, (std::vector<std::string>{"verify-sha256", "move-plist-back", "launchctl-enable",
                                                    "state:imported"}));
    EXPECT_FALSE(launchdLoaded());
}

TEST_F(MigrationExecutorTest, BootoutLagIsWaitedOutInHalfSecondPolls) {
    move(S::shadow);
    // A lag of 2 shows up as two recorded sleeps of 0.5 s, one second in all, before the cutover
    // goes on.
    setLaunchd(true, false, R"({"bootoutLag":2})");
    runner->duringRun = [&] { appendLog("x"); };
    move(S::cutover);
    EXPECT_EQ(sleeps, (std::vector<double>{0.5, 0.5}));
    EXPECT_FALSE(launchdLoaded());
}

TEST_F(MigrationExecutorTest, AFailedFirstRunRollsTheCutoverBack) {
    move(S::shadow);
    runner->firstRun = FirstRun::exited(3);
    runner->duringRun = [&] { appendLog("x"); };
    const MigrationError error = moveFails(S::cutover);
    EXPECT_EQ(error.code(), "verifyFailed");
    EXPECT_EQ(
        error.message(),
        "the first run did not verify (exit code 3); rolled back automatically, the native job is as it was");
    EXPECT_TRUE(launchdLoaded());
    EXPECT_FALSE(launchdDisabled());
    EXPECT_FALSE(runner->enabled[kLabel]);
    // The automatic rollback returns to the state before the cutover, here shadow, whereas a
    // requested rollback goes to imported.
    EXPECT_EQ(record()->state, S::shadow);
    EXPECT_FALSE(record()->pending.has_value());
    EXPECT_FALSE(record()->launchdDisabled);
    EXPECT_EQ(test::readFile(plist), kPlistBytes);

    // With 3 accepted the same run verifies.
    MigrationExecutor e = executor();
    // The runner still reports exit 3; the set on this one executor decides that it counts as
    // success.
    e.acceptedExitCodes.insert(3);
    EXPECT_EQ(e.execute(e.prepare(kLabel, S::cutover)).to, S::cutover);
}

TEST_F(MigrationExecutorTest, AFailedCutoverWhoseRollbackFailsTooSaysWhatToRun) {
    move(S::shadow);
    // Two faults are combined: the runner refuses enable, after bootout and launchctl-disable have
    // run, and launchctl enable exits 5, so that undoing the disable fails as well.
    runner->enableError = "enable com.owner.sync: busy: the daemon is busy";
    setLaunchd(true, false, R"({"exit":{"enable":{"status":5,"stderr":"nope"}}})");
    const MigrationError error = moveFails(S::cutover);
    EXPECT_EQ(error.code(), "migrationFailed");
    EXPECT_EQ(
        error.message(),
        "runner-enable failed: enable com.owner.sync: busy: the daemon is busy; the automatic rollback did "
        "NOT finish (launchctl enable exited 5: nope): run 'rollback' for this job");
    // The rollback stopped at launchctl-enable: launchd still has the
    // override and the record its intent.
    EXPECT_TRUE(launchdDisabled());
    EXPECT_FALSE(launchdLoaded());
    // The unfinished cutover stays visible as a pending intent, and the label is offered for
    // rollback, as the message advises.
    EXPECT_EQ(record()->pending, std::optional<std::string>("cutover"));
    const MigrationExecutor e = executor();
    EXPECT_EQ(e.rollbackCandidates(), std::vector<std::string>{kLabel});
}

TEST_F(MigrationExecutorTest, ABackupCopyInTheWayIsAConflictAndNothingMoves) {
    // A job that is not loaded has its plist moved during cutover, which is what makes the
    // existing backup a conflict at this point.
    setLaunchd(false, false);
    move(S::shadow);
    ASSERT_EQ(::mkdir((support + "/migrated-plists").c_str(), 0700), 0);
    test::writeFile(backup, "older copy");
    // Seen before the move starts: refused, nothing changed.
    const MigrationError error = moveFails(S::cutover);
    EXPECT_EQ(error.code(), "conflict");
    EXPECT_EQ(error.message(),
              "migrated-plists/" + kLabel +
                  ".plist already exists; it is never overwritten (a plist was recreated there?)");
    EXPECT_FALSE(launchdDisabled());
    EXPECT_EQ(record()->state, S::shadow);

    // The move itself never replaces a file either, whoever put it there.
    const MigrationExecutor e = executor();
    // gather() and runStep() are used directly to get past the check made before a move starts, so
    // that the step itself meets the existing file.
    MigrationExecutor::Gathered g = e.gather(kLabel);
    MigrationExecutor::Context context{kLabel, g.job, g.plist, g.facts, false};
    try {
        e.runStep(MigrationStep::movePlistToBackup(), context);
        FAIL() << "moved over an existing copy";
    } catch (const MigrationRefusal& refusal) {
        EXPECT_EQ(refusal.code(), "conflict");
    }
    EXPECT_EQ(test::readFile(plist), kPlistBytes);
    EXPECT_EQ(test::readFile(backup), "older copy");
    EXPECT_FALSE(record()->backup.has_value());
}

TEST_F(MigrationExecutorTest, APlistChangedSinceItsRecordStaysInPlace) {
    setLaunchd(false, false);
    move(S::shadow);
    // The digest was recorded by the shadow move, so this edit makes the file differ from its
    // record.
    test::writeFile(plist, "edited after shadow");
    const MigrationExecutor e = executor();
    MigrationExecutor::Gathered g = e.gather(kLabel);
    MigrationExecutor::Context context{kLabel, g.job, g.plist, g.facts, false};
    try {
        e.runStep(MigrationStep::movePlistToBackup(), context);
        FAIL() << "moved a changed plist";
    } catch (const MigrationRefusal& refusal) {
        EXPECT_EQ(refusal.code(), "shaMismatch");
        // rfind with position 0 matches at the start or not at all, so 0 means the message begins
        // with this text; the rest is not checked.
        EXPECT_EQ(refusal.message().rfind(plist + " has sha256 " + SHA256::hex("edited after shadow"), 0), 0u)
            << refusal.message();
    }
    EXPECT_EQ(test::readFile(plist), "edited after shadow");
    EXPECT_EQ(::access(backup.c_str(), F_OK), -1);
}

TEST_F(MigrationExecutorTest, AChangedBackupCopyStopsTheRollbackAndStaysWhereItIs) {
    setLaunchd(false, false);
    move(S::shadow);
    move(S::cutover);
    test::writeFile(backup, "edited meanwhile");
    const MigrationError error = moveFails(S::imported, true);
    EXPECT_EQ(error.code(), "shaMismatch");
    EXPECT_EQ(test::readFile(backup), "edited meanwhile");
    EXPECT_EQ(::access(plist.c_str(), F_OK), -1);
    EXPECT_EQ(record()->state, S::cutover);
}

TEST_F(MigrationExecutorTest, APlanThatChangedUnderTheLockIsRefused) {
    move(S::shadow);
    const MigrationExecutor e = executor();
    // The plan is made while the job is loaded, so it includes a bootout. Once launchd has let go,
    // a new plan would relocate the plist instead, and execute() refuses rather than follow the
    // stale one.
    const auto prepared = e.prepare(kLabel, S::cutover);
    setLaunchd(false, false);  // launchd let the job go meanwhile
    try {
        e.execute(prepared);
        FAIL() << "executed";
    } catch (const MigrationError& error) {
        EXPECT_EQ(error.code(), "invalidState");
        EXPECT_EQ(error.message(), kLabel + " changed since it was checked; run the command again");
    }
    EXPECT_EQ(record()->state, S::shadow);
    EXPECT_EQ(test::readFile(plist), kPlistBytes);
}

TEST_F(MigrationExecutorTest, ASecondMigrationIsBusyAtOnce) {
    auto sink = std::make_shared<MemoryLogSink>();
    const ScopedLogSink scoped(sink);
    const MigrationExecutor e = executor();
    const auto prepared = e.prepare(kLabel, S::shadow);
    // With the lock held here, the executor meets the same situation as during a concurrent
    // migration.
    const LockFile held = LockFile::acquire(support + "/migration.lock", 0);
    const MigrationError error = moveFails(S::shadow);
    EXPECT_EQ(error.code(), "busy");
    EXPECT_EQ(error.message(), "another migration is running on this support directory");
    EXPECT_TRUE(sink->contains("migration.busy label=com.owner.sync"));
    EXPECT_THROW(e.reconcileNativeDisable(kLabel), MigrationError);
    // No sleep and no record: the refusal comes without retrying and before the ledger is written.
    EXPECT_TRUE(sleeps.empty());
    EXPECT_FALSE(record().has_value());
}

TEST_F(MigrationExecutorTest, FactGatheringRefusals) {
    const std::string longLabel(70, '*');
    writeJob(R"("policy":{"keepNative":"needs Aqua"},"origin":{"importedFrom":")" + plist + R"("})",
             "com.o.keep");
    writeJob(R"("policy":{"runAs":"root"},"origin":{"importedFrom":")" + plist + R"("})", "com.o.root");
    writeJob(R"("triggers":{"atStart":true})", "com.o.plain");
    writeJob(R"("origin":{"importedFrom":"Library/LaunchAgents/x.plist"})", "com.o.relative");
    writeJob(R"("origin":{"importedFrom":"/tmp/x.plist"})", "com.o.outside");
    // Each row trips one check. A relative importedFrom is treated like none at all, and the
    // 70-character label is cut to 60 in the message.
    const struct {
        std::string label;
        std::string message;
    } cases[] = {
        {longLabel, "'" + std::string(60, '*') + "' is not a valid job label"},
        {"com.o.none", "no job file for 'com.o.none'"},
        {"com.o.keep", "com.o.keep stays under launchd (needs Aqua)"},
        {"com.o.root", "com.o.root is a root job; migration moves user agents only"},
        {"com.o.plain", "com.o.plain was not imported from a plist, so it has no native copy to migrate"},
        {"com.o.relative",
         "com.o.relative was not imported from a plist, so it has no native copy to migrate"},
        {"com.o.outside", "the plist of com.o.outside is not in " + agents},
    };
    const MigrationExecutor e = executor();
    for (const auto& c : cases) {
        try {
            e.prepare(c.label, S::shadow);
            ADD_FAILURE() << c.label;
        } catch (const MigrationError& error) {
            EXPECT_EQ(error.code(), "invalidState") << c.label;
            EXPECT_EQ(error.message(), c.message);
        }
    }
    test::writeFile(support + "/jobs/com.o.broken.json", "{");
    try {
        e.prepare("com.o.broken", S::shadow);
        ADD_FAILURE() << "broken";
    } catch (const MigrationError& error) {
        EXPECT_EQ(error.message().rfind("the job file of 'com.o.broken' cannot be used: invalid(\"", 0), 0u)
            << error.message();
    }
}

TEST_F(MigrationExecutorTest, AnUnreadableLaunchdIsNeverTakenAsNotLoaded) {
    move(S::shadow);
    // The list command exits 1, which says nothing about the job. Reading it as not loaded would
    // skip bootout and leave the native copy running.
    setLaunchd(true, false, R"({"exit":{"list":{"status":1}}})");
    const MigrationError error = moveFails(S::cutover);
    EXPECT_EQ(error.code(), "launchdUnobserved");
    EXPECT_TRUE(launchdLoaded());
    EXPECT_EQ(record()->state, S::shadow);
}

TEST_F(MigrationExecutorTest, LedgerQueriesAndTheNativeDisableRepair) {
    const MigrationExecutor e = executor();
    EXPECT_TRUE(e.rollbackCandidates().empty());
    EXPECT_TRUE(e.nativeDisableGaps().empty());
    move(S::shadow);
    // Shadow only: launchd is not asked for its overrides.
    const std::string callsBefore = launchctlCalls();
    EXPECT_TRUE(e.nativeDisableGaps().empty());
    EXPECT_EQ(launchctlCalls(), callsBefore);
    const auto refused = [&](const std::string& label) {
        try {
            e.reconcileNativeDisable(label);
        } catch (const MigrationError& error) {
            return error.code() + " " + error.message();
        }
        return std::string("done");
    };
    EXPECT_EQ(refused(kLabel),
              "invalidState " + kLabel + " is not cutover or retired in the migration ledger");
    EXPECT_EQ(refused(std::string(Product::agentLabel)),
              "invalidState " + std::string(Product::agentLabel) + " is the runner's own agent");

    runner->duringRun = [&] { appendLog("x"); };
    move(S::cutover);
    EXPECT_TRUE(e.nativeDisableGaps().empty());
    // The override was cleared behind the migration's back.
    setLaunchd(false, false);
    // The ledger says cutover while launchd has no override any more; that disagreement is a gap.
    ASSERT_EQ(e.nativeDisableGaps().size(), 1u);
    EXPECT_TRUE(e.nativeDisableGaps()[0].overrideNotDisabled);
    EXPECT_EQ(e.reconcileNativeDisable(kLabel), std::vector<std::string>{"launchctl-disable"});
    EXPECT_TRUE(launchdDisabled());
    EXPECT_TRUE(e.nativeDisableGaps().empty());

    // launchd that cannot be read: refused; a corrupt ledger: unapproved.
    setLaunchd(false, false, R"({"exit":{"print-disabled":{"status":1}}})");
    // The inner catch checks the code and throws again, because EXPECT_THROW by itself checks only
    // the type.
    EXPECT_THROW(
        try { e.nativeDisableGaps(); } catch (const MigrationError& error) {
            EXPECT_EQ(error.code(), "launchdUnobserved");
            throw;
        },
        MigrationError);
    // This is valid JSON but no ledger; it is refused instead of being read as an empty one, which
    // would hide existing migrations.
    test::writeFile(support + "/migration-ledger.json", "[]");
    EXPECT_THROW(
        try { e.rollbackCandidates(); } catch (const MigrationError& error) {
            EXPECT_EQ(error.code(), "unapproved");
            throw;
        },
        MigrationError);
}

// ---- Single steps ----

TEST_F(MigrationExecutorTest, RunnerEnableAndBootstrapNeverPutBothCopiesOn) {
    move(S::shadow);
    const MigrationExecutor e = executor();
    MigrationExecutor::Gathered g = e.gather(kLabel);
    MigrationExecutor::Context context{kLabel, g.job, g.plist, g.facts, true};
    try {
        // The fixture's job is loaded, so the step must refuse; calls stays empty because it does
        // so before reaching enable().
        e.runStep(MigrationStep::runnerEnable(), context);
        FAIL() << "enabled beside a loaded job";
    } catch (const MigrationRefusal& refusal) {
        EXPECT_EQ(refusal.code(), "nativeLoaded");
        EXPECT_EQ(refusal.message(),
                  "launchd has " + kLabel + " loaded; the runner's copy is not enabled beside it");
    }
    EXPECT_TRUE(runner->calls.empty());

    setLaunchd(false, false);
    // The context was gathered while the runner's copy was off, so the refusal below shows that
    // bootstrap asks the runner again instead of relying on the older facts.
    runner->enabled[kLabel] = true;
    try {
        e.runStep(MigrationStep::bootstrap(), context);
        FAIL() << "bootstrapped beside the runner's copy";
    } catch (const MigrationRefusal& refusal) {
        EXPECT_EQ(refusal.code(), "nativeLoaded");
        EXPECT_EQ(refusal.message(), "the runner's copy of " + kLabel +
                                         " is enabled; the native job is not bootstrapped beside it");
    }
    EXPECT_FALSE(launchdLoaded());
    EXPECT_EQ(launchctlCalls().find("bootstrap"), std::string::npos);
}

TEST_F(MigrationExecutorTest, FirstRunVerificationBranches) {
    move(S::shadow);
    struct Case {
        std::string name;
        FirstRun result;
        bool writes;
        std::deque<std::optional<std::int64_t>> pids;
        double uptime;
        std::string failure;  // empty: passes
        std::size_t sleeps;
        std::size_t pidChecks;
    };
    // A run that is still going is judged by its log and its pid. With a steady pid and an uptime
    // of 10, one lookup at the start, ten while watching and one at the end make 12, with 9 sleeps
    // between the ten. With {400, 400, 401} the second watch check, after one sleep, sees 401 and
    // fails on lookup 3. Without output, 120 polls use up the time limit.
    const std::vector<Case> cases = {
        {"exit 0 with output", FirstRun::exited(0), true, {}, 10, "", 0, 0},
        {"exit 3", FirstRun::exited(3), true, {}, 10, "exit code 3", 0, 0},
        {"no output", FirstRun::exited(0), false, {}, 10, "the log did not grow (0 -> 0 bytes)", 0, 0},
        {"failed",
         FirstRun::failed("the runner refused to start it: quit"),
         true,
         {},
         10,
         "the runner refused to start it: quit",
         0,
         0},
        {"timed out", FirstRun::timedOut(), true, {}, 10, "no result within 120 s", 0, 0},
        // Output at once: ten checks a second apart, then the final check.
        {"running and up", FirstRun::running(), true, {400}, 10, "", 9, 12},
        {"running, uptime 0", FirstRun::running(), true, {400}, 0, "", 0, 3},
        {"running, pid changed",
         FirstRun::running(),
         true,
         {400, 400, 401},
         10,
         "the job did not stay up 10 s after its first output (pid 400 changed or exited)",
         1,
         3},
        {"running, never wrote",
         FirstRun::running(),
         false,
         {400},
         10,
         "the log did not grow (0 -> 0 bytes)",
         120,
         2},
        {"running, no pid",
         FirstRun::running(),
         true,
         {std::nullopt},
         10,
         "the job did not stay up 10 s after its first output (pid none changed or exited)",
         0,
         2},
    };
    for (const Case& c : cases) {
        ::unlink(logFile.c_str());
        sleeps.clear();
        runner->calls.clear();
        runner->firstRun = c.result;
        runner->pids = c.pids;
        // writes is copied into the lambda, which stays in the runner after this iteration. The
        // log was removed above, so each case starts from 0 bytes.
        runner->duringRun = [&, writes = c.writes] {
            if (writes) {
                appendLog("out\n");
            }
        };
        MigrationExecutor e = executor();
        e.verifyUptime = c.uptime;
        MigrationExecutor::Gathered g = e.gather(kLabel);
        MigrationExecutor::Context context{kLabel, g.job, g.plist, g.facts, false};
        std::string failure;
        try {
            // Run as a single step, a failure arrives as the bare VerifyFailed reason, with no
            // rollback; a pass leaves failure empty.
            e.runStep(MigrationStep::verifyFirstRun(), context);
        } catch (const MigrationError& error) {
            const auto* verify = std::get_if<MigrationError::VerifyFailed>(&error.value());
            ASSERT_NE(verify, nullptr) << c.name;
            failure = verify->reason;
        }
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_EQ(sleeps.size(), c.sleeps) << c.name;
        EXPECT_EQ(std::count(runner->calls.begin(), runner->calls.end(), "pid"),
                  static_cast<std::ptrdiff_t>(c.pidChecks))
            << c.name;
    }
}

TEST_F(MigrationExecutorTest, ALogThatGrowsOnlyAtTheLastPollGetsNoUptimeWatch) {
    move(S::shadow);
    MigrationExecutor e = executor();
    // Three polls fit in the limit, and the log grows in the third. The step still passes, but the
    // time is spent, so the pid is looked up 2 times instead of the 12 of a full uptime watch.
    e.verifyTimeout = 3;
    runner->firstRun = FirstRun::running();
    runner->pids = {400};
    std::size_t polls = 0;
    e.sleep = [&](double) {
        if (++polls == 3) {
            appendLog("late\n");
        }
    };
    MigrationExecutor::Gathered g = e.gather(kLabel);
    MigrationExecutor::Context context{kLabel, g.job, g.plist, g.facts, false};
    e.runStep(MigrationStep::verifyFirstRun(), context);
    EXPECT_EQ(polls, 3u);
    EXPECT_EQ(std::count(runner->calls.begin(), runner->calls.end(), "pid"), 2);
}

}  // namespace
}  // namespace marnow
