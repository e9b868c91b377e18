// enable, disable, stop, reload, kickstart and runNow through the real
// control socket: the exact result objects and error texts, and what each
// verb leaves behind in the job file, the ledger and the supervisor.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "core/ledger/LedgerHash.hpp"
#include "core/store/TrashName.hpp"
#include "tests/platform/daemon/DaemonSocket.hpp"

namespace marnow {
namespace {

using test::askOverSocket;
using test::DaemonHarness;

// What enable says of a job file that is not the one the daemon runs.
std::string invalidTail(const std::string& label) {
    return "); fix it first, enable would overwrite your edit ('marnowctl disable " + label +
           "' sets the file aside and switches the approved version off)";
}
const std::string kWaits =
    "jobs/com.e.bad.json waits for your approval: review it with 'marnowctl approve com.e.bad' first; "
    "enable would overwrite it ('marnowctl disable com.e.bad' sets that change aside and switches the "
    "approved version off)";
// A daemon without a helper client runs no root jobs, and says why.
const std::string kNoHelperClient =
    "this marnowd does not use the privileged helper (a daemon started with --support-dir runs no root jobs)";

std::string jobFile(DaemonHarness& h, const std::string& label) {
    return test::readFile(h.supportDir() + "/jobs/" + label + ".json");
}

std::string enabledResult(const std::string& label, bool enabled, bool changed) {
    return std::string(R"({"changed":)") + (changed ? "true" : "false") + R"(,"enabled":)" +
           (enabled ? "true" : "false") + R"(,"label":")" + label + R"("})";
}

std::string kickResult(const std::string& label, const std::string& action, const std::string& phase) {
    return R"({"action":")" + action + R"(","label":")" + label + R"(","phase":")" + phase + R"("})";
}

// Makes an approved job's file unapproved on disk, so its entry keeps the
// last good definition and reports the file as invalid.
void spoilFile(DaemonHarness& h, const std::string& label) {
    test::writeFile(
        h.supportDir() + "/jobs/" + label + ".json",
        DaemonHarness::jobBytes(label, R"("enabled":true,"triggers":{"manual":true})", "/bin/echo"));
    h.daemon().jobs().reload(false);
    h.settle();
    ASSERT_FALSE(h.daemon().jobs().at(label).invalidReasons.empty());
}

TEST(DaemonVerbsTest, EnableAndDisableFollowTheDecisionTable) {
    DaemonHarness h;
    h.writeJob("com.e.off", R"("enabled":false,"triggers":{"manual":true})");
    h.writeJob("com.e.on", R"("enabled":true,"triggers":{"manual":true})");
    h.writeJob("com.e.forced", R"("enabled":true,"triggers":{"manual":true})");
    h.writeJob("com.e.stop", R"("enabled":true,"triggers":{"atStart":true})");
    h.writeJob(
        "com.e.native",
        R"("enabled":false,"triggers":{"manual":true},"policy":{"keepNative":"needs a mach service"})");
    h.writeJob("com.e.root", R"("enabled":true,"triggers":{"manual":true},"policy":{"runAs":"root"})");
    h.writeJob("com.e.bad", R"("enabled":true,"triggers":{"manual":true})");
    h.writeJob("com.e.broken", R"("enabled":true,"triggers":{"manual":true})");
    h.start();
    spoilFile(h, "com.e.bad");
    const std::string badFile = jobFile(h, "com.e.bad");
    // A file that no longer reads as a job is invalid, not merely waiting.
    test::writeFile(h.supportDir() + "/jobs/com.e.broken.json", "{\"label\":");
    h.daemon().jobs().reload(false);
    h.settle();
    const std::string brokenReason = h.daemon().jobs().at("com.e.broken").invalidReasons.front();
    ASSERT_FALSE(h.daemon().jobs().verdicts().unapprovedFiles.contains("com.e.broken"));

    struct Row {
        IPCVerb verb;
        std::string label;
        bool force;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {IPCVerb::enable, "com.e.off", false, enabledResult("com.e.off", true, true)},
        {IPCVerb::enable, "com.e.on", false, enabledResult("com.e.on", true, false)},
        {IPCVerb::enable, "com.e.forced", true, enabledResult("com.e.forced", true, false)},
        {IPCVerb::disable, "com.e.stop", false, enabledResult("com.e.stop", false, true)},
        {IPCVerb::disable, "com.e.stop", false, enabledResult("com.e.stop", false, false)},
        {IPCVerb::enable, "com.e.native", false,
         "unsupported job stays under launchd (needs a mach service); it cannot be enabled here"},
        {IPCVerb::disable, "com.e.native", false, enabledResult("com.e.native", false, false)},
        {IPCVerb::enable, "com.e.root", false, "unsupported " + kNoHelperClient},
        {IPCVerb::disable, "com.e.root", false, enabledResult("com.e.root", false, true)},
        // A changed file that waits for the owner's approval points at
        // approve (disable of such a file: its own test below).
        {IPCVerb::enable, "com.e.bad", false, "invalidState " + kWaits},
        {IPCVerb::enable, "com.e.broken", false,
         "invalidState the job file is invalid (" + brokenReason + invalidTail("com.e.broken")},
        {IPCVerb::enable, "com.e.none", false, "unknownLabel no job with the label 'com.e.none'"},
    };
    const std::string onBefore = jobFile(h, "com.e.on");
    for (const auto& row : rows) {
        EXPECT_EQ(askOverSocket(h, row.verb, row.label, row.force), row.expected)
            << rawValue(row.verb) << " " << row.label;
    }

    // What the rewrites left: the file flag, an approving ledger entry, the
    // daemon's definition and the supervisor.
    const auto& jobs = h.daemon().jobs();
    const LedgerFile ledger(h.supportDir(), h.deps().ledgerSigner);
    const auto loaded = ledger.read();
    ASSERT_TRUE(loaded.isOk());
    for (const auto& [label, enabled] : std::vector<std::pair<std::string, bool>>{
             {"com.e.off", true}, {"com.e.stop", false}, {"com.e.root", false}}) {
        const auto bytes = jobFile(h, label);
        EXPECT_EQ(JobDefinition::decode(bytes).enabled, enabled) << label;
        EXPECT_TRUE(loaded.ifOk()->approves(label, bytes)) << label;
        EXPECT_EQ(jobs.at(label).def.enabled, enabled) << label;
        EXPECT_EQ(jobs.at(label).fileDigest, SHA256::digest(bytes)) << label;
    }
    EXPECT_EQ(jobFile(h, "com.e.on"), onBefore);
    EXPECT_EQ(jobFile(h, "com.e.bad"), badFile);
    EXPECT_EQ(jobFile(h, "com.e.broken"), "{\"label\":");
    EXPECT_TRUE(jobs.at("com.e.forced").forcedEnable);
    EXPECT_FALSE(jobs.at("com.e.off").forcedEnable);
    // Disabling the running job stopped it through its supervisor.
    EXPECT_EQ(jobs.at("com.e.stop").sup.phase.name(), "stopping");
    EXPECT_TRUE(h.log().contains("job.enabled.changed enabled=false label=com.e.stop"));
    // A rescan finds every rewritten file approved.
    h.daemon().jobs().reload(false);
    EXPECT_TRUE(h.daemon().jobs().verdicts().unapprovedFiles.size() == 1 &&
                h.daemon().jobs().verdicts().unapprovedFiles.contains("com.e.bad"));
}

TEST(DaemonVerbsTest, UnderALedgerThatCannotBeTrustedEnableNamesTheLedgerNotApprove) {
    DaemonHarness h;
    h.writeJob("com.c.job", R"("enabled":true,"triggers":{"manual":true})");
    h.start();
    test::writeFile(h.supportDir() + "/ledger.json", "not a ledger");
    h.daemon().jobs().reload(false);
    h.settle();
    const auto& entry = h.daemon().jobs().at("com.c.job");
    ASSERT_FALSE(entry.invalidReasons.empty());
    const std::string reason = entry.invalidReasons.front();
    EXPECT_NE(reason.find("the hash ledger itself cannot be trusted"), std::string::npos) << reason;
    // approve cannot help while the ledger is damaged: the reason says to rebuild it.
    EXPECT_EQ(askOverSocket(h, IPCVerb::enable, "com.c.job"),
              "invalidState the job file is invalid (" + reason + invalidTail("com.c.job"));
    // Nor can the switch record anything: disable says so, and writes nothing.
    const std::string file = jobFile(h, "com.c.job");
    const std::string answer = askOverSocket(h, IPCVerb::disable, "com.c.job");
    EXPECT_TRUE(answer.starts_with("internal the hash ledger is unusable (corrupt(")) << answer;
    EXPECT_TRUE(answer.ends_with("); nothing was written. Rebuild it with 'marnowctl ledger rebuild --yes'"))
        << answer;
    EXPECT_EQ(jobFile(h, "com.c.job"), file);
    EXPECT_TRUE(h.daemon().jobs().at("com.c.job").def.enabled);
}

// Holds ledger.lock from another process until destroyed.
class ForeignLockHolder {
  public:
    explicit ForeignLockHolder(const std::string& lockPath) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release_), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char byte = 0;
            (void)!::read(release_[0], &byte, 1);
            ::_exit(0);
        }
        char ok = 0;
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, 'y');
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~ForeignLockHolder() {
        (void)!::write(release_[1], "x", 1);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(release_[0]);
        ::close(release_[1]);
    }

  private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
};

TEST(DaemonVerbsTest, DisableAnswersBusyWhileAnotherProcessHoldsTheLedgerLock) {
    DaemonHarness h;
    const auto bytes = h.writeJob("com.b.job", R"("enabled":true,"triggers":{"manual":true})");
    h.start();
    const std::string ledgerBefore = test::readFile(h.supportDir() + "/ledger.json");
    {
        ForeignLockHolder holder(h.supportDir() + "/ledger.lock");
        EXPECT_EQ(askOverSocket(h, IPCVerb::disable, "com.b.job"),
                  "busy the hash ledger is locked by another writer (ctl or the app); nothing was written, "
                  "try again in "
                  "a moment");
    }
    EXPECT_EQ(jobFile(h, "com.b.job"), bytes);
    EXPECT_EQ(test::readFile(h.supportDir() + "/ledger.json"), ledgerBefore);
    EXPECT_TRUE(h.daemon().jobs().at("com.b.job").def.enabled);
    EXPECT_TRUE(h.log().contains("job.write.failed error=busy label=com.b.job"));
    // Once the lock is free the same request goes through.
    EXPECT_EQ(askOverSocket(h, IPCVerb::disable, "com.b.job"), enabledResult("com.b.job", false, true));
}

TEST(DaemonVerbsTest, FileEditedBehindTheDaemonIsNeverOverwritten) {
    DaemonHarness h;
    h.writeJob("com.f.edited", R"("enabled":false,"triggers":{"manual":true})");
    h.writeJob("com.f.gone", R"("enabled":true,"triggers":{"manual":true})");
    h.start();
    // Edited by hand, and the daemon has not rescanned yet.
    const auto edited =
        DaemonHarness::jobBytes("com.f.edited", R"("enabled":false,"triggers":{"manual":true})", "/bin/echo");
    test::writeFile(h.supportDir() + "/jobs/com.f.edited.json", edited);
    h.removeJobFile("com.f.gone");
    const std::string notApproved =
        "invalidState the job file on disk is not approved (it was changed since the last scan); nothing was "
        "written. "
        "Review it with 'marnowctl approve --list'";
    EXPECT_EQ(askOverSocket(h, IPCVerb::enable, "com.f.edited"), notApproved);
    EXPECT_EQ(jobFile(h, "com.f.edited"), edited);
    // The rescan before the answer marked the edit unapproved.
    EXPECT_TRUE(h.daemon().jobs().verdicts().unapprovedFiles.contains("com.f.edited"));
    EXPECT_FALSE(h.daemon().jobs().at("com.f.edited").invalidReasons.empty());
    // A missing file is not created by a rewrite.
    EXPECT_EQ(askOverSocket(h, IPCVerb::disable, "com.f.gone"), notApproved);
    EXPECT_FALSE(test::exists(h.supportDir() + "/jobs/com.f.gone.json"));
}

TEST(DaemonVerbsTest, DisableSwitchesTheApprovedVersionOffWhateverFileWaitsOnDisk) {
    // The owner's switch: the file that is not the approved one goes to the
    // trash, the approved definition is written off and stays approved, and
    // the running job stops.
    const std::string label = "com.o.job";
    const std::string changed =
        DaemonHarness::jobBytes(label, R"("enabled":true,"triggers":{"interval":30})", "/bin/echo");
    struct Case {
        const char* name;
        std::string onDisk;
        bool rescanned;  // the daemon has seen the file before the request
        bool invalid;    // a file that is no valid job (else a change that waits)
    };
    const std::vector<Case> cases = {
        {"a change that waits for approval", changed, true, false},
        {"a file that is no job", "{\"label\":", true, true},
        {"a change the daemon has not seen yet", changed, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness h;
        const std::string approved = h.writeJob(label, R"("enabled":true,"triggers":{"atStart":true})");
        h.start();
        ASSERT_EQ(h.daemon().jobs().at(label).sup.phase.name(), "running");
        test::writeFile(h.supportDir() + "/jobs/" + label + ".json", c.onDisk);
        if (c.rescanned) {
            h.daemon().jobs().reload(false);
            h.settle();
            ASSERT_FALSE(h.daemon().jobs().at(label).invalidReasons.empty());
        }
        const std::string aside = h.supportDir() + "/jobs/.trash/" +
                                  trashFileName(label, h.daemon().now().wholeSecondsSince1970(), 0);
        // What was set aside, in its own words: an invalid file with its problem.
        const std::string what = c.invalid ? "the invalid job file of " + label + " (" +
                                                 h.daemon().jobs().at(label).invalidReasons.front() + ")"
                                           : "the waiting change of " + label;
        EXPECT_EQ(askOverSocket(h, IPCVerb::disable, label),
                  R"({"changed":true,"enabled":false,"label":")" + label + R"(","message":")" + what +
                      " was moved to " + aside + R"(; the approved version is now off","setAside":")" +
                      aside + R"(","setAsideKind":")" + (c.invalid ? "invalidFile" : "waitingChange") +
                      R"("})");
        EXPECT_EQ(test::readFile(aside), c.onDisk);
        JobDefinition off = JobDefinition::decode(approved);
        off.enabled = false;
        EXPECT_EQ(jobFile(h, label), off.encoded());
        const auto ledger = LedgerFile(h.supportDir(), h.deps().ledgerSigner).read();
        ASSERT_TRUE(ledger.isOk());
        EXPECT_TRUE(ledger.ifOk()->approves(label, off.encoded()));
        EXPECT_TRUE(ledger.ifOk()->trashed.empty());  // nothing set aside becomes approved
        const JobEntry& entry = h.daemon().jobs().at(label);
        EXPECT_FALSE(entry.def.enabled);
        EXPECT_TRUE(entry.invalidReasons.empty());
        EXPECT_FALSE(h.daemon().jobs().verdicts().unapprovedFiles.contains(label));
        EXPECT_EQ(entry.sup.phase.name(), "stopping");
        EXPECT_TRUE(h.log().contains("job.change.setAside file=" + aside + " label=" + label));
        // The approved version is the owner's to turn on again, no approval needed.
        EXPECT_EQ(askOverSocket(h, IPCVerb::enable, label), enabledResult(label, true, true));
    }
}

TEST(DaemonVerbsTest, DisableOfAnApprovedVersionOffAlreadySaysWhatStaysOnDisk) {
    // Nothing runs and nothing is written: the answer says whether a change
    // still waits or an invalid file stays, each in its own words.
    const std::string label = "com.o.off";
    for (const bool invalid : {false, true}) {
        SCOPED_TRACE(invalid ? "an invalid file" : "a waiting change");
        DaemonHarness h;
        h.writeJob(label, R"("enabled":false,"triggers":{"interval":60})");
        h.start();
        const std::string onDisk =
            invalid
                ? std::string("{\"label\":")
                : DaemonHarness::jobBytes(label, R"("enabled":true,"triggers":{"interval":30})", "/bin/echo");
        test::writeFile(h.supportDir() + "/jobs/" + label + ".json", onDisk);
        h.daemon().jobs().reload(false);
        h.settle();
        const std::string problem = h.daemon().jobs().at(label).invalidReasons.front();
        const std::string answer = askOverSocket(h, IPCVerb::disable, label);
        if (invalid) {
            EXPECT_EQ(answer, R"({"changed":false,"enabled":false,"label":")" + label +
                                  R"(","message":"the approved version of )" + label +
                                  " is off already; the invalid job file on disk (" + problem +
                                  R"() is left as it is"})");
        } else {
            EXPECT_EQ(answer, R"({"approval":"waiting","changed":false,"enabled":false,"label":")" + label +
                                  R"(","message":"the approved version of )" + label +
                                  " is off already; the changed file still waits for your approval "
                                  "(marnowctl approve " +
                                  label + ")\"}");
        }
        EXPECT_EQ(jobFile(h, label), onDisk);
        EXPECT_FALSE(test::exists(h.supportDir() + "/jobs/.trash"));
    }
}

TEST(DaemonVerbsTest, DisableOfAFileNeverApprovedSwitchesItOffInPlace) {
    DaemonHarness h;
    h.writeJob("com.n.new", R"("enabled":true,"triggers":{"interval":60})", false);
    test::writeFile(h.supportDir() + "/jobs/com.n.broken.json", "{\"label\":");
    h.start();
    ASSERT_FALSE(h.daemon().jobs().contains("com.n.new"));
    const std::string message =
        "com.n.new was never approved and does not run; its file is now off and waits for your approval "
        "(marnowctl approve com.n.new); it stays off after it";
    EXPECT_EQ(askOverSocket(h, IPCVerb::disable, "com.n.new"),
              R"({"approval":"waiting","changed":true,"enabled":false,"label":"com.n.new","message":")" +
                  message + R"("})");
    const std::string bytes = jobFile(h, "com.n.new");
    EXPECT_FALSE(JobDefinition::decode(bytes).enabled);
    const auto ledger = LedgerFile(h.supportDir(), h.deps().ledgerSigner).read();
    EXPECT_FALSE(ledger.ifOk() != nullptr && ledger.ifOk()->jobs.contains("com.n.new"));
    EXPECT_FALSE(h.daemon().jobs().contains("com.n.new"));
    EXPECT_TRUE(h.daemon().jobs().verdicts().unapprovedFiles.contains("com.n.new"));
    // Off already: nothing is written.
    EXPECT_EQ(askOverSocket(h, IPCVerb::disable, "com.n.new"),
              R"({"approval":"waiting","changed":false,"enabled":false,"label":"com.n.new","message":")"
              "com.n.new was never approved and does not run; its file is off and waits for your approval "
              R"((marnowctl approve com.n.new); it stays off after it"})");
    EXPECT_EQ(jobFile(h, "com.n.new"), bytes);
    // A file that is no job cannot be switched: it is named, and left alone.
    const std::string broken = askOverSocket(h, IPCVerb::disable, "com.n.broken");
    EXPECT_TRUE(broken.starts_with("invalidState the job file is invalid (")) << broken;
    EXPECT_TRUE(
        broken.ends_with("); it was never approved and does not run: fix it, or remove it with 'marnowctl "
                         "remove com.n.broken'"))
        << broken;
    EXPECT_EQ(jobFile(h, "com.n.broken"), "{\"label\":");
    // enable of a file never approved is still answered as before.
    EXPECT_EQ(askOverSocket(h, IPCVerb::enable, "com.n.new"),
              "unknownLabel no job with the label 'com.n.new'");
}

TEST(DaemonVerbsTest, KickstartAndRunNowFollowThePhaseTable) {
    DaemonHarness h;
    for (const char* label : {"com.k.idle", "com.k.idle2", "com.k.bad"}) {
        h.writeJob(label, R"("enabled":true,"triggers":{"manual":true})");
    }
    for (const char* label : {"com.k.run1", "com.k.run2", "com.k.run3"}) {
        h.writeJob(label, R"("enabled":true,"triggers":{"atStart":true})");
    }
    h.writeJob("com.k.back",
               R"("enabled":true,"triggers":{"keepAlive":"always"},"limits":{"throttleSeconds":30})");
    h.writeJob("com.k.off", R"("enabled":false,"triggers":{"manual":true})");
    h.writeJob("com.k.native",
               R"("enabled":false,"triggers":{"manual":true},"policy":{"keepNative":"vendor agent"})");
    h.writeJob("com.k.root", R"("enabled":true,"triggers":{"manual":true},"policy":{"runAs":"root"})");
    h.start();
    h.advance(1);
    spoilFile(h, "com.k.bad");
    // The keep-alive job's first run fails fast: it waits out its throttle.
    ASSERT_TRUE(h.daemon().jobs().at("com.k.back").book.run.has_value());
    const std::int32_t backPid = h.daemon().jobs().at("com.k.back").book.run->pid;
    ASSERT_NE(backPid, 0);
    h.launcher().exit(backPid, 1);
    h.daemon().children().reap();
    ASSERT_EQ(h.daemon().jobs().at("com.k.back").sup.phase.name(), "backoff");

    struct Row {
        IPCVerb verb;
        std::string label;
        bool kill;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {IPCVerb::kickstart, "com.k.idle", false, kickResult("com.k.idle", "started", "starting")},
        {IPCVerb::runNow, "com.k.idle2", false, kickResult("com.k.idle2", "started", "starting")},
        {IPCVerb::kickstart, "com.k.run1", false, kickResult("com.k.run1", "alreadyRunning", "running")},
        {IPCVerb::kickstart, "com.k.run2", true, kickResult("com.k.run2", "restarting", "stopping")},
        {IPCVerb::runNow, "com.k.run3", false, "invalidState job is already running"},
        {IPCVerb::kickstart, "com.k.back", false, kickResult("com.k.back", "pending", "backoff")},
        {IPCVerb::kickstart, "com.k.off", false, "invalidState job is disabled"},
        {IPCVerb::runNow, "com.k.native", false, "unsupported job stays under launchd (vendor agent)"},
        {IPCVerb::kickstart, "com.k.root", false, "unsupported " + kNoHelperClient},
        {IPCVerb::kickstart, "com.k.bad", false,
         R"({"action":"started","invalid":true,"label":"com.k.bad","phase":"starting","warning":"the job file is invalid; this ran the last good definition"})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(askOverSocket(h, row.verb, row.label, false, row.kill), row.expected)
            << rawValue(row.verb) << " " << row.label;
    }

    // The started job's run is recorded with the trigger "manual"; the killed
    // one starts again once its process has gone.
    const auto& jobs = h.daemon().jobs();
    ASSERT_TRUE(jobs.at("com.k.idle").book.run.has_value());
    const auto idlePid = jobs.at("com.k.idle").book.run->pid;
    const auto run2Pid = jobs.at("com.k.run2").sup.phase.as<SupervisorPhase::Stopping>()->pid;
    h.launcher().exit(idlePid, 0);
    h.launcher().kill(run2Pid, 15);
    h.daemon().children().reap();
    h.advance(10);  // a run this short waits out its throttle first
    EXPECT_EQ(jobs.at("com.k.run2").sup.phase.name(), "running");
    EXPECT_NE(jobs.at("com.k.run2").book.run->pid, run2Pid);
    bool manual = false;
    for (const auto& run : h.runs()) {
        manual = manual || (run.find("label")->asString() == "com.k.idle" &&
                            run.find("trigger")->asString() == "manual");
    }
    EXPECT_TRUE(manual);
}

TEST(DaemonVerbsTest, KickstartOfAQueuedJob) {
    DaemonHarness h;
    test::writeFile(h.supportDir() + "/settings.json", R"({"maxConcurrentRuns":1})");
    h.writeJob("com.q.a", R"("enabled":true,"triggers":{"atStart":true})");
    h.writeJob("com.q.b", R"("enabled":true,"triggers":{"manual":true})");
    h.start();
    h.advance(1);
    ASSERT_EQ(h.daemon().jobs().at("com.q.a").sup.phase.name(), "running");
    EXPECT_EQ(askOverSocket(h, IPCVerb::kickstart, "com.q.b"), kickResult("com.q.b", "queued", "queued"));
    EXPECT_EQ(askOverSocket(h, IPCVerb::runNow, "com.q.b"), "invalidState job is already queued");
    EXPECT_EQ(askOverSocket(h, IPCVerb::kickstart, "com.q.b"), kickResult("com.q.b", "queued", "queued"));
    EXPECT_EQ(askOverSocket(h, IPCVerb::kickstart, "com.q.b", false, true),
              kickResult("com.q.b", "restarting", "queued"));
    EXPECT_EQ(h.daemon().governor().queuedLabels(), std::vector<std::string>{"com.q.b"});
}

TEST(DaemonVerbsTest, StopActions) {
    DaemonHarness h;
    h.writeJob("com.s.idle", R"("enabled":true,"triggers":{"manual":true})");
    h.writeJob("com.s.run", R"("enabled":true,"triggers":{"atStart":true})");
    h.writeJob("com.s.bad", R"("enabled":true,"triggers":{"atStart":true})");
    h.writeJob("com.s.root", R"("enabled":true,"triggers":{"manual":true},"policy":{"runAs":"root"})");
    h.start();
    h.advance(1);
    spoilFile(h, "com.s.bad");
    const auto runPid = h.daemon().jobs().at("com.s.run").book.run->pid;

    EXPECT_EQ(askOverSocket(h, IPCVerb::stop, "com.s.idle"), kickResult("com.s.idle", "held", "idle"));
    EXPECT_EQ(askOverSocket(h, IPCVerb::stop, "com.s.run"), kickResult("com.s.run", "stopping", "stopping"));
    EXPECT_EQ(
        askOverSocket(h, IPCVerb::stop, "com.s.bad"),
        R"({"action":"stopping","invalid":true,"label":"com.s.bad","phase":"stopping","warning":"the job file is invalid; this ran the last good definition"})");
    // No helper configured: the local stop answers.
    EXPECT_EQ(askOverSocket(h, IPCVerb::stop, "com.s.root"), kickResult("com.s.root", "held", "idle"));

    const auto& jobs = h.daemon().jobs();
    EXPECT_TRUE(jobs.at("com.s.idle").stoppedByOwner);
    EXPECT_TRUE(jobs.at("com.s.idle").sup.held);
    EXPECT_TRUE(jobs.at("com.s.run").stoppedByOwner);
    const auto signals = h.launcher().signals();
    EXPECT_NE(
        std::find(signals.begin(), signals.end(), test::FakeLauncher::Signal{runPid, SupervisorSignal::term}),
        signals.end());
    // The owner's stop survives in the saved state and the ledger markers.
    const auto state = test::readFile(h.supportDir() + "/state/com.s.idle.json");
    EXPECT_NE(state.find(R"("stoppedByOwner": true)"), std::string::npos) << state;

    // A kickstart clears the owner's stop.
    EXPECT_EQ(askOverSocket(h, IPCVerb::kickstart, "com.s.idle"),
              kickResult("com.s.idle", "started", "starting"));
    EXPECT_FALSE(jobs.at("com.s.idle").stoppedByOwner);
}

TEST(DaemonVerbsTest, ReloadIsRateLimitedOnTheMonotonicClockAndCountsJobs) {
    DaemonHarness h;
    h.writeJob("com.r.a", R"("enabled":true,"triggers":{"manual":true})");
    h.writeJob("com.r.b", R"("enabled":true,"triggers":{"manual":true})");
    h.writeJob("com.r.unapproved", R"("enabled":true,"triggers":{"manual":true})", /*approve=*/false);
    h.start();
    spoilFile(h, "com.r.b");

    EXPECT_EQ(askOverSocket(h, IPCVerb::reload),
              R"({"invalid":2,"jobs":2,"settings":"applied","unapproved":2})");
    h.advance(0.3);
    EXPECT_EQ(askOverSocket(h, IPCVerb::reload),
              "rateLimited reload ran 300 ms ago; at most one every 1.0 s");
    // Setting the wall clock back or forward changes nothing: the limit
    // counts from the first reload on the monotonic clock.
    h.stepWall(3600);
    h.advance(0.5);
    EXPECT_EQ(askOverSocket(h, IPCVerb::reload),
              "rateLimited reload ran 800 ms ago; at most one every 1.0 s");
    h.stepWall(-7200);
    h.advance(0.2);
    test::writeFile(h.supportDir() + "/settings.json", "not json");
    EXPECT_EQ(askOverSocket(h, IPCVerb::reload),
              R"({"invalid":2,"jobs":2,"settings":"kept","unapproved":2})");
    h.advance(1);
    h.removeJobFile("com.r.a");
    test::writeFile(h.supportDir() + "/settings.json", R"({"maxConcurrentRuns":4})");
    EXPECT_EQ(askOverSocket(h, IPCVerb::reload),
              R"({"invalid":2,"jobs":2,"settings":"applied","unapproved":2})");
    EXPECT_EQ(h.daemon().governor().settings.maxConcurrentRuns, std::optional<std::int64_t>(4));
}

}  // namespace
}  // namespace marnow
