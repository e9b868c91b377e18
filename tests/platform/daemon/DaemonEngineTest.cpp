// The engine end to end on virtual time: schedules, at-start and catch-up
// runs, supervision of a crashing job, the stop of a removed job, approval
// by the ledger, launch gates and the Keychain.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/json/JSON.hpp"
#include "tests/platform/daemon/DaemonHarness.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;

std::string phaseOf(DaemonHarness& h, const std::string& label) {
    return h.daemon().jobs().at(label).sup.phase.name().data();
}

TEST(DaemonEngineTest, IntervalJobRunsOnTimeAndRecordsItsExit) {
    DaemonHarness h;
    h.writeJob("com.t.interval", R"("enabled":true,"triggers":{"interval":60})");
    h.start();
    EXPECT_EQ(h.launcher().launches(), 0u);
    h.advance(59);
    EXPECT_EQ(h.launcher().launches(), 0u);
    h.advance(2);
    ASSERT_EQ(h.launcher().launches(), 1u);
    EXPECT_EQ(phaseOf(h, "com.t.interval"), "running");

    h.launcher().exit(h.launcher().lastPid(), 0);
    h.daemon().children().reap();
    EXPECT_EQ(phaseOf(h, "com.t.interval"), "idle");
    const auto runs = h.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].find("trigger")->asString(), "schedule");
    EXPECT_EQ(json::canonical(*runs[0].find("exit")->find("exitKind")), R"("status")");

    h.advance(60);
    EXPECT_EQ(h.launcher().launches(), 2u);
}

// A job that ends before the daemon has recorded its pid sent its SIGCHLD
// when no reap could find it; its exit must not wait for the next tick
// (up to ten seconds later), nor its next start with it.
TEST(DaemonEngineTest, ChildThatEndedBeforeItsPidWasRecordedIsReapedAtOnce) {
    DaemonHarness h;
    h.writeJob("com.t.quick", R"("enabled":true,"triggers":{"atStart":true})");
    h.launcher().endNextAtLaunch(3);
    h.start();
    ASSERT_EQ(h.launcher().launches(), 1u);
    EXPECT_EQ(phaseOf(h, "com.t.quick"), "idle");
    EXPECT_TRUE(h.daemon().children().children().empty());
    const auto runs = h.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].find("pid")->asInt(), h.launcher().lastPid());
    EXPECT_EQ(runs[0].find("exit")->find("code")->asInt(), 3);
}

TEST(DaemonEngineTest, CalendarJobFiresAtItsMinute) {
    DaemonHarness h;  // starts at 22:13:20 UTC; the entry matches minute 30 of every hour
    h.writeJob("com.t.cal", R"("enabled":true,"triggers":{"calendar":[{"minute":30}]})");
    h.start();
    h.advance(999);
    EXPECT_EQ(h.launcher().launches(), 0u);
    h.advance(2);
    EXPECT_EQ(h.launcher().launches(), 1u);
}

TEST(DaemonEngineTest, AtStartJobsFireOnceAndDisabledOrUnapprovedOnesNever) {
    DaemonHarness h;
    h.writeJob("com.t.a", R"("enabled":true,"triggers":{"atStart":true})");
    h.writeJob("com.t.off", R"("enabled":false,"triggers":{"atStart":true})");
    h.writeJob("com.t.unapproved", R"("enabled":true,"triggers":{"atStart":true})", /*approve=*/false);
    h.start();
    h.advance(600);
    ASSERT_EQ(h.launcher().launches(), 1u);
    EXPECT_EQ(h.launcher().requests()[0].label, "com.t.a");
    EXPECT_EQ(h.runs().size(), 0u);
    EXPECT_TRUE(h.daemon().jobs().invalidFiles().contains("com.t.unapproved"));
    EXPECT_FALSE(h.daemon().jobs().contains("com.t.unapproved"));
}

TEST(DaemonEngineTest, MissedRunIsCaughtUpOnce) {
    DaemonHarness h;
    // The previous daemon's last heartbeat, three hours ago.
    ::mkdir((h.supportDir() + "/run").c_str(), 0700);
    test::writeFile(
        h.supportDir() + "/run/heartbeat.json",
        json::write(Heartbeat(h.now() - 3 * 3600, 1, "test-boot", 5).toJSON(), json::kStateFileStyle));
    h.writeJob(
        "com.t.hourly",
        R"("enabled":true,"triggers":{"interval":3600},"policy":{"catchUp":"coalesce","catchUpMaxMinutes":240})");
    h.writeJob("com.t.nocatch", R"("enabled":true,"triggers":{"interval":3600})");
    h.start();
    h.advance(1);
    ASSERT_EQ(h.launcher().launches(), 1u);
    EXPECT_EQ(h.launcher().requests()[0].label, "com.t.hourly");
    h.launcher().exit(h.launcher().lastPid(), 0);
    h.daemon().children().reap();
    EXPECT_EQ(h.runs().at(0).find("trigger")->asString(), "catchUp");
    h.advance(600);
    EXPECT_EQ(h.launcher().launches(), 1u);  // once, however many runs were missed
}

// Only the start the catch-up pass made due is a catch-up; the runs that
// the schedule starts after it are the schedule's.
TEST(DaemonEngineTest, RunsAfterACatchUpAreTheSchedules) {
    DaemonHarness h;
    ::mkdir((h.supportDir() + "/run").c_str(), 0700);
    test::writeFile(
        h.supportDir() + "/run/heartbeat.json",
        json::write(Heartbeat(h.now() - 3600, 1, "test-boot", 5).toJSON(), json::kStateFileStyle));
    h.writeJob("com.t.often",
               R"("enabled":true,"triggers":{"interval":120},"policy":{"catchUp":"coalesce"})");
    h.start();
    for (int step = 0; step < 5; ++step) {
        h.advance(61);
        if (phaseOf(h, "com.t.often") == "running") {
            h.launcher().exit(h.launcher().lastPid(), 0);
            h.daemon().children().reap();
        }
    }
    std::vector<std::string> triggers;
    for (const auto& run : h.runs()) {
        triggers.push_back(run.find("trigger")->asString());
    }
    EXPECT_EQ(triggers, (std::vector<std::string>{"catchUp", "schedule", "schedule"}));
}

TEST(DaemonEngineTest, CrashingKeepAliveJobIsThrottledThenBackedOffAsACrashLoop) {
    DaemonHarness h;
    h.writeJob("com.t.crash",
               R"("enabled":true,"triggers":{"keepAlive":"always"},"limits":{"throttleSeconds":10})");
    h.start();
    std::vector<double> starts{h.clock().nowSeconds()};
    bool sawCrashLoop = false;
    for (int run = 0; run < 12; ++run) {
        ASSERT_EQ(h.launcher().launches(), starts.size());
        h.launcher().exit(h.launcher().lastPid(), 1);
        h.daemon().children().reap();
        sawCrashLoop = sawCrashLoop || phaseOf(h, "com.t.crash") == "crashLoop";
        for (int step = 0; step < 2000 && h.launcher().launches() == starts.size(); ++step) {
            h.advance(1);
        }
        starts.push_back(h.clock().nowSeconds());
    }
    // At first the throttle (10 s) separates the starts ...
    EXPECT_NEAR(starts[1] - starts[0], 10, 1.01);
    // ... then the crash-loop backoff makes the waits grow.
    EXPECT_TRUE(sawCrashLoop);
    EXPECT_GT(starts.back() - starts[starts.size() - 2], 20);
    EXPECT_GE(h.status("com.t.crash").find("crashLoopLevel")->asInt(), 1);
    EXPECT_EQ(h.daemon().jobs().at("com.t.crash").book.consecutiveFailures, 12);
}

TEST(DaemonEngineTest, RemovedJobFileStopsTheJobWithTermThenKillAfterItsExitTimeout) {
    DaemonHarness h;
    h.writeJob("com.t.long",
               R"("enabled":true,"triggers":{"atStart":true},"limits":{"exitTimeoutSeconds":5})");
    h.start();
    ASSERT_EQ(h.launcher().launches(), 1u);
    const auto pid = h.launcher().lastPid();

    h.removeJobFile("com.t.long");
    h.daemon().jobs().reload(false);  // the first miss is not believed yet
    EXPECT_TRUE(h.launcher().signals().empty());
    h.advance(0.5);
    EXPECT_TRUE(h.launcher().signals().empty());
    h.advance(1);  // the confirmation rescan
    using S = test::FakeLauncher::Signal;
    EXPECT_EQ(h.launcher().signals(), (std::vector<S>{{pid, SupervisorSignal::term}}));
    EXPECT_TRUE(h.log().contains("job.removed label=com.t.long"));
    // While it is being retired the job is listed but no longer addressable.
    IPCRequest list;
    list.id = "l";
    list.verb = IPCVerb::list;
    EXPECT_EQ(h.ask(list).result->asArray().size(), 1u);
    IPCRequest status;
    status.id = "s";
    status.verb = IPCVerb::status;
    status.label = "com.t.long";
    EXPECT_EQ(h.ask(status).error,
              IPCError(IPCErrorCode::unknownLabel, "no job with the label 'com.t.long'"));
    h.advance(4);
    EXPECT_EQ(h.launcher().signals().size(), 1u);
    h.advance(1.1);
    EXPECT_EQ(h.launcher().signals(),
              (std::vector<S>{{pid, SupervisorSignal::term}, {pid, SupervisorSignal::kill}}));

    h.launcher().kill(pid, 9);
    h.daemon().children().reap();
    EXPECT_FALSE(h.daemon().jobs().contains("com.t.long"));
}

TEST(DaemonEngineTest, FileThatComesBackWithinTheConfirmationDelayKeepsItsJob) {
    DaemonHarness h;
    const auto bytes = h.writeJob("com.t.keep", R"("enabled":true,"triggers":{"atStart":true})");
    h.start();
    h.removeJobFile("com.t.keep");
    h.daemon().jobs().reload(false);
    h.writeJobBytes("com.t.keep", bytes, false);
    h.advance(2);
    EXPECT_TRUE(h.launcher().signals().empty());
    EXPECT_FALSE(h.log().contains("job.removed"));
    EXPECT_TRUE(h.daemon().jobs().contains("com.t.keep"));
}

TEST(DaemonEngineTest, EditOutsideTheStoreKeepsTheApprovedDefinitionUntilApproved) {
    DaemonHarness h;
    h.writeJob("com.t.edit", R"("enabled":true,"triggers":{"interval":60})");
    h.start();

    // Edited behind the runner's back: the bytes are not in the ledger.
    const auto edited =
        DaemonHarness::jobBytes("com.t.edit", R"("enabled":true,"triggers":{"interval":60})", "/bin/false");
    h.writeJobBytes("com.t.edit", edited, false);
    h.daemon().jobs().reload(false);
    auto status = h.status("com.t.edit");
    EXPECT_TRUE(status.find("invalid")->asBool());
    // The approved version keeps running, and the reason says so.
    EXPECT_EQ(status.find("invalidReasons")->asArray().at(0).asString(),
              UnapprovedFile::reasonFor(false, "ok", UnapprovedFile::ApprovedVersion::runs));
    const auto noticesOf = [&h] {
        std::vector<std::string> details;
        for (const auto& n : h.daemon().health().notices().list()) {
            if (n.label == "com.t.edit" && n.kind == "unapproved") {
                details.push_back(n.detail.value_or(""));
            }
        }
        return details;
    };
    EXPECT_EQ(noticesOf(), std::vector<std::string>{UnapprovedFile::reasonFor(
                               false, "ok", UnapprovedFile::ApprovedVersion::runs)});
    EXPECT_TRUE(status.find("enabled")->asBool());
    h.advance(61);
    ASSERT_EQ(h.launcher().launches(), 1u);
    EXPECT_EQ(h.launcher().requests()[0].argv.at(0), "/bin/true");  // the last approved definition
    h.launcher().exit(h.launcher().lastPid(), 0);
    h.daemon().children().reap();

    h.approve("com.t.edit", edited);
    h.daemon().jobs().reload(false);
    EXPECT_FALSE(h.status("com.t.edit").find("invalid")->asBool());
    EXPECT_TRUE(noticesOf().empty()) << "approved: the notice no longer holds";
    h.advance(61);
    ASSERT_EQ(h.launcher().launches(), 2u);
    EXPECT_EQ(h.launcher().requests()[1].argv.at(0), "/bin/false");
}

TEST(DaemonEngineTest, AfterARestartAnUnapprovedFileHasNoEntryAndANoticeOnce) {
    DaemonHarness h;
    h.writeJob("com.t.x", R"("enabled":true,"triggers":{"atStart":true})", false);
    h.start();
    h.stop();
    h.start();  // a stopped daemon is never started again
    EXPECT_FALSE(h.daemon().ready());

    DaemonHarness again;
    again.writeJob("com.t.x", R"("enabled":true,"triggers":{"atStart":true})", false);
    again.start();
    again.daemon().jobs().reload(false);
    EXPECT_FALSE(again.daemon().jobs().contains("com.t.x"));
    EXPECT_EQ(again.launcher().launches(), 0u);
    std::size_t unapproved = 0;
    for (const auto& n : again.daemon().health().notices().list()) {
        unapproved += n.kind == "unapproved" ? 1 : 0;
    }
    EXPECT_EQ(unapproved, 1u);
}

TEST(DaemonEngineTest, MissingRequiredPathSkipsAndRetriesWithAGrowingDelay) {
    DaemonHarness h;
    const std::string needed = h.supportDir() + "/mounted";
    h.writeJob(
        "com.t.path",
        R"("enabled":true,"triggers":{"atStart":true},"limits":{"throttleSeconds":1},"policy":{"requiresPaths":[")" +
            needed + R"("]})");
    h.start();
    EXPECT_EQ(h.launcher().launches(), 0u);
    const std::string reason = "waiting for required path " + needed;
    EXPECT_EQ(h.status("com.t.path").find("lastSkip")->asString(), reason);
    ASSERT_EQ(h.runs().size(), 1u);
    EXPECT_EQ(h.runs()[0].find("skipReason")->asString(), reason);
    h.advance(5.01);  // first retry after 5 s: still missing, recorded no more within the hour
    EXPECT_EQ(h.status("com.t.path").find("skipCount")->asInt(), 2);
    EXPECT_EQ(h.runs().size(), 1u);
    ::mkdir(needed.c_str(), 0700);
    h.advance(9.9);  // the second retry comes 10 s after the first
    EXPECT_EQ(h.launcher().launches(), 0u);
    h.advance(0.2);
    EXPECT_EQ(h.launcher().launches(), 1u);
}

TEST(DaemonEngineTest, QuitSentinelSkipsWithoutRecordOrRetry) {
    DaemonHarness h;
    const std::string sentinel = h.supportDir() + "/quit";
    test::writeFile(sentinel, "");
    h.writeJob("com.t.quit", R"("enabled":true,"triggers":{"atStart":true},"policy":{"quitSentinel":")" +
                                 sentinel + R"("})");
    h.start();
    h.advance(120);
    EXPECT_EQ(h.launcher().launches(), 0u);
    EXPECT_TRUE(h.runs().empty());
    EXPECT_EQ(h.status("com.t.quit").find("lastSkip")->asString(), "quit sentinel present");
    EXPECT_TRUE(h.log().contains("sentinel=" + sentinel));
}

TEST(DaemonEngineTest, UnreachableRequiredHostSkipsUntilItAnswers) {
    DaemonHarness h;
    h.writeJob("com.t.tcp", R"("enabled":true,"triggers":{"atStart":true},"limits":{"throttleSeconds":1},)"
                            R"("policy":{"requiresTCP":["db.example:5432"]})");
    h.start();
    EXPECT_EQ(h.launcher().launches(), 0u);
    EXPECT_EQ(h.status("com.t.tcp").find("lastSkip")->asString(),
              "waiting for required host db.example:5432");
    h.setReachable("db.example:5432");
    h.advance(5.01);
    EXPECT_EQ(h.launcher().launches(), 1u);
}

TEST(DaemonEngineTest, BlockedKeychainReadTimesOutAndNoSecretIsLoggedOrRecorded) {
    DaemonHarness h;
    h.setSecret("acct", "s3cr3t-value");
    h.blockKeychain();
    h.writeJob("com.t.secret", R"("enabled":true,"triggers":{"atStart":true},"limits":{"throttleSeconds":1},)"
                               R"("env":{"TOKEN":{"keychain":"acct"},"PLAIN":"x"})");
    h.start();
    EXPECT_EQ(h.launcher().launches(), 0u);
    h.advance(5.01);
    EXPECT_EQ(h.status("com.t.secret").find("lastSkip")->asString(), "keychain read timed out after 5.0 s");

    // While the read stays blocked, every start of the job is refused at once.
    h.daemon().send("com.t.secret", SupervisorEvent::startRequested());
    EXPECT_EQ(h.status("com.t.secret").find("lastSkip")->asString(),
              "previous keychain read is still blocked");

    h.releaseKeychain();
    h.settle();
    h.daemon().send("com.t.secret", SupervisorEvent::startRequested());
    h.advance(1.1);  // past the throttle
    ASSERT_EQ(h.launcher().launches(), 1u);
    EXPECT_EQ(h.launcher().requests()[0].environment.at("TOKEN"), "s3cr3t-value");
    EXPECT_EQ(h.launcher().requests()[0].environment.at("PLAIN"), "x");
    for (const auto& line : h.log().messages()) {
        EXPECT_EQ(line.find("s3cr3t-value"), std::string::npos) << line;
    }
    EXPECT_EQ(test::readFile(h.supportDir() + "/runs.jsonl").find("s3cr3t-value"), std::string::npos);
}

TEST(DaemonEngineTest, MissingKeychainItemsAreNamedInOrder) {
    DaemonHarness h;
    h.writeJob(
        "com.t.kc",
        R"("enabled":true,"triggers":{"atStart":true},"env":{"B":{"keychain":"b"},"A":{"keychain":"a"}})");
    h.start();
    EXPECT_EQ(h.status("com.t.kc").find("lastSkip")->asString(),
              "keychain reference could not be resolved: A,B");
}

// Deferred work does nothing once the daemon has stopped: neither a Keychain
// answer that comes in late nor its time-out spawns the job or records a
// skipped start.
TEST(DaemonEngineTest, KeychainAnswerAfterStopSpawnsNothing) {
    for (const bool timesOutFirst : {false, true}) {
        SCOPED_TRACE(timesOutFirst ? "timed out" : "answered");
        DaemonHarness h;
        h.setSecret("acct", "value");
        h.blockKeychain();
        h.writeJob("com.t.late",
                   R"("enabled":true,"triggers":{"atStart":true},"env":{"T":{"keychain":"acct"}})");
        h.start();
        ASSERT_TRUE(h.settleUntil([&] { return h.blockedReads() == 1; }));
        h.stop();
        if (timesOutFirst) {
            h.advance(5.01);
        }
        h.releaseKeychain();
        h.settle();
        h.advance(60);
        EXPECT_EQ(h.launcher().launches(), 0u);
        EXPECT_TRUE(h.runs().empty());
        EXPECT_FALSE(h.log().contains("spawn.skipped"));
    }
}

TEST(DaemonEngineTest, SpawnFailureIsRecordedAsStatus127) {
    DaemonHarness h;
    h.launcher().failNext(LaunchError::spawnFailed(2, "no such file"));
    h.writeJob("com.t.fail", R"("enabled":true,"triggers":{"atStart":true})");
    h.start();
    const auto runs = h.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].find("exit")->find("code")->asInt(), 127);
    EXPECT_TRUE(h.log().contains("spawn.failed"));
    EXPECT_EQ(h.daemon().jobs().at("com.t.fail").book.consecutiveFailures, 1);
}

TEST(DaemonEngineTest, LaunchRequestTakesDefaultsForMissingLogsAndFolder) {
    DaemonHarness h;
    h.writeJob("com.t.req", R"("enabled":true,"triggers":{"atStart":true})");
    h.start();
    ASSERT_EQ(h.launcher().launches(), 1u);
    const auto request = h.launcher().requests()[0];
    EXPECT_EQ(request.stdoutPath, "/dev/null");
    EXPECT_EQ(request.stderrPath, "/dev/null");
    EXPECT_EQ(request.workingDirectory, "/");
    EXPECT_EQ(request.stateRoot, h.supportDir());
}

TEST(DaemonEngineTest, RequestsAreRefusedWhileStartingAndStopping) {
    DaemonHarness h;
    h.create();
    IPCRequest request;
    request.id = "r1";
    request.verb = IPCVerb::list;
    auto response = h.ask(request);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->message(), "the daemon is starting");
    EXPECT_EQ(response.id, "r1");
    h.start();
    EXPECT_TRUE(h.ask(request).ok());
    h.stop();
    response = h.ask(request);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->message(), "the daemon is stopping");
}

TEST(DaemonEngineTest, SymlinkedSupportFolderRefusesToStart) {
    DaemonHarness h;
    const std::string real = h.supportDir() + "-real";
    ::rename(h.supportDir().c_str(), real.c_str());
    ASSERT_EQ(::symlink(real.c_str(), h.supportDir().c_str()), 0);
    try {
        h.start();
        FAIL() << "expected a refusal";
    } catch (const ControlServerError& e) {
        EXPECT_EQ(e.kind(), ControlServerError::Kind::notOurs);
        EXPECT_TRUE(e.text().ends_with(" is not a real directory owned by this user (a symlink is refused)"));
    }
    EXPECT_FALSE(test::exists(real + "/run/control.sock"));
}

}  // namespace
}  // namespace marnow

namespace marnow {
namespace {

using test::DaemonHarness;

TEST(DaemonTickTest, IdleDaemonWakesEveryMaxTickIntervalAndWritesTheHeartbeat) {
    DaemonHarness h;
    h.start();
    const auto first = h.daemon().ticker().count();
    h.advance(30.001);
    EXPECT_EQ(h.daemon().ticker().count(), first + 3);
    const auto beat =
        Heartbeat::fromJSON(json::parse(test::readFile(h.supportDir() + "/run/heartbeat.json")).value());
    EXPECT_EQ(beat.tick, h.daemon().ticker().count());
    EXPECT_EQ(beat.bootSessionID, "test-boot");
    EXPECT_EQ(beat.pid, static_cast<std::int32_t>(::getpid()));
}

TEST(DaemonLaunchTest, HungSpawnIsAbandonedAtItsDeadlineAndItsLateProcessKilled) {
    DaemonHarness h;
    h.launcher().block();
    h.writeJob("com.t.hang", R"("enabled":true,"triggers":{"atStart":true},"limits":{"throttleSeconds":1})");
    h.start();
    h.advance(30.001);
    EXPECT_EQ(h.status("com.t.hang").find("lastSkip")->asString(), "launchStalled: no result after 30.0 s");
    h.daemon().send("com.t.hang", SupervisorEvent::startRequested());
    EXPECT_EQ(h.status("com.t.hang").find("lastSkip")->asString(),
              "launchStalled: an earlier launch of this job has not returned");

    h.launcher().release();
    h.settle();
    ASSERT_EQ(h.launcher().launches(), 1u);
    const auto pid = h.launcher().lastPid();
    EXPECT_TRUE(h.log().contains("spawn.orphaned label=com.t.hang pid=" + std::to_string(pid)));
    using S = test::FakeLauncher::Signal;
    EXPECT_EQ(h.launcher().signals(), (std::vector<S>{{pid, SupervisorSignal::kill}}));
    EXPECT_EQ(h.status("com.t.hang").find("phase")->asString(), "idle");
}

TEST(DaemonLaunchTest, UnsafePermissionsSkipTheStartWithTheRefusalText) {
    DaemonHarness h;
    UnsafePermission refusal;
    refusal.path = "/tmp/x.sh";
    refusal.mode = 0777;
    refusal.uid = 0;
    refusal.why = "writable by others";
    h.deps().launchPermissions = [refusal](const JobDefinition&, const std::string&,
                                           const DaemonDependencies::Environment&) {
        return std::optional<UnsafePermission>(refusal);
    };
    h.writeJob("com.t.unsafe", R"("enabled":true,"triggers":{"atStart":true})");
    h.start();
    EXPECT_EQ(h.launcher().launches(), 0u);
    EXPECT_EQ(h.status("com.t.unsafe").find("lastSkip")->asString(), refusal.message());
    EXPECT_TRUE(h.log().contains("mode=777"));
}

TEST(DaemonLifecycleTest, StopWithTerminateKillsOnlyRunningGroupsAndSavesState) {
    DaemonHarness h;
    h.writeJob("com.t.run", R"("enabled":true,"triggers":{"atStart":true})");
    h.writeJob("com.t.idle", R"("enabled":true,"triggers":{"interval":600})");
    h.start();
    const auto pid = h.launcher().lastPid();
    h.run(h.daemon().stop(true));
    using S = test::FakeLauncher::Signal;
    EXPECT_EQ(h.launcher().signals(), (std::vector<S>{{pid, SupervisorSignal::kill}}));
    const auto saved = json::parse(test::readFile(h.supportDir() + "/state/com.t.run.json")).value();
    EXPECT_EQ(saved.find("phase")->asString(), "running");
    EXPECT_EQ(saved.find("pid")->asInt(), pid);
    EXPECT_TRUE(h.log().contains("daemon.stopped terminateChildren=true"));
    h.log().clear();
    h.run(h.daemon().stop(true));  // a second stop does nothing
    EXPECT_TRUE(h.log().messages().empty());
}

TEST(DaemonLifecycleTest, NetworkWaitHoldsJobsUntilTheNetworkAnswersOrTheWaitTimesOut) {
    DaemonHarness h;
    h.setNetwork(false);
    test::writeFile(h.supportDir() + "/settings.json", R"({"networkWaitTimeout":20})");
    h.writeJob("com.t.net", R"("enabled":true,"triggers":{"atStart":true})");
    h.start();
    EXPECT_TRUE(h.daemon().ready());
    EXPECT_EQ(h.launcher().launches(), 0u);
    // The log says how a machine without a network stops waiting.
    EXPECT_TRUE(
        h.log().contains("network.wait.begin off=\"without a network, set networkWaitEnabled to false in " +
                         h.supportDir() + "/settings.json and start marnowd again\" timeout=20"))
        << ::testing::PrintToString(h.log().messages());
    const JSONValue held = h.status("com.t.net");
    EXPECT_EQ(held.find("phase")->asString(), "queued");
    // The status names the network wait and the time left, not a slot.
    EXPECT_TRUE(held.find("deferred")->asBool());
    EXPECT_EQ(held.find("deferKind")->asString(), "network");
    EXPECT_TRUE(
        held.find("deferReason")
            ->asString()
            .starts_with(
                "waiting for the network at daemon start, at most 20s more; queued 0s, position 1 of 1"))
        << held.find("deferReason")->asString();
    h.advance(19);
    EXPECT_EQ(h.launcher().launches(), 0u);
    EXPECT_TRUE(h.status("com.t.net")
                    .find("deferReason")
                    ->asString()
                    .starts_with("waiting for the network at daemon start, at most 1s more"));
    h.advance(2);
    EXPECT_EQ(h.launcher().launches(), 1u);
    EXPECT_TRUE(h.log().contains("network.wait.timeout"));
    EXPECT_FALSE(h.log().contains("network.wait.ready"));
}

}  // namespace
}  // namespace marnow

namespace marnow {
namespace {

// Pool threads are detached and hold no reference to the daemon: a Keychain
// read that never returns cannot hold up the daemon's destruction, and when
// it returns after the daemon is gone it posts nothing to the daemon's
// io_context, whose event loop may be gone too. (marnowd never destroys its
// daemon: it leaves with _exit.)
TEST(DaemonLifecycleTest, AKeychainReadThatReturnsAfterTheDaemonIsGonePostsNothing) {
    test::DaemonHarness h;
    auto returned = std::make_shared<std::atomic<int>>(0);
    h.deps().resolveKeychain = [returned, inner = h.deps().resolveKeychain](const JobEnvironment& env) {
        KeychainLookup lookup = inner(env);
        ++*returned;
        return lookup;
    };
    h.blockKeychain();
    h.writeJob("com.t.kc", R"("enabled":true,"triggers":{"atStart":true},"env":{"T":{"keychain":"a"}})");
    h.start();
    ASSERT_TRUE(h.settleUntil([&] { return h.blockedReads() == 1; }));
    h.stop();
    const std::weak_ptr<Daemon> weak = h.daemon().weak_from_this();
    std::promise<void> destroyed;
    std::future<void> done = destroyed.get_future();
    std::thread destroyer([&] {
        h.destroyDaemon();
        destroyed.set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        h.releaseKeychain();  // fail instead of hanging
        destroyer.join();
        FAIL() << "destroying the daemon waited for the blocked read";
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(h.blockedReads(), 1);  // the read is still blocked
    EXPECT_EQ(returned->load(), 0);
    destroyer.join();
    h.settle();  // what the destruction itself left for the executor
    h.releaseKeychain();
    // The read returns, and nothing of it comes to the executor.
    ASSERT_TRUE(test::eventually([&] { return returned->load() == 1; }));
    std::size_t arrived = 0;
    for (int i = 0; i < 200; ++i) {
        h.io().restart();
        arrived += h.io().poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(arrived, 0u);
    EXPECT_EQ(h.launcher().launches(), 0u);
    EXPECT_TRUE(h.runs().empty());
}

TEST(DaemonLifecycleTest, AStoppedDaemonIsFreedWithItsServer) {
    std::weak_ptr<Daemon> weak;
    {
        test::DaemonHarness h;
        h.start();
        weak = h.daemon().weak_from_this();
        h.stop();
    }
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace marnow

namespace marnow {
namespace {

TEST(DaemonLifecycleTest, StopDuringTheFirstNetworkProbeEndsStartUpQuietly) {
    test::DaemonHarness h;
    std::mutex mutex;
    std::condition_variable answered;
    bool answer = false;
    std::atomic<bool> probing{false};
    h.deps().networkReachable = [&] {
        probing = true;
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return answer; });
        return true;
    };
    h.writeJob("com.t.s", R"("enabled":true,"triggers":{"atStart":true})");
    h.create();
    bool started = false;
    asio::co_spawn(h.io(), h.daemon().start(), [&](std::exception_ptr) { started = true; });
    for (int i = 0; i < 5000 && !probing; ++i) {
        h.io().restart();
        h.io().poll();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(probing);
    h.run(h.daemon().stop(false));
    {
        const std::lock_guard lock(mutex);
        answer = true;
    }
    answered.notify_all();
    for (int i = 0; i < 5000 && !started; ++i) {
        h.settle();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(started);
    EXPECT_FALSE(h.daemon().ready());
    EXPECT_FALSE(h.log().contains("daemon.started"));
    EXPECT_FALSE(h.log().contains("network.wait.ready"));
    EXPECT_EQ(h.launcher().launches(), 0u);
    h.advance(60);
    EXPECT_EQ(h.daemon().ticker().count(), 0);
}

}  // namespace
}  // namespace marnow
