#include "MarnowPlatform/helper/RootHelperService.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MarnowPlatform/launch/SpawnRecordFile.hpp"
#include "MarnowPlatform/log/LogSink.hpp"
#include "core/json/JSON.hpp"
#include "core/launch/SpawnRecord.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "core/scheduling/Governor.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

RootJobSpec specOf(const std::string& label, const std::string& program = "/usr/bin/id") {
    RootJobSpec spec;
    spec.label = label;
    spec.argv = {program, "-u"};
    return spec;
}

std::string hashOf(const RootJobSpec& spec) {
    return LedgerHash::sha256Hex(spec.canonicalData());
}

class FakeLauncher final : public ProcessLauncher {
  public:
    LaunchedProcess launch(const LaunchRequest& request) override {
        requests.push_back(request);
        if (launchError) {
            throw *launchError;
        }
        if (otherError) {
            throw std::runtime_error("no threads");
        }
        return LaunchedProcess{nextPid, startTime,
                               request.stateRoot + "/state/spawn/" + request.label + ".json"};
    }
    bool signal(std::int32_t pgid, SupervisorSignal signal) override {
        signals.emplace_back(pgid, signal);
        if (signalError) {
            throw LaunchError::signalFailed(EPERM);
        }
        return signalAnswer;
    }

    std::vector<LaunchRequest> requests;
    std::vector<std::pair<std::int32_t, SupervisorSignal>> signals;
    std::optional<LaunchError> launchError;
    bool otherError = false;
    bool signalError = false;
    bool signalAnswer = true;
    std::int32_t nextPid = 4100;
    std::optional<ProcessStartTime> startTime = ProcessStartTime{500, 7};
};

class FakeProcessTable final : public ProcessTable {
  public:
    std::optional<ProcessStartTime> startTime(std::int32_t pid) const override {
        const std::lock_guard lock(mutex);
        const auto found = starts.find(pid);
        return found == starts.end() ? std::nullopt : std::optional<ProcessStartTime>(found->second);
    }
    void set(std::int32_t pid, std::optional<ProcessStartTime> start) {
        const std::lock_guard lock(mutex);
        if (start) {
            starts[pid] = *start;
        } else {
            starts.erase(pid);
        }
    }
    mutable std::mutex mutex;
    std::map<std::int32_t, ProcessStartTime> starts;
};

class FakeAuthorizer final : public AdminAuthorizer {
  public:
    bool isAuthorized(std::string_view form, std::string_view right) const override {
        ++calls;
        lastRight = std::string(right);
        return accepted.count(std::string(form)) != 0;
    }
    std::set<std::string> accepted;
    mutable int calls = 0;
    mutable std::string lastRight;
};

class FakeRightGuard final : public AdminRightGuard {
  public:
    bool isIntact() const override { return intact; }
    bool intact = true;
};

// A wait for a job's exit that the test ends, and its reap.
class ExitGate {
  public:
    void wait(std::int32_t pid) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return exited_.count(pid) != 0; });
    }
    void reap(std::int32_t pid) {
        const std::lock_guard lock(mutex_);
        reaped_.insert(pid);
        changed_.notify_all();
    }
    void exit(std::int32_t pid) {
        const std::lock_guard lock(mutex_);
        exited_.insert(pid);
        changed_.notify_all();
    }
    bool waitReaped(std::int32_t pid) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reaped_.count(pid) != 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::int32_t> exited_;
    std::set<std::int32_t> reaped_;
};

// A service over a real store in a root-owned scratch folder, with fakes for
// the launcher, the process table, the checks, the authorization and time.
class RootHelperServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::runningAsRoot()) {
            GTEST_SKIP() << "the helper's store judges root-owned files, which needs root";
        }
        scratch_ = std::make_unique<test::RootOwnedScratch>();
        paths_ = RootHelperPaths{scratch_->file("data"), scratch_->file("helper.sock")};
        ASSERT_EQ(::mkdir(paths_.dataDir.c_str(), 0755), 0);
        test::writeFile(paths_.ledgerKeyPath(), std::string(32, '\x42'), 0600);
        exits_ = std::make_shared<ExitGate>();
        service_ = makeService();
    }
    void TearDown() override {
        // Let the threads that wait for the fake jobs end.
        for (std::int32_t pid : startedPids_) {
            exits_->exit(pid);
        }
    }

    std::unique_ptr<RootHelperService> makeService() {
        return std::make_unique<RootHelperService>(
            RootAllowlistStore(paths_), launcher_, "/helper/bin/marnow-exec",
            [this](const std::string& path) -> std::optional<std::string> {
                shimChecked_ = path;
                return shimProblem_;
            },
            table_,
            [this](const RootJobSpec& spec,
                   const EnvironmentMap& environment) -> std::optional<UnsafePermission> {
                checkedEnvironment_ = environment;
                (void)spec;
                return unsafe_;
            },
            [this](const std::string& path) -> std::optional<std::string> {
                return path == badLog_ ? std::optional<std::string>(path + " is owned by uid 501")
                                       : std::nullopt;
            },
            RootHelperService::ChildWaiter{[gate = exits_](std::int32_t pid) { gate->wait(pid); },
                                           [gate = exits_](std::int32_t pid) { gate->reap(pid); }},
            authorizer_, guard_, [this] { return now_; },
            [this] {
                if (!nonces_.empty()) {
                    std::string next = nonces_.front();
                    nonces_.erase(nonces_.begin());
                    return next;
                }
                return "nonce-" + std::to_string(++nonceCount_);
            });
    }

    HelperResponse as(HelperRole role, HelperRequest request,
                      std::optional<std::string> token = std::nullopt) {
        return service_->handle(request, role, token);
    }
    HelperResponse runJob(const std::string& label) {
        HelperResponse response = as(HelperRole::agent, HelperRequest("r-" + label, HelperVerb::run, label));
        if (response.result) {
            startedPids_.push_back(static_cast<std::int32_t>(response.result->find("pid")->asInt()));
        }
        return response;
    }
    void approveDirectly(const RootJobSpec& spec) { RootAllowlistStore(paths_).approve(spec); }

    // A begin and an approve with a fresh authorization for `spec`.
    HelperResponse beginApprove(const RootJobSpec& spec, const std::string& form,
                                std::optional<std::string> token = std::string("token-A")) {
        const HelperResponse begun =
            as(HelperRole::app, HelperRequest("b", HelperVerb::begin, std::nullopt, spec), token);
        EXPECT_TRUE(begun.result) << json::canonical(begun.error ? JSONValue(begun.error->message)
                                                                 : JSONValue());
        const std::string nonce = begun.result ? begun.result->find("nonce")->asString() : "";
        authorizer_->accepted.insert(form);
        return as(
            HelperRole::app,
            HelperRequest("a", HelperVerb::approve, std::nullopt, std::nullopt, form, hashOf(spec), nonce),
            token);
    }

    static std::string errorOf(const HelperResponse& response) {
        return response.error ? std::string(rawValue(response.error->code)) + ": " + response.error->message
                              : "ok " + json::canonical(*response.result);
    }
    bool logged(const std::string& text) const { return sink_->contains(text); }

    std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped_{sink_};
    std::unique_ptr<test::RootOwnedScratch> scratch_;
    RootHelperPaths paths_;
    std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
    std::shared_ptr<FakeProcessTable> table_ = std::make_shared<FakeProcessTable>();
    std::shared_ptr<FakeAuthorizer> authorizer_ = std::make_shared<FakeAuthorizer>();
    std::shared_ptr<FakeRightGuard> guard_ = std::make_shared<FakeRightGuard>();
    std::shared_ptr<ExitGate> exits_;
    std::optional<std::string> shimProblem_;
    std::string shimChecked_;
    std::optional<UnsafePermission> unsafe_;
    std::string badLog_ = "/nowhere";
    EnvironmentMap checkedEnvironment_;
    Date now_ = Date(1'700'000'000);
    std::vector<std::string> nonces_;
    int nonceCount_ = 0;
    std::vector<std::int32_t> startedPids_;
    std::unique_ptr<RootHelperService> service_;
};

// ---------------------------------------------------------------------------
// Dispatch

TEST_F(RootHelperServiceTest, RolesAreCheckedBeforeAnyVerb) {
    const HelperResponse pong = as(HelperRole::ctl, HelperRequest("p1", HelperVerb::ping));
    EXPECT_EQ(json::canonical(*pong.result), R"({"pong":true,"protocol":1})");
    EXPECT_EQ(pong.id, "p1");

    const HelperResponse app = as(HelperRole::app, HelperRequest("p2", HelperVerb::run, "com.x.job"));
    EXPECT_EQ(errorOf(app), "forbidden: the app may not send run");
    EXPECT_EQ(app.id, "p2");
    EXPECT_TRUE(logged("helper.forbidden role=app verb=run"));
    EXPECT_EQ(errorOf(as(HelperRole::agent, HelperRequest("p3", HelperVerb::begin, "com.x.job"))),
              "forbidden: the agent may not send begin");
    EXPECT_EQ(errorOf(as(HelperRole::ctl, HelperRequest("p4", HelperVerb::stop, "com.x.job"))),
              "forbidden: the ctl may not send stop");
    EXPECT_TRUE(launcher_->requests.empty());
}

// ---------------------------------------------------------------------------
// list

TEST_F(RootHelperServiceTest, ListShowsEveryAllowlistedJobWithItsApprovalAndPid) {
    EXPECT_EQ(json::canonical(*as(HelperRole::ctl, HelperRequest("l", HelperVerb::list)).result),
              R"({"jobs":[]})");

    approveDirectly(specOf("com.x.b", "/usr/bin/b"));
    approveDirectly(specOf("com.x.a"));
    // An allowlist entry changed behind the helper's back: listed, not approved.
    RootAllowlist edited = *RootAllowlistStore(paths_).loadAllowlist().list;
    RootJobSpec changed = specOf("com.x.b", "/usr/bin/b");
    changed.argv.push_back("--more");
    edited.approve(changed);
    test::writeFile(paths_.allowlistPath(), edited.encoded(), 0600);
    ASSERT_TRUE(runJob("com.x.a").result);
    table_->set(4100, ProcessStartTime{500, 7});

    const JSONValue listed = *as(HelperRole::ctl, HelperRequest("l", HelperVerb::list)).result;
    EXPECT_EQ(
        json::canonical(listed),
        R"({"jobs":[{"approved":true,"label":"com.x.a","program":"/usr/bin/id","running":4100,"sha256":")" +
            hashOf(specOf("com.x.a")) +
            R"("},{"approved":false,"label":"com.x.b","program":"/usr/bin/b","running":null,"sha256":")" +
            hashOf(changed) + R"("}]})");

    // A ledger that cannot be read: every job listed, none approved, a problem.
    test::writeFile(paths_.dataDir + "/ledger.json", "{", 0600);
    const JSONValue corrupt = *as(HelperRole::ctl, HelperRequest("l", HelperVerb::list)).result;
    EXPECT_EQ(corrupt.find("jobs")->asArray().size(), 2U);
    EXPECT_FALSE(corrupt.find("jobs")->asArray()[0].find("approved")->asBool());
    EXPECT_EQ(corrupt.find("problem")->asString().rfind("ledger: ", 0), 0U) << json::canonical(corrupt);

    // An allowlist that cannot be read: no jobs and its problem.
    test::writeFile(paths_.allowlistPath(), "[]", 0600);
    const JSONValue broken = *as(HelperRole::ctl, HelperRequest("l", HelperVerb::list)).result;
    EXPECT_EQ(json::canonical(broken),
              R"x({"jobs":[],"problem":"allowlist: notAnAllowlist(\"not a JSON object\")"})x");
}

// ---------------------------------------------------------------------------
// run

TEST_F(RootHelperServiceTest, RunStartsAnApprovedJobThroughTheShimAsRoot) {
    RootJobSpec spec = specOf("com.x.job");
    spec.workingDirectory = "/var/lib";
    spec.stdoutPath = "/var/log/x.out";
    spec.environment = {{"HOME", "/srv/home"}, {"LANG", "C"}};
    approveDirectly(spec);

    const HelperResponse response = runJob("com.x.job");
    EXPECT_EQ(errorOf(response), R"(ok {"label":"com.x.job","pid":4100})");
    ASSERT_EQ(launcher_->requests.size(), 1U);
    const LaunchRequest& launched = launcher_->requests[0];
    EXPECT_EQ(launched.argv, spec.argv);
    EXPECT_EQ(launched.workingDirectory, spec.workingDirectory);
    EXPECT_EQ(launched.stdoutPath, "/var/log/x.out");
    EXPECT_EQ(launched.stderrPath, "/dev/null");
    EXPECT_EQ(launched.stateRoot, paths_.dataDir);
    EXPECT_EQ(launched.rootLogOwnerUid, std::optional<std::uint32_t>(0));
    EXPECT_EQ(launched.knobs, Governor::knobs(Limits{}, GovernorSettings{.maxPriorityWait = 900}));
    // The job definition's HOME wins over root's; PATH is always the root PATH.
    const Environment expected{{"HOME", "/srv/home"},
                               {"LANG", "C"},
                               {"LOGNAME", "root"},
                               {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                               {"USER", "root"}};
    EXPECT_EQ(launched.environment, expected);
    EXPECT_EQ(checkedEnvironment_, EnvironmentMap(expected.begin(), expected.end()));
    EXPECT_EQ(shimChecked_, "/helper/bin/marnow-exec");
    EXPECT_TRUE(logged("helper.run.started label=com.x.job pid=4100"));

    // Root's own HOME when the job definition sets none.
    EXPECT_EQ(RootHelperService::rootEnvironment().at("HOME"), RootHelperService::rootHome());
    EXPECT_EQ(RootHelperService::rootHome(), "/root");

    // Alive: a second run is refused with the first pid.
    table_->set(4100, ProcessStartTime{500, 7});
    EXPECT_EQ(errorOf(runJob("com.x.job")), "invalidState: already running (pid 4100)");
    // The pid now belongs to another process: not running, so it starts again.
    table_->set(4100, ProcessStartTime{900, 0});
    launcher_->nextPid = 4101;
    EXPECT_EQ(errorOf(runJob("com.x.job")), R"(ok {"label":"com.x.job","pid":4101})");
    EXPECT_EQ(service_->runningTable().at("com.x.job").pid, 4101);
}

TEST_F(RootHelperServiceTest, RunRefusesAtTheFirstCheckThatFails) {
    approveDirectly(specOf("com.x.job"));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string reply;
        std::string event;
    };
    const Case cases[] = {
        {"not listed", [] {}, "refused: not approved in the helper: approve it in Settings → Root jobs",
         "helper.run.refused label=com.x.other reason=notListed"},
        {"shim", [&] { shimProblem_ = "the exec shim /b is owned by uid 5"; },
         "unsafePermissions: the exec shim is not trustworthy: the exec shim /b is owned by uid 5",
         "helper.run.shim why=\"the exec shim /b is owned by uid 5\""},
        {"log", [&] { badLog_ = "/dev/null"; },
         "unsafePermissions: log path refused: /dev/null is owned by uid 501",
         "helper.run.log label=com.x.job"},
        {"launch check",
         [&] {
             unsafe_ = UnsafePermission{"/usr/local/bin", 0775, 0, "group-writable", false};
         },
         "unsafePermissions: /usr/local/bin is group-writable; a root job's program and every directory "
         "above it "
         "must belong to root and be writable by root alone",
         "helper.run.unsafe label=com.x.job path=/usr/local/bin why=group-writable"},
        {"launch error", [&] { launcher_->launchError = LaunchError::spawnFailed(ENOENT, "no shim"); },
         "spawnFailed: could not start the job", "helper.run.failed error="},
        {"other failure", [&] { launcher_->otherError = true; }, "internal: could not start the job",
         "helper.run.failed error=\"no threads\""},
    };
    for (const Case& c : cases) {
        shimProblem_.reset();
        badLog_ = "/nowhere";
        unsafe_.reset();
        launcher_->launchError.reset();
        launcher_->otherError = false;
        sink_->clear();
        c.arrange();
        const std::string label = std::string(c.name) == "not listed" ? "com.x.other" : "com.x.job";
        EXPECT_EQ(errorOf(runJob(label)), c.reply) << c.name;
        EXPECT_TRUE(logged(c.event)) << c.name << ": " << ::testing::PrintToString(sink_->messages());
        EXPECT_TRUE(service_->runningTable().empty()) << c.name;
    }
    EXPECT_EQ(errorOf(as(HelperRole::agent, HelperRequest("x", HelperVerb::run))),
              "badRequest: run needs a label");

    // An allowlist edited behind the helper's back.
    RootAllowlist edited = *RootAllowlistStore(paths_).loadAllowlist().list;
    edited.approve(specOf("com.x.job", "/usr/bin/other"));
    test::writeFile(paths_.allowlistPath(), edited.encoded(), 0600);
    EXPECT_EQ(
        errorOf(runJob("com.x.job")),
        "refused: not approved in the helper (its allowlist entry was changed outside the helper and no "
        "longer matches the helper's ledger): approve it again in Settings → Root jobs");
}

TEST_F(RootHelperServiceTest, ARunIsNotStartedForARequesterThatWentAway) {
    // The checks can outlast the requester's time-out; it has then reported
    // a failure, and a job started after that would run unasked.
    approveDirectly(specOf("com.x.job"));
    int asked = 0;
    bool there = false;
    const auto run = [&] {
        return service_->handle(HelperRequest("r", HelperVerb::run, "com.x.job"), HelperRole::agent,
                                std::nullopt, [&] {
                                    ++asked;
                                    return there;
                                });
    };
    EXPECT_EQ(errorOf(run()), "refused: the requester went away before the job started; it was not started");
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(launcher_->requests.empty());
    EXPECT_TRUE(service_->runningTable().empty());
    EXPECT_TRUE(logged("helper.run.abandoned label=com.x.job"));

    // Asked last, right before the start: a check's refusal comes first.
    shimProblem_ = "the exec shim /b is owned by uid 5";
    EXPECT_EQ(errorOf(run()).rfind("unsafePermissions: the exec shim is not trustworthy", 0), 0U);
    EXPECT_EQ(asked, 1);
    shimProblem_.reset();

    there = true;
    EXPECT_EQ(errorOf(run()), R"(ok {"label":"com.x.job","pid":4100})");
    startedPids_.push_back(4100);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(launcher_->requests.size(), 1U);
}

TEST_F(RootHelperServiceTest, AJobWithoutAStartTimeRunsWhileItIsAnUnreapedChild) {
    approveDirectly(specOf("com.x.job"));
    launcher_->startTime.reset();
    ASSERT_TRUE(runJob("com.x.job").result);
    EXPECT_EQ(service_->livePid("com.x.job"), std::optional<std::int32_t>(4100));
    EXPECT_EQ(errorOf(runJob("com.x.job")), "invalidState: already running (pid 4100)");

    exits_->exit(4100);
    ASSERT_TRUE(exits_->waitReaped(4100));
    ASSERT_TRUE(test::eventually([&] { return !service_->livePid("com.x.job"); }));
    EXPECT_TRUE(service_->runningTable().empty());
}

// ---------------------------------------------------------------------------
// The launch check of a root job

// Nothing expands "~" when the helper starts a root job: the shell takes
// "~/x.sh" and perl "~/lib" from the working folder. The check reads them
// the same way, so it never judges root's home in their place.
TEST(RootHelperLaunchCheck, ReadsTheHomesShortFormAsTheJobDoes) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "the strict root rules judge root-owned files, which needs root";
    }
    const std::string home = RootHelperService::rootHome();
    const std::string why =
        " is relative (its reader takes it from the working folder, not the home), so it "
        "cannot be checked; write the absolute path ";
    RootJobSpec spec = specOf("com.x.job", "/bin/sh");
    spec.argv = {"/bin/sh", "~/x.sh"};
    spec.workingDirectory = "/";
    const RootHelperService::LaunchCheck check = RootHelperService::makeLaunchCheck(0);
    const auto script = check(spec, RootHelperService::rootEnvironment());
    ASSERT_TRUE(script);
    EXPECT_EQ(script->message(), "unsafePermissions: ~/x.sh" + why + home + "/x.sh; the job was not started");

    spec.argv = {"/bin/true"};
    EnvironmentMap environment = RootHelperService::rootEnvironment();
    environment["PERLLIB"] = "~/lib";
    const auto library = check(spec, environment);
    ASSERT_TRUE(library);
    EXPECT_EQ(library->message(),
              "unsafePermissions: PERLLIB entry ~/lib" + why + home + "/lib; the job was not started");
}

// ---------------------------------------------------------------------------
// stop

TEST_F(RootHelperServiceTest, StopSignalsTheLiveGroupOnly) {
    approveDirectly(specOf("com.x.job"));
    EXPECT_EQ(errorOf(as(HelperRole::agent, HelperRequest("s", HelperVerb::stop, "com.x.job"))),
              R"(ok {"label":"com.x.job","signalled":false})");
    EXPECT_EQ(errorOf(as(HelperRole::agent, HelperRequest("s", HelperVerb::stop))),
              "badRequest: stop needs a label");

    ASSERT_TRUE(runJob("com.x.job").result);
    table_->set(4100, ProcessStartTime{500, 7});
    EXPECT_EQ(errorOf(as(HelperRole::agent, HelperRequest("s", HelperVerb::stop, "com.x.job"))),
              R"(ok {"label":"com.x.job","signalled":true})");
    ASSERT_EQ(launcher_->signals.size(), 1U);
    EXPECT_EQ(launcher_->signals[0], std::make_pair(std::int32_t{4100}, SupervisorSignal::term));
    EXPECT_TRUE(logged("helper.stop label=com.x.job pid=4100 signalled=true"));

    launcher_->signalError = true;
    EXPECT_EQ(errorOf(as(HelperRole::agent, HelperRequest("s", HelperVerb::stop, "com.x.job"))),
              "internal: could not signal the job");
    EXPECT_TRUE(logged("helper.stop.failed"));

    // Exited between two requests: not signalled, nothing logged, entry gone.
    sink_->clear();
    table_->set(4100, std::nullopt);
    EXPECT_EQ(errorOf(as(HelperRole::agent, HelperRequest("s", HelperVerb::stop, "com.x.job"))),
              R"(ok {"label":"com.x.job","signalled":false})");
    EXPECT_EQ(launcher_->signals.size(), 2U);
    EXPECT_TRUE(sink_->messages().empty());
    EXPECT_TRUE(service_->runningTable().empty());
}

// A job's pid, and the process group it leads, may go to a new process once
// the job is reaped: a stop signals the group while the job is this helper's
// unreaped child, and never after its reap, even when its start time was read
// before the reap (as a stop racing the reap would).
TEST_F(RootHelperServiceTest, StopNeverSignalsAJobThatWasReaped) {
    approveDirectly(specOf("com.x.job"));
    ASSERT_TRUE(runJob("com.x.job").result);
    table_->set(4100, ProcessStartTime{500, 7});
    EXPECT_EQ(errorOf(as(HelperRole::agent, HelperRequest("s", HelperVerb::stop, "com.x.job"))),
              R"(ok {"label":"com.x.job","signalled":true})");

    exits_->exit(4100);
    ASSERT_TRUE(exits_->waitReaped(4100));
    ASSERT_TRUE(test::eventually([&] { return service_->runningTable().empty(); }));
    EXPECT_EQ(errorOf(as(HelperRole::agent, HelperRequest("s", HelperVerb::stop, "com.x.job"))),
              R"(ok {"label":"com.x.job","signalled":false})");
    EXPECT_EQ(launcher_->signals.size(), 1U) << "a reaped job's group was signalled";
    EXPECT_FALSE(service_->livePid("com.x.job"));
}

// The system waiter sees the end of a child without reaping it: until its
// reap the child is a zombie, which keeps its pid and group.
TEST(RootHelperChildWaiter, SeesTheEndAndLeavesTheChildToItsReap) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(3);
    }
    const RootHelperService::ChildWaiter waiter = RootHelperService::ChildWaiter::system();
    waiter.awaitEnd(child);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, child) << "not a zombie any more: it was reaped";
    EXPECT_EQ(::kill(child, 0), 0);
    waiter.reap(child);
    EXPECT_NE(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG), 0);
    EXPECT_EQ(errno, ECHILD);
}

// ---------------------------------------------------------------------------
// Adoption

TEST_F(RootHelperServiceTest, AdoptionTakesBackLiveRecordsAndDropsDeadOnes) {
    const std::string folder = SpawnRecord::directory(paths_.dataDir);
    const auto record = [&](const std::string& label, std::int32_t pid, ProcessStartTime start) {
        SpawnRecordFile::write(SpawnRecord(label, pid, pid, start, Date(1)), folder + "/" + label + ".json");
    };
    record("com.x.alive", 300, {40, 1});
    record("com.x.reused", 301, {41, 0});
    record("com.x.gone", 302, {42, 0});
    test::writeFile(folder + "/.com.x.hidden.json", "{}");
    test::writeFile(folder + "/notes.txt", "x");
    test::writeFile(folder + "/bad..label.json", "{}");
    test::writeFile(folder + "/com.x.broken.json", "not json");
    table_->set(300, ProcessStartTime{40, 1});
    table_->set(301, ProcessStartTime{99, 0});

    service_->adoptSurvivors();
    const auto table = service_->runningTable();
    ASSERT_EQ(table.size(), 1U);
    EXPECT_EQ(table.at("com.x.alive"), (RootHelperService::Running{300, ProcessStartTime{40, 1}}));
    EXPECT_TRUE(logged("helper.adopted label=com.x.alive pid=300"));
    EXPECT_TRUE(test::exists(folder + "/com.x.alive.json"));
    EXPECT_FALSE(test::exists(folder + "/com.x.reused.json"));
    EXPECT_FALSE(test::exists(folder + "/com.x.gone.json"));
    EXPECT_FALSE(test::exists(folder + "/com.x.broken.json"));
    EXPECT_TRUE(test::exists(folder + "/.com.x.hidden.json"));
    EXPECT_TRUE(test::exists(folder + "/notes.txt"));
    EXPECT_TRUE(test::exists(folder + "/bad..label.json"));

    // An adopted job is running to list and stop; nobody waits for it.
    EXPECT_EQ(service_->livePid("com.x.alive"), std::optional<std::int32_t>(300));
    table_->set(300, std::nullopt);
    EXPECT_FALSE(service_->livePid("com.x.alive"));
}

// ---------------------------------------------------------------------------
// begin, approve, revoke

TEST_F(RootHelperServiceTest, AnApprovalRecordsTheSpecThatBeginSaw) {
    const RootJobSpec spec = specOf("com.x.job");
    const HelperResponse approved = beginApprove(spec, std::string(32, 'a'));
    EXPECT_EQ(errorOf(approved), R"(ok {"approved":true,"label":"com.x.job","launchable":true})");
    EXPECT_EQ(authorizer_->lastRight, "com.tandry.quillon.approve-root-job");
    EXPECT_TRUE(logged("helper.approved label=com.x.job launchable=true"));
    EXPECT_TRUE(RootAllowlistStore(paths_).decide("com.x.job").ifRun());
    EXPECT_EQ(service_->pendingCount(), 0U);

    // The approve request's own spec never counts: begin's does.
    const RootJobSpec other = specOf("com.x.other");
    const HelperResponse begun = as(
        HelperRole::app, HelperRequest("b", HelperVerb::begin, std::nullopt, other), std::string("token-A"));
    authorizer_->accepted.insert(std::string(32, 'b'));
    HelperRequest approve("a", HelperVerb::approve, std::nullopt, specOf("com.x.evil", "/tmp/evil"),
                          std::string(32, 'b'), hashOf(other), begun.result->find("nonce")->asString());
    EXPECT_EQ(errorOf(as(HelperRole::app, approve, std::string("token-A"))),
              R"(ok {"approved":true,"label":"com.x.other","launchable":true})");
    EXPECT_FALSE(RootAllowlistStore(paths_).loadAllowlist().list->jobs.count("com.x.evil"));

    // Not launchable: still approved, with the problem.
    unsafe_ = UnsafePermission{"/opt/tool", 0755, 501, "owned by uid 501", false};
    EXPECT_EQ(
        errorOf(beginApprove(specOf("com.x.third", "/opt/tool"), std::string(32, 'c'))),
        R"(ok {"approved":true,"label":"com.x.third","launchProblem":"/opt/tool is owned by uid 501","launchable":false})");
    unsafe_.reset();

    // A log path the helper would refuse: nothing written.
    RootJobSpec withLog = specOf("com.x.logs");
    withLog.stderrPath = "/home/u/err.log";
    badLog_ = "/home/u/err.log";
    EXPECT_EQ(errorOf(beginApprove(withLog, std::string(32, 'd'))),
              "refused: not approved: log path refused: /home/u/err.log is owned by uid 501");
    EXPECT_FALSE(RootAllowlistStore(paths_).loadAllowlist().list->jobs.count("com.x.logs"));

    // Revocation.
    const HelperResponse revokeBegun =
        as(HelperRole::app, HelperRequest("b", HelperVerb::begin, "com.x.job"), std::string("token-A"));
    authorizer_->accepted.insert(std::string(32, 'e'));
    EXPECT_EQ(
        errorOf(as(HelperRole::app,
                   HelperRequest("r", HelperVerb::revoke, "com.x.job", std::nullopt, std::string(32, 'e'),
                                 std::nullopt, revokeBegun.result->find("nonce")->asString()),
                   std::string("token-A"))),
        R"(ok {"label":"com.x.job","revoked":true})");
    EXPECT_TRUE(logged("helper.revoked label=com.x.job"));
    EXPECT_EQ(errorOf(runJob("com.x.job")),
              "refused: not approved in the helper: approve it in Settings → Root jobs");
}

TEST_F(RootHelperServiceTest, BeginRefusesWhatCannotBeApproved) {
    RootJobSpec relative = specOf("com.x.job", "bin/tool");
    EXPECT_EQ(errorOf(as(HelperRole::app, HelperRequest("b", HelperVerb::begin, std::nullopt, relative)))
                  .rfind("refused: not started: ", 0),
              0U);
    EXPECT_EQ(errorOf(as(HelperRole::app, HelperRequest("b", HelperVerb::begin))),
              "badRequest: begin needs a spec or a label");
    const HelperResponse begun = as(HelperRole::app, HelperRequest("b", HelperVerb::begin, "com.x.job"));
    EXPECT_EQ(json::canonical(*begun.result), R"({"expiresIn":120,"nonce":"nonce-1"})");
    EXPECT_EQ(begun.id, "b");
    // A nonce already pending is drawn again.
    nonces_ = {"nonce-1", "nonce-1", "fresh"};
    EXPECT_EQ(as(HelperRole::app, HelperRequest("b", HelperVerb::begin, "com.x.job"))
                  .result->find("nonce")
                  ->asString(),
              "fresh");
}

// The eight checks of approve and revoke, in order: each case arranges the
// first failure at one check and passes every check before it.
TEST_F(RootHelperServiceTest, ApproveAndRevokeCheckInAFixedOrder) {
    const RootJobSpec spec = specOf("com.x.job");
    struct Case {
        const char* name;
        // Changes the request or the world after begin; the request starts as
        // a valid approve.
        std::function<void(HelperRequest&, std::optional<std::string>& token)> arrange;
        std::string reply;
        std::string event;  // empty: nothing logged
        bool nonceLeft;     // whether the nonce is still pending afterwards
    };
    const std::string required = "forbidden: administrator authorization required to approve a root job";
    const Case cases[] = {
        {"no authorization", [](HelperRequest& r, auto&) { r.authorization.reset(); }, required,
         "helper.unauthorized supplied=false verb=approve", true},
        {"no nonce", [](HelperRequest& r, auto&) { r.nonce.reset(); }, required,
         "helper.unauthorized supplied=true verb=approve", true},
        {"right redefined", [&](HelperRequest&, auto&) { guard_->intact = false; },
         "forbidden: the approval right was redefined; the helper refuses approvals and revocations until it "
         "is "
         "restored",
         "helper.right.redefined verb=approve", true},
        {"not authorized", [&](HelperRequest&, auto&) { authorizer_->accepted.clear(); }, required,
         "helper.unauthorized supplied=true verb=approve", true},
        {"unknown nonce", [](HelperRequest& r, auto&) { r.nonce = "nonce-unknown"; },
         "forbidden: this approval's nonce is unknown or was already used; begin again",
         "helper.nonce.unknown verb=approve", true},
        {"another process", [](HelperRequest&, std::optional<std::string>& token) { token = "token-B"; },
         "forbidden: this approval's nonce was issued to another process; begin again",
         "helper.nonce.peerMismatch verb=approve", false},
        {"no token", [](HelperRequest&, std::optional<std::string>& token) { token.reset(); },
         "forbidden: this approval's nonce was issued to another process; begin again",
         "helper.nonce.peerMismatch verb=approve", false},
        {"expired", [&](HelperRequest&, auto&) { now_ = now_ + 120.0; },
         "forbidden: this approval's nonce expired; begin again", "helper.nonce.expired verb=approve", false},
        {"other hash", [](HelperRequest& r, auto&) { r.specSha256 = std::string(64, '0'); },
         "refused: not approved: the request's hash does not match the job definition being approved",
         "helper.approve.hash label=com.x.job", false},
        {"revoke with an approval's nonce",
         [](HelperRequest& r, auto&) {
             r.verb = HelperVerb::revoke;
             r.label = "com.x.job";
             r.specSha256.reset();
         },
         "forbidden: this nonce was issued for a different change", "", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        guard_->intact = true;
        const std::string form = std::string(31, 'f') + static_cast<char>('A' + n++);
        authorizer_->accepted = {form};
        const HelperResponse begun =
            as(HelperRole::app, HelperRequest("b", HelperVerb::begin, std::nullopt, spec),
               std::string("token-A"));
        const std::string nonce = begun.result->find("nonce")->asString();
        HelperRequest request("a", HelperVerb::approve, std::nullopt, std::nullopt, form, hashOf(spec),
                              nonce);
        std::optional<std::string> token = "token-A";
        c.arrange(request, token);
        sink_->clear();
        const Date before = now_;
        EXPECT_EQ(errorOf(as(HelperRole::app, request, token)), c.reply);
        if (c.event.empty()) {
            EXPECT_TRUE(sink_->messages().empty()) << ::testing::PrintToString(sink_->messages());
        } else {
            EXPECT_TRUE(logged(c.event)) << ::testing::PrintToString(sink_->messages());
        }
        now_ = before;
        EXPECT_EQ(service_->pendingCount(), c.nonceLeft ? 1U : 0U);
        // Whatever the outcome, a form that passed the presence check was
        // good for that one request only.
        if (request.authorization && request.nonce) {
            guard_->intact = true;
            authorizer_->accepted = {form};
            HelperRequest again("a", HelperVerb::approve, std::nullopt, std::nullopt, form, hashOf(spec),
                                nonce);
            EXPECT_EQ(errorOf(as(HelperRole::app, again, std::string("token-A"))),
                      "forbidden: this administrator authorization was already used");
        }
        service_ = makeService();  // nothing pending for the next case
    }
    EXPECT_FALSE(RootAllowlistStore(paths_).loadAllowlist().list->jobs.count("com.x.job"));

    // Revoke of another label than begin's.
    const HelperResponse begun = as(HelperRole::app, HelperRequest("b", HelperVerb::begin, "com.x.job"));
    authorizer_->accepted = {std::string(32, 'r')};
    EXPECT_EQ(errorOf(as(HelperRole::app, HelperRequest("r", HelperVerb::revoke, "com.x.else", std::nullopt,
                                                        std::string(32, 'r'), std::nullopt,
                                                        begun.result->find("nonce")->asString()))),
              "forbidden: not revoked: the nonce was issued for another label");
    // A change begun without a peer token accepts any peer.
    const HelperResponse open =
        as(HelperRole::app, HelperRequest("b", HelperVerb::begin, std::nullopt, spec));
    authorizer_->accepted = {std::string(32, 's')};
    EXPECT_EQ(
        errorOf(as(HelperRole::app,
                   HelperRequest("a", HelperVerb::approve, std::nullopt, std::nullopt, std::string(32, 's'),
                                 hashOf(spec), open.result->find("nonce")->asString()),
                   std::string("token-Z"))),
        R"(ok {"approved":true,"label":"com.x.job","launchable":true})");
}

TEST_F(RootHelperServiceTest, NoncesLive120SecondsAndAtMost64WaitAtOnce) {
    const RootJobSpec spec = specOf("com.x.job");
    // 119.9 s after begin: still good.
    const std::string first = as(HelperRole::app, HelperRequest("b", HelperVerb::begin, std::nullopt, spec))
                                  .result->find("nonce")
                                  ->asString();
    now_ = now_ + 119.9;
    authorizer_->accepted = {std::string(32, '1')};
    EXPECT_EQ(errorOf(as(HelperRole::app, HelperRequest("a", HelperVerb::approve, std::nullopt, std::nullopt,
                                                        std::string(32, '1'), hashOf(spec), first))),
              R"(ok {"approved":true,"label":"com.x.job","launchable":true})");

    // 64 pending, one second apart: a 65th begin evicts the oldest only.
    std::vector<std::string> nonces;
    for (int i = 0; i < 64; ++i) {
        nonces.push_back(as(HelperRole::app, HelperRequest("b", HelperVerb::begin, "com.x.job"))
                             .result->find("nonce")
                             ->asString());
        now_ = now_ + 1.0;
    }
    EXPECT_EQ(service_->pendingCount(), 64U);
    (void)as(HelperRole::app, HelperRequest("b", HelperVerb::begin, "com.x.job"));
    EXPECT_EQ(service_->pendingCount(), 64U);
    authorizer_->accepted = {std::string(32, '2'), std::string(32, '3')};
    EXPECT_EQ(errorOf(as(HelperRole::app, HelperRequest("r", HelperVerb::revoke, "com.x.job", std::nullopt,
                                                        std::string(32, '2'), std::nullopt, nonces[0]))),
              "forbidden: this approval's nonce is unknown or was already used; begin again");
    EXPECT_EQ(errorOf(as(HelperRole::app, HelperRequest("r", HelperVerb::revoke, "com.x.job", std::nullopt,
                                                        std::string(32, '3'), std::nullopt, nonces[1]))),
              R"(ok {"label":"com.x.job","revoked":true})");
    // Expired changes go at the next begin.
    now_ = now_ + 200.0;
    (void)as(HelperRole::app, HelperRequest("b", HelperVerb::begin, "com.x.job"));
    EXPECT_EQ(service_->pendingCount(), 1U);
}

TEST(UsedAuthorizationsTest, RemembersTheLatest4096Keys) {
    UsedAuthorizations used;
    for (int i = 0; i < 4096; ++i) {
        ASSERT_TRUE(used.record("k" + std::to_string(i)));
    }
    EXPECT_FALSE(used.record("k0"));
    EXPECT_TRUE(used.record("k4096"));  // pushes k0 out
    EXPECT_EQ(used.seen.size(), 4096U);
    EXPECT_EQ(used.order.size(), 4096U);
    EXPECT_TRUE(used.record("k0"));
    EXPECT_FALSE(used.record("k4096"));
    EXPECT_TRUE(used.record("k1"));  // k0 pushed it out
}

}  // namespace
}  // namespace marnow
