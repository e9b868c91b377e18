// marnowctl migrate, rollback, migrate --reconcile-native and the migration
// alerts of health: the real command library against the launchctl stand-in
// (through SystemLaunchctl), a fake runner and owner-backup files written as
// the owner-backup tool writes them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "MarnowPlatform/launchd/LaunchctlControl.hpp"
#include "MarnowPlatform/migration/MigrationExecutor.hpp"
#include "cli/CtlExit.hpp"
#include "cli/CtlRunner.hpp"
#include "cli/SocketRunnerControl.hpp"
#include "core/crypto/SHA256.hpp"
#include "tests/cli/CtlVerbFixture.hpp"

namespace marnow {
namespace {

// The build directory arrives as a macro holding a string literal, so the path is joined at
// compile time. SetUp checks that the file can be executed.
const std::string kStandIn = MARNOW_BINARY_DIR "/tools/launchctl-standin/launchctl";
const std::string kLabel = "com.owner.sync";
constexpr std::int64_t kNow = 1'700'000'000;  // the captured environment's clock

// Formats epoch seconds as UTC. gmtime_r keeps the result independent of the machine's time zone,
// which the literal Z at the end relies on. stamp(59) ends in 00:00:59Z. The text takes 20
// characters plus the terminator, so 32 bytes are enough.
std::string stamp(std::int64_t seconds) {
    const auto whole = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&whole, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// An in-memory runner: enable and disable only flip a map entry, and the first run returns
// whatever the test has set. Nothing is started, so a test picks the outcome through firstRun and
// imitates the job's side effects through duringRun.
struct FakeRunner : RunnerControl {
    std::map<std::string, bool> enabled;
    FirstRun firstRun = FirstRun::exited(0);
    std::function<void()> duringRun;
    bool isReachable() override { return true; }
    // Indexing the map inserts false for a label not seen before, so a label nobody enabled reads
    // as disabled.
    bool isEnabled(const std::string& label) override { return enabled[label]; }
    void enable(const std::string& label) override { enabled[label] = true; }
    void disable(const std::string& label) override { enabled[label] = false; }
    // Ignores both the label and the duration, so a cutover does not wait here for a real run. The
    // hook goes first, so what it writes is on disk before the caller sees the result.
    FirstRun verifyFirstRun(const std::string&, double) override {
        // Calling an empty std::function throws, and tests that need no side effect leave it
        // empty.
        if (duringRun) {
            duringRun();
        }
        return firstRun;
    }
    std::optional<std::int64_t> runningPid(const std::string&) override { return std::nullopt; }
};

class CtlMigrateTest : public test::CtlVerbTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(::access(kStandIn.c_str(), X_OK), 0);
        ::setenv("MARNOW_LAUNCHCTL_STANDIN_STATE", standIn.c_str(), 1);
        // The parent comes first because mkdir creates one level at a time.
        for (const std::string& folder : {dir.path() + "/Library", agents}) {
            ::mkdir(folder.c_str(), 0700);
        }
        addNative(kLabel);
        // The lambda captures this, so commands reach the fixture's own runner object. What one
        // command enables there, the next command and the test can see.
        adjust = [this](CtlEnvironment& env) {
            env.launchctl =
                std::make_shared<SystemLaunchctl>(static_cast<std::uint32_t>(::getuid()), kStandIn, 20);
            env.runnerOverride = [this](const std::string&) { return runner; };
        };
        // Tests that need another launchd state call setLaunchd again, which replaces this one
        // completely.
        setLaunchd({kLabel}, {});
    }
    // The variable belongs to the whole process and would otherwise carry over into later tests
    // run in it.
    void TearDown() override { ::unsetenv("MARNOW_LAUNCHCTL_STANDIN_STATE"); }

    std::string plistOf(const std::string& label) const { return agents + "/" + label + ".plist"; }
    // The bytes depend only on the label, so tests can work out the expected SHA-256 and compare a
    // restored file without keeping a copy.
    static std::string plistBytes(const std::string& label) {
        return "<?xml version=\"1.0\"?><plist><dict><key>Label</key><string>" + label +
               "</string></dict></plist>\n";
    }
    // A native agent and its imported job file.
    void addNative(const std::string& label) {
        test::writeFile(plistOf(label), plistBytes(label));
        // The job starts disabled, and its origin names the plist just written, which ties it to
        // the native agent. Its stdout is logFile, the file the duringRun hooks append to.
        // Decoding and encoding again stores the text in JobDefinition's own form.
        putJob(label,
               JobDefinition::decode(R"({"label":")" + label +
                                     R"(","argv":["/bin/echo","hi"],"enabled":false,)"
                                     R"("triggers":{"interval":3600},"stdout":")" +
                                     logFile + R"(","origin":{"importedFrom":")" + plistOf(label) + R"("}})")
                   .encoded());
        approve(label);
    }
    void setLaunchd(const std::vector<std::string>& loaded, const std::vector<std::string>& disabled) {
        std::string state = R"({"loaded":{)";
        for (std::size_t i = 0; i < loaded.size(); ++i) {
            // The comma goes before the second and later entries, which keeps the JSON valid for
            // empty and one-element lists. The quote is wrapped in std::string because two C
            // string pointers cannot be added.
            state += (i ? "," : "") + std::string(R"(")") + loaded[i] + R"(":{"pid":7,"status":0,"plist":")" +
                     plistOf(loaded[i]) + R"("})";
        }
        state += R"(},"disabled":{)";
        for (std::size_t i = 0; i < disabled.size(); ++i) {
            state += (i ? "," : "") + std::string(R"(")") + disabled[i] + R"(":true)";
        }
        // The temporary stream closes at the end of this statement, so the full text is in the
        // file before the next command reads it.
        std::ofstream(standIn) << state << "}}";
    }
    // What the owner-backup tool leaves after backing `plist` up.
    void ownerBackup(const std::string& plist) {
        // The test directory plays the part of the home directory. The function has two outcomes:
        // an existing plist gets a copy, a token and a "changed" report; a missing one gets only a
        // "created" report.
        const std::string state = dir.path() + "/.claude/state";
        // Parents are listed before children. On a second call mkdir fails because the folders
        // exist, and that result is ignored on purpose, so the helper can be called repeatedly.
        for (const std::string& folder :
             {dir.path() + "/.claude", state, state + "/owner-backups", state + "/owner-backups/tokens"}) {
            ::mkdir(folder.c_str(), 0700);
        }
        std::string reports;
        // Earlier report lines are read back and kept, because the file is written out whole at
        // the end.
        if (::access((state + "/owner-change-reports.jsonl").c_str(), F_OK) == 0) {
            reports = test::readFile(state + "/owner-change-reports.jsonl");
        }
        // After a cutover has moved the plist away, a second call lands here. There is nothing to
        // copy, so no backup path and no token are written.
        if (::access(plist.c_str(), F_OK) != 0) {
            reports += R"({"path":")" + plist + R"(","action":"created","status":"pending","time":")" +
                       stamp(kNow) + "\"}\n";
        } else {
            // The name is the hash of the plist's path, not of its content. A second backup of the
            // same plist therefore overwrites the copy and the token, while the reports gain
            // another line.
            const std::string copy = state + "/owner-backups/" + SHA256::hex(plist) + ".plist";
            test::writeFile(copy, test::readFile(plist));
            // The token stores the time as a number and the report stores it as text. Both come
            // from kNow, so the backup has age zero by the captured clock.
            test::writeFile(state + "/owner-backups/tokens/" + SHA256::hex(plist),
                            R"({"path":")" + plist + R"(","backup":")" + copy + R"(","time":)" +
                                std::to_string(kNow) + "}");
            reports += R"({"path":")" + plist + R"(","backup":")" + copy +
                       R"(","action":"changed","status":"pending","time":")" + stamp(kNow) + "\"}\n";
        }
        test::writeFile(state + "/owner-change-reports.jsonl", reports);
    }
    // Reads the ledger from disk on each call, so it shows what the last command saved. An
    // unreadable ledger and a label without a record both give nullopt.
    std::optional<MigrationRecord> record(const std::string& label = kLabel) const {
        const auto loaded = MigrationLedgerFile(support).read();
        return loaded.ifOk() != nullptr ? loaded.ifOk()->record(label) : std::nullopt;
    }
    // Puts records in place without running a migration, replacing the whole ledger. This lets a
    // test set up disagreements between ledger and launchd directly.
    void writeLedger(const std::vector<MigrationRecord>& records) {
        test::writeFile(support + "/migration-ledger.json", MigrationLedger(records).encoded());
    }
    // The record claims that launchd's disable was done. Paired with a launchd state that lacks
    // the override, it yields the mismatch the reconcile and health tests look for. The
    // initialisers are positional and must follow the field order of MigrationRecord.
    static MigrationRecord cutRecord(const std::string& label) {
        return MigrationRecord{label,
                               OwnedLabelState::cutover,
                               "/p/" + label + ".plist",
                               "ab",
                               std::nullopt,
                               true,
                               true,
                               std::nullopt,
                               1};
    }

    // These initialisers use dir from the base class, which is constructed before them.
    std::string agents = dir.path() + "/Library/LaunchAgents";
    std::string standIn = dir.path() + "/launchd.json";
    std::string logFile = dir.path() + "/sync.log";
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
};

TEST_F(CtlMigrateTest, ShadowNeedsNoBackupAndPrintsTheNextFires) {
    EXPECT_EQ(run({"migrate", kLabel, "--to", "shadow"}), 0) << captured->err;
    const std::string& out = captured->out;
    // rfind with position 0 can match only at the start, so this is a prefix check. The prefix
    // stops before the first fire time, which is not compared exactly.
    EXPECT_EQ(out.rfind(kLabel + "  imported -> shadow\n"
                                 "  steps         state:shadow\n"
                                 "  dry run       nothing was started\n"
                                 "  would run     /bin/echo (2 argument(s) in all)\n"
                                 "  next fire     ",
                        0),
              0u)
        << out;
    std::size_t fires = 0;
    for (auto at = out.find("  next fire     "); at != std::string::npos;
         at = out.find("  next fire     ", at + 1)) {
        ++fires;
    }
    EXPECT_EQ(fires, 5u);
    EXPECT_NE(captured->out.find("(in "), std::string::npos) << captured->out;
    EXPECT_NE(captured->out.find("  plist sha256  " + SHA256::hex(plistBytes(kLabel))), std::string::npos);
    EXPECT_NE(captured->out.find(
                  "  daemon  the daemon is not running; the change is saved and applies when it starts\n"),
              std::string::npos);
    EXPECT_EQ(record()->state, OwnedLabelState::shadow);

    // JSON: one line with the shadow report.
    ASSERT_EQ(run({"rollback", kLabel}, true), 0) << captured->out;
    // The rollback above returned the job to imported, so this migration makes the same step
    // again, now reported as JSON.
    ASSERT_EQ(run({"migrate", kLabel, "--to", "shadow"}, true), 0) << captured->out;
    const JSONValue report = outJSON();
    EXPECT_EQ(*report.find("action"), JSONValue("migrate"));
    // This test starts no daemon. The change is still saved and the command still exits with 0;
    // the unreachable daemon is only reported.
    EXPECT_EQ(*report.find("daemon"), JSONValue("daemonUnreachable"));
    const JSONValue& line = report.find("results")->asArray().at(0);
    EXPECT_EQ(line.find("shadow")->find("nextFires")->asArray().size(), 5u);
    EXPECT_EQ(*line.find("shadow")->find("argc"), JSONValue(std::int64_t{2}));
    EXPECT_EQ(*line.find("backup"), JSONValue::null());
}

TEST_F(CtlMigrateTest, TheSettleTimeIsReadAsTheDaemonReadsTheSettings) {
    struct Case {
        const char* settings;  // nullptr: no file
        double uptime;
    };
    // One bad value does not discard the others: 30 survives next to a niceFloor of the wrong
    // type. A cutoverVerifyUptime of 0 is not accepted and gives the default 10, as do a missing
    // file and broken JSON.
    for (const Case& c : {
             Case{nullptr, 10},
             Case{R"({"cutoverVerifyUptime": 30})", 30},
             Case{R"({"cutoverVerifyUptime": 30, "niceFloor": "high"})", 30},
             Case{R"({"cutoverVerifyUptime": 0, "networkWaitTimeout": 60})", 10},
             Case{"{ broken", 10},
         }) {
        ::unlink((support + "/settings.json").c_str());
        // The file from the previous case has just been removed, so the nullptr case really runs
        // without one.
        if (c.settings != nullptr) {
            test::writeFile(support + "/settings.json", c.settings);
        }
        // A new CtlRunner for each case keeps settings read for an earlier one from being reused.
        const CtlRunner ctl{environment(), false, support};
        EXPECT_EQ(ctl.migrationExecutor(std::nullopt, {}).verifyUptime, c.uptime)
            << (c.settings != nullptr ? c.settings : "no file");
    }
}

TEST_F(CtlMigrateTest, ACutoverWithoutAFreshBackupIsRefusedWithTheCommandToRun) {
    ASSERT_EQ(run({"migrate", kLabel, "--to", "shadow"}), 0);
    EXPECT_EQ(run({"migrate", kLabel, "--to", "cutover"}), 26);
    // The whole message is compared, including the quoted path, because the user is meant to copy
    // the command from it.
    EXPECT_EQ(captured->err,
              "marnowctl: no valid owner-change backup for 1 of 1 plist(s) this changes; nothing "
              "was changed\n"
              "  run, then repeat this command within 30 minutes:\n"
              "  python3.14 ~/.claude/scripts/owner-change-backup.py '" +
                  plistOf(kLabel) + "' --reason \"marnow migration\"\n");
    // The refusal comes before any change: the ledger still says shadow and the runner's copy was
    // not enabled.
    EXPECT_EQ(record()->state, OwnedLabelState::shadow);
    EXPECT_FALSE(runner->enabled[kLabel]);

    ownerBackup(plistOf(kLabel));
    // Appends to the job's stdout file during the first run, as the real job would.
    runner->duringRun = [&] { std::ofstream(logFile, std::ios::app) << "ran\n"; };
    EXPECT_EQ(run({"migrate", kLabel, "--to", "cutover"}, true), 0) << captured->out;
    const JSONValue whole = outJSON();
    const JSONValue& line = whole.find("results")->asArray().at(0);
    // SetUp's launchd state lists the label as loaded, and the cutover reports that earlier
    // condition.
    EXPECT_EQ(*line.find("wasLoaded"), JSONValue(true));
    EXPECT_EQ(*line.find("to"), JSONValue("cutover"));
    EXPECT_TRUE(runner->enabled[kLabel]);
}

TEST_F(CtlMigrateTest, FailuresMapToTheirExitStatus) {
    ASSERT_EQ(run({"migrate", kLabel, "--to", "shadow"}), 0);
    ownerBackup(plistOf(kLabel));
    // Exit code 3 fails verification, and the automatic rollback must leave the record at shadow.
    // The later call with --accept-exit 3 gets the same code from the runner and succeeds, so the
    // option alone makes the difference.
    runner->firstRun = FirstRun::exited(3);
    runner->duringRun = [&] { std::ofstream(logFile, std::ios::app) << "ran\n"; };
    EXPECT_EQ(run({"migrate", kLabel, "--to", "cutover"}, true), 27);
    EXPECT_EQ(*outJSON().find("error")->find("code"), JSONValue("verifyFailed"));
    EXPECT_EQ(
        *outJSON().find("error")->find("message"),
        JSONValue("the first run did not verify (exit code 3); rolled back automatically, the native job "
                  "is as it was"));
    EXPECT_EQ(record()->state, OwnedLabelState::shadow);
    EXPECT_EQ(run({"migrate", kLabel, "--to", "cutover", "--accept-exit", "3"}), 0) << captured->err;

    EXPECT_EQ(run({"migrate", kLabel, "--to", "shadow"}), 17);  // cutover -> shadow is no forward step
    EXPECT_EQ(run({"migrate", "com.none", "--to", "shadow"}), 17);
    EXPECT_EQ(captured->err, "marnowctl: no job file for 'com.none'\n");

    // Without launchctl, launchd is unread: refused, nothing changes.
    addNative("com.owner.other");
    // Replaces the fixture's hook with one that sets no launchctl. The shadow step still works,
    // while the cutover gives 20. No backup exists for this label either, so the unread launchd is
    // reported ahead of the missing backup's 26.
    adjust = [this](CtlEnvironment& env) {
        env.runnerOverride = [this](const std::string&) { return runner; };
    };
    EXPECT_EQ(run({"migrate", "com.owner.other", "--to", "shadow"}), 0);
    EXPECT_EQ(run({"migrate", "com.owner.other", "--to", "cutover"}), 20);

    // Checks the mapping directly, including codes this test does not provoke through a command.
    // An unknown code such as "other" gets 29, the same as migrationFailed.
    const std::vector<std::pair<std::string, int>> codes = {{"invalidState", 17},
                                                            {"nativeLoaded", 19},
                                                            {"launchdUnobserved", 20},
                                                            {"busy", 14},
                                                            {"daemonUnreachable", 69},
                                                            {"conflict", 23},
                                                            {"unapproved", 25},
                                                            {"shaMismatch", 28},
                                                            {"verifyFailed", 27},
                                                            {"migrationFailed", 29},
                                                            {"other", 29}};
    for (const auto& [code, exit] : codes) {
        EXPECT_EQ(CtlExit::codeForMigrationError(code), exit) << code;
    }
}

TEST_F(CtlMigrateTest, RollbackAllReportsEveryJobAndGoesOn) {
    EXPECT_EQ(run({"rollback", "--all"}), 0);
    EXPECT_EQ(captured->out, "nothing to roll back\n");
    // With nothing to roll back the daemon is not contacted, and the JSON says so while still
    // being a complete report with an empty result list.
    EXPECT_EQ(run({"rollback", "--all"}, true), 0);
    EXPECT_EQ(
        captured->out,
        R"({"action":"rollbackAll","daemon":"notContacted","failed":0,"ok":true,"reloaded":false,"results":[]})"
        "\n");

    addNative("com.owner.two");
    ASSERT_EQ(run({"migrate", kLabel, "--to", "shadow"}), 0);
    ASSERT_EQ(run({"migrate", "com.owner.two", "--to", "shadow"}), 0);
    ::unlink(jobPath("com.owner.two").c_str());  // its job file went away
    // One failing job makes the exit status 29 but does not stop the other rollback. Failures
    // appear in the per-job report on stdout, which is why stderr stays empty.
    EXPECT_EQ(run({"rollback", "--all"}), 29);
    EXPECT_EQ(captured->err, "");
    EXPECT_NE(captured->out.find(kLabel + "  shadow -> imported\n  steps         state:imported\n"),
              std::string::npos)
        << captured->out;
    EXPECT_NE(captured->out.find("com.owner.two  FAILED\n  error    invalidState\n  message  no job file for "
                                 "'com.owner.two'\n"),
              std::string::npos)
        << captured->out;
    EXPECT_EQ(record()->state, OwnedLabelState::imported);

    EXPECT_EQ(run({"rollback", "--all"}, true), 29);
    const JSONValue whole = outJSON();
    // The first label is already back at imported and drops out of this second run, so the failed
    // job is now at index 0. Its from is empty and its backup null, while the plist key is absent
    // altogether.
    const JSONValue& failed = whole.find("results")->asArray().at(0);
    EXPECT_EQ(*failed.find("from"), JSONValue(""));
    EXPECT_EQ(*failed.find("backup"), JSONValue::null());
    EXPECT_EQ(failed.find("plist"), nullptr);
}

TEST_F(CtlMigrateTest, RollbackOfAMovedPlistNeedsACreatedReport) {
    // The native job is not loaded here, unlike in SetUp.
    setLaunchd({}, {});
    ASSERT_EQ(run({"migrate", kLabel, "--to", "shadow"}), 0);
    ownerBackup(plistOf(kLabel));
    ASSERT_EQ(run({"migrate", kLabel, "--to", "cutover"}), 0) << captured->err;
    EXPECT_EQ(::access(plistOf(kLabel).c_str(), F_OK), -1);
    // The backup made before the cutover covered changing an existing plist. The rollback writes a
    // file that is no longer there, so it asks for a separate "created" report.
    EXPECT_EQ(run({"rollback", kLabel}), 26);
    EXPECT_NE(captured->err.find("' --created --reason \"marnow migration\""), std::string::npos)
        << captured->err;
    // The plist is gone now, so the same helper takes its "created" branch.
    ownerBackup(plistOf(kLabel));
    EXPECT_EQ(run({"rollback", kLabel}), 0) << captured->err;
    EXPECT_EQ(test::readFile(plistOf(kLabel)), plistBytes(kLabel));
}

// marnowctl rollback while the daemon that runs the cutover copy is stopped
// (kill -STOP): the daemon owns its socket but does not answer, so the
// runner's copy cannot be disabled. The rollback stops there; launchd's job
// is not enabled again, so the two never run side by side. Once that daemon
// is gone, the same rollback disables the copy in its file and finishes.
// The real runner control is used, with a transport that waits 0.3 s.
TEST_F(CtlMigrateTest, RollbackStopsWhileAStoppedDaemonHoldsTheJob) {
    ASSERT_EQ(run({"migrate", kLabel, "--to", "shadow"}), 0);
    ownerBackup(plistOf(kLabel));
    runner->duringRun = [&] { std::ofstream(logFile, std::ios::app) << "ran\n"; };
    ASSERT_EQ(run({"migrate", kLabel, "--to", "cutover"}), 0) << captured->err;
    // The runner's copy as the daemon holds it after the cutover: enabled
    // and approved.
    JobDefinition job = JobDefinition::decode(test::readFile(jobPath(kLabel)));
    job.enabled = true;
    putJob(kLabel, job.encoded());
    approve(kLabel);
    const auto launchdDisabled = [&] {
        const JSONValue state = json::parse(test::readFile(standIn)).value();
        const JSONValue* disabled = state.find("disabled");
        const JSONValue* entry = disabled != nullptr ? disabled->find(kLabel) : nullptr;
        return entry != nullptr && *entry == JSONValue(true);
    };
    ASSERT_TRUE(launchdDisabled());

    // The daemon: the real control server in a process of its own.
    ::mkdir((support + "/run").c_str(), 0700);
    // The child sends one byte once its server exists, so the parent does not try to connect too
    // early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t daemon = ::fork();
    ASSERT_GE(daemon, 0);
    // The child must never return into gtest, or the remaining tests would run twice. It sleeps
    // until a signal kills it, and an exception ends it through _exit, which skips the exit
    // handlers inherited from the parent.
    if (daemon == 0) {
        ::close(ready[0]);
        try {
            const test::FakeDaemon served(
                support, [](const IPCRequest& r) { return IPCResponse::success(r.id, JSONValue::object()); });
            (void)!::write(ready[1], "r", 1);
            for (;;) {
                ::pause();
            }
        } catch (...) {
            ::_exit(1);
        }
    }
    // An ASSERT leaves the test body early, so a destructor has to clean up the child. SIGKILL
    // also ends a stopped process, and waitpid then collects it.
    struct Reap {
        pid_t pid;
        ~Reap() {
            // The check matters because kill with pid -1 addresses every process the user may
            // signal.
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap{daemon};
    ::close(ready[1]);
    char byte = 0;
    // If the child fails before writing, its end of the pipe closes and read returns 0, which
    // fails here instead of hanging. That works only because the parent closed its own write end
    // first.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Builds a new control on each call. Its sleep function does nothing, so pauses between
    // attempts cost no time, and each request waits at most 0.3 s for an answer.
    const auto socketRunner = [this] {
        return std::make_shared<SocketRunnerControl>(
            support, [](double) {},
            [](const IPCRequest& r, const std::string& path) { return CtlClient::send(r, path, 0.3); });
    };
    // Shows that the daemon answers before it is stopped, so the later failure comes from the stop
    // and not from the setup.
    EXPECT_TRUE(socketRunner()->isReachable());
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    int status = 0;
    // WUNTRACED makes waitpid return when the child stops, not only when it exits. Without this
    // wait the rollback could start while the daemon still answers.
    ASSERT_EQ(::waitpid(daemon, &status, WUNTRACED), daemon);
    ASSERT_TRUE(WIFSTOPPED(status));

    // Swaps the fake runner for the socket control. The lambda refers to locals of this test, so
    // it may be used only while the test body runs.
    adjust = [&](CtlEnvironment& env) {
        env.launchctl =
            std::make_shared<SystemLaunchctl>(static_cast<std::uint32_t>(::getuid()), kStandIn, 20);
        env.runnerOverride = [&](const std::string&) { return socketRunner(); };
    };
    const std::string jobBefore = test::readFile(jobPath(kLabel));
    EXPECT_EQ(run({"rollback", kLabel}), 29);
    // The 0.3 s limit appears as 0 s in the message.
    EXPECT_NE(captured->err.find("disable com.owner.sync: unreachable: no answer within 0 s"),
              std::string::npos)
        << captured->err;
    EXPECT_TRUE(launchdDisabled());
    EXPECT_EQ(record()->state, OwnedLabelState::cutover);
    // The job file must be unchanged byte for byte and still approved: while a daemon holds the
    // socket, the rollback does not edit the file behind its back.
    EXPECT_EQ(test::readFile(jobPath(kLabel)), jobBefore);
    EXPECT_TRUE(approved(kLabel));

    // The daemon is gone, its socket file left behind.
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
    // The child has already been collected and its pid may be reused, so Reap must not signal it.
    reap.pid = -1;
    EXPECT_EQ(run({"rollback", kLabel}), 0) << captured->err;
    EXPECT_FALSE(launchdDisabled());
    EXPECT_EQ(record()->state, OwnedLabelState::imported);
    EXPECT_FALSE(socketRunner()->isEnabled(kLabel));
}

TEST_F(CtlMigrateTest, ReconcileNativeDisablesWhatLaunchdLost) {
    EXPECT_EQ(run({"migrate", "--reconcile-native"}), 0);
    EXPECT_EQ(captured->out, "nothing to reconcile: every cutover or retired label is disabled in launchd\n");

    // Builds both kinds of mismatch. For com.owner.a the ledger claims the disable but launchd
    // lacks it; for com.owner.b launchd has it but the ledger does not.
    MigrationRecord lacking = cutRecord("com.owner.b");
    lacking.launchdDisabled = false;
    writeLedger({cutRecord("com.owner.a"), lacking});
    setLaunchd({}, {"com.owner.b"});
    EXPECT_EQ(run({"migrate", "--reconcile-native", "--dry-run"}), 0);
    EXPECT_EQ(captured->out,
              "dry run: nothing was changed; these 2 label(s) would be disabled in launchd\n"
              "  would disable  com.owner.a  (cutover)  launchd's override is not disabled\n"
              "  would disable  com.owner.b  (cutover)  the ledger record lacks the disable\n");
    // The dry run lists both labels but leaves the ledger as it was.
    EXPECT_FALSE(record("com.owner.b")->launchdDisabled);

    EXPECT_EQ(run({"migrate", "--reconcile-native"}), 0);
    EXPECT_EQ(captured->out,
              "  disabled  com.owner.a  (cutover)  launchd's override is not disabled\n"
              "  disabled  com.owner.b  (cutover)  the ledger record lacks the disable\n"
              "2 of 2 label(s) disabled\n");
    EXPECT_TRUE(record("com.owner.b")->launchdDisabled);
    // A second run finds nothing left, so both launchd and the ledger were brought into line and
    // repeating the command does no harm.
    EXPECT_EQ(run({"migrate", "--reconcile-native"}), 0);
    EXPECT_EQ(captured->out, "nothing to reconcile: every cutover or retired label is disabled in launchd\n");
}

TEST_F(CtlMigrateTest, HealthAddsTheMigrationAlerts) {
    std::vector<MigrationRecord> records;
    for (int i = 1; i <= 7; ++i) {
        records.push_back(cutRecord("com.owner.j" + std::to_string(i)));
    }
    writeLedger({records[0]});
    setLaunchd({}, {});
    // The daemon supplies one alert of its own. The migration alert is added after it, which is
    // why the checks below look at index 1.
    test::FakeDaemon daemon(support, [](const IPCRequest& r) {
        return IPCResponse::success(r.id, json::parse(R"({"alerts":["disk is full"],"jobs":1})").value());
    });
    EXPECT_EQ(run({"health"}, true), 0);
    EXPECT_EQ(
        *outJSON().find("alerts"),
        json::parse(R"(["disk is full","1 migrated label(s) are not disabled in launchd (a plist written )"
                    R"(back would start a second copy): com.owner.j1; run 'migrate --reconcile-native'"])")
            .value());
    // At most five labels are named. With seven records the text lists j1 to j5 and then "and 2
    // more", since 7 - 5 = 2.
    writeLedger(records);
    EXPECT_EQ(run({"health"}, true), 0);
    EXPECT_EQ(
        outJSON().find("alerts")->asArray().at(1),
        JSONValue("7 migrated label(s) are not disabled in launchd (a plist written back would start a "
                  "second copy): com.owner.j1, com.owner.j2, com.owner.j3, com.owner.j4, com.owner.j5 and 2 "
                  "more; run 'migrate --reconcile-native'"));
    // An unreadable ledger must not look like a healthy one, so health reports that the check was
    // not made. It still exits with 0 and keeps the daemon's alert.
    test::writeFile(support + "/migration-ledger.json", "{");
    EXPECT_EQ(run({"health"}, true), 0);
    EXPECT_EQ(outJSON().find("alerts")->asArray().at(1),
              JSONValue("the migration ledger cannot be read (not a migration ledger of schema 1); whether "
                        "migrated jobs are disabled in launchd was not checked"));
}

}  // namespace
}  // namespace marnow
