// Root jobs: started and stopped by the privileged helper at the daemon's
// request, never spawned by the daemon; what the helper answers is logged,
// and a start it refused, or that could not be asked for, is the job's last
// skipped start with what to do about it.
#include <gtest/gtest.h>

#include "core/daemon/JobRow.hpp"
#include "tests/platform/daemon/DaemonHarness.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;

class FakeHelper final : public RootHelperClient {
  public:
    explicit FakeHelper(HelperExchangeResult answer) : answer_(std::move(answer)) {}
    HelperExchangeResult send(const HelperRequest& request) override {
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
        return answer_;
    }
    void answerWith(HelperExchangeResult answer) {
        const std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    std::vector<HelperRequest> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;
    HelperExchangeResult answer_;
    std::vector<HelperRequest> requests_;
};

HelperExchangeResult started() {
    return {HelperResponse::success("x", JSONValue::object({{"pid", JSONValue(4242)}}))};
}
HelperExchangeResult refused(HelperErrorCode code, std::string message) {
    return {HelperResponse::failure("x", HelperError{code, std::move(message)})};
}
HelperExchangeResult unreachable() {
    return {HelperTransportError::unreachable("No such file or directory")};
}

const std::string kSocket = "/run/test/com.tandry.quillon.helper.sock";
const std::string kRootJob =
    R"("enabled":true,"triggers":{"atStart":true,"interval":60},"policy":{"runAs":"root"})";

// What `health` says about refused root jobs, if anything.
std::optional<std::string> rootAlert(DaemonHarness& h) {
    for (const auto& alert : h.daemon().health().alerts()) {
        if (alert.starts_with("root jobs not started")) {
            return alert;
        }
    }
    return std::nullopt;
}

// The `list` row of one job.
JSONValue listRowOf(DaemonHarness& h, const std::string& label) {
    IPCRequest request;
    request.id = "l";
    request.verb = IPCVerb::list;
    const auto response = h.ask(request);
    if (response.ok() && response.result && response.result->isArray()) {
        for (const auto& row : response.result->asArray()) {
            if (const auto* found = row.find("label"); found != nullptr && found->asString() == label) {
                return row;
            }
        }
    }
    ADD_FAILURE() << "no list row for " << label;
    return JSONValue();
}

TEST(DaemonRootJobsTest, ScheduledRunsAreAskedOfTheHelperAndItsAnswerIsLogged) {
    struct Case {
        std::string name;
        HelperExchangeResult answer;
        std::string logLine;
    };
    const std::vector<Case> cases{
        {"started", started(), "root.job.schedule.started label=com.t.root trigger=atStart"},
        {"already running", refused(HelperErrorCode::invalidState, "already running (pid 7)"),
         "root.job.schedule.alreadyRunning label=com.t.root trigger=atStart"},
        {"refused", refused(HelperErrorCode::forbidden, "not approved"),
         "root.job.schedule.refused code=forbidden label=com.t.root message=\"not approved\" "
         "trigger=atStart"},
        {"unreachable", unreachable(),
         "root.job.schedule.unreachable label=com.t.root trigger=atStart why=\"unreachable(\\\"No such file "
         "or directory\\\")\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness h;
        auto helper = std::make_shared<FakeHelper>(c.answer);
        h.deps().rootHelper = helper;
        h.writeJob("com.t.root",
                   R"("enabled":true,"triggers":{"atStart":true,"interval":60},"policy":{"runAs":"root"})");
        h.start();

        ASSERT_EQ(helper->requests().size(), 1u);
        const auto request = helper->requests()[0];
        EXPECT_EQ(request.verb, HelperVerb::run);
        EXPECT_EQ(request.label, "com.t.root");
        EXPECT_EQ(request.id.size(), 36u);
        EXPECT_TRUE(h.log().contains(c.logLine)) << testing::PrintToString(h.log().messages());
        const auto& entry = h.daemon().jobs().at("com.t.root");
        EXPECT_EQ(entry.book.lastStart, h.now());
        EXPECT_EQ(entry.trigger, RunTrigger::atStart);
        EXPECT_EQ(h.launcher().launches(), 0u);
        EXPECT_EQ(h.runs().empty(), c.name == "already running")
            << "a run record of a start that happened, and of one that did not";

        h.advance(61);  // the interval fires: asked again, whatever the last answer was
        ASSERT_EQ(helper->requests().size(), 2u);
        EXPECT_EQ(h.daemon().jobs().at("com.t.root").trigger, RunTrigger::schedule);
    }
}

// A start the helper accepted is a run the owner can see: its run record
// says the helper ran it, with the helper's pid and an end unknown here, and
// status and list show that unknown end dated at the start.
TEST(DaemonRootJobsTest, AStartTheHelperAcceptedIsARunRecordedAsTheHelpers) {
    struct Case {
        std::string name;
        HelperExchangeResult answer;
        bool kickstart;
        std::optional<std::int32_t> pid;
        RunTrigger trigger;
    };
    const std::vector<Case> cases{
        {"scheduled, with the helper's pid", started(), false, 4242, RunTrigger::atStart},
        {"kickstart, an answer without a pid",
         {HelperResponse::success("x", JSONValue::object({{"label", JSONValue("com.t.root")}}))},
         true,
         std::nullopt,
         RunTrigger::manual},
        {"a pid that is none",
         {HelperResponse::success("x", JSONValue::object({{"pid", JSONValue(-3)}}))},
         false,
         std::nullopt,
         RunTrigger::atStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness h;
        auto helper = std::make_shared<FakeHelper>(c.answer);
        h.deps().rootHelper = helper;
        h.writeJob("com.t.root",
                   c.kickstart ? R"("enabled":true,"triggers":{"manual":true},"policy":{"runAs":"root"})"
                               : kRootJob);
        h.start();
        Date asked = h.now();
        if (c.kickstart) {
            ASSERT_TRUE(h.runs().empty());
            h.advance(5);
            asked = h.now();
            IPCRequest request;
            request.id = "k";
            request.verb = IPCVerb::kickstart;
            request.label = "com.t.root";
            ASSERT_TRUE(h.ask(request).ok());
        }

        const auto runs = h.runs();
        ASSERT_EQ(runs.size(), 1u);
        const RunRecord record = RunRecord::fromJSON(runs[0]);
        EXPECT_EQ(record.label, "com.t.root");
        EXPECT_EQ(record.trigger, rawValue(c.trigger));
        EXPECT_NEAR(record.startedAt.secondsSince1970(), asked.secondsSince1970(), 1e-3);
        EXPECT_EQ(record.pid, c.pid);
        EXPECT_EQ(record.runBy, std::string(RunRecord::kRunByHelper));
        ASSERT_TRUE(record.exit);
        EXPECT_EQ(record.exit->exitKind, RecordedExit::Kind::unknown);
        EXPECT_FALSE(record.exit->code);
        EXPECT_FALSE(record.skipReason);

        const auto& entry = h.daemon().jobs().at("com.t.root");
        EXPECT_EQ(entry.book.lastExit, RecordedExit::unknown(asked));
        EXPECT_FALSE(entry.book.lastSkip);
        const JSONValue lastExit =
            JSONValue::object({{"at", JSONValue(static_cast<long long>(wireSeconds(asked)))},
                               {"code", JSONValue()},
                               {"kind", JSONValue("unknown")}});
        EXPECT_EQ(*h.status("com.t.root").find("lastExit"), lastExit);
        EXPECT_EQ(*listRowOf(h, "com.t.root").find("lastExit"), lastExit);
    }
}

// Each way a start fails to happen names who was refused, or what did not
// answer, and what to do: in the job's last skip (status, list), its run
// record and a health alert. The facts beside the answer are looked up only
// when the text depends on them.
TEST(DaemonRootJobsTest, ARefusedStartIsTheJobsLastSkipWithWhatToDo) {
    using Listener = HelperTransportError::Listener;
    const HelperExchangeResult peerRefused{HelperResponse::failure(
        std::nullopt, HelperError{HelperErrorCode::forbidden, std::string(kHelperPeerRefusal)})};
    struct Case {
        std::string name;
        HelperExchangeResult answer;
        bool installed;
        bool replaced;
        std::string reason;
        int installChecks;
        int selfChecks;
    };
    const std::vector<Case> cases{
        {"never approved or revoked in the helper",
         refused(HelperErrorCode::refused, "not approved in the helper: approve it in Settings → Root jobs"),
         true, false, "not approved in the helper: approve it in Settings → Root jobs", 0, 0},
        {"this daemon's program replaced by a reinstall", peerRefused, true, true,
         "the helper refused this marnowd: its program was replaced on disk (a reinstall); restart marnowd",
         0, 1},
        {"this daemon refused otherwise", peerRefused, true, false,
         "the helper refused this marnowd (this process may not use the helper): it serves only the "
         "installed "
         "marnowd of the user at the console",
         0, 1},
        {"helper not running: no socket",
         {HelperTransportError::unreachable("No such file or directory", Listener::noSocket)},
         true,
         false,
         "the helper does not answer at " + kSocket +
             " (No such file or directory); start it (README: Root jobs)",
         1,
         0},
        {"helper not running: a socket nobody listens on",
         {HelperTransportError::unreachable("Connection refused", Listener::notListening)},
         true,
         false,
         "the helper does not answer at " + kSocket + " (Connection refused); start it (README: Root jobs)",
         0,
         0},
        {"helper not installed",
         {HelperTransportError::unreachable("No such file or directory", Listener::noSocket)},
         false,
         false,
         "root jobs need the privileged helper, which is not installed: install it with "
         "scripts/install-local.sh --root-owned (README: Root jobs)",
         1,
         0},
        {"helper closed the connection",
         {HelperTransportError::unreachable("the helper closed the connection without answering")},
         true,
         false,
         "the helper does not answer at " + kSocket +
             " (the helper closed the connection without answering); its log says why (README: Root jobs)",
         0,
         0},
        {"helper busy",
         {HelperTransportError::timedOut("no answer within 5 s")},
         true,
         false,
         "the privileged helper did not answer in time (no answer within 5 s)",
         0,
         0},
        {"the job's program refused", refused(HelperErrorCode::unsafePermissions, "/opt/x is group-writable"),
         true, false, "/opt/x is group-writable", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness h;
        auto helper = std::make_shared<FakeHelper>(c.answer);
        auto installChecks = std::make_shared<std::atomic<int>>(0);
        auto selfChecks = std::make_shared<std::atomic<int>>(0);
        h.deps().rootHelper = helper;
        h.deps().rootHelperSocket = kSocket;
        h.deps().rootHelperInstalled = [installChecks, installed = c.installed] {
            ++*installChecks;
            return installed;
        };
        h.deps().ownProgramReplaced = [selfChecks, replaced = c.replaced] {
            ++*selfChecks;
            return replaced;
        };
        h.writeJob("com.t.root", kRootJob);
        h.start();

        ASSERT_EQ(helper->requests().size(), 1u);
        const auto& entry = h.daemon().jobs().at("com.t.root");
        EXPECT_EQ(entry.book.lastSkip, c.reason);
        EXPECT_EQ(entry.book.skipCount, 1);
        EXPECT_EQ(installChecks->load(), c.installChecks);
        EXPECT_EQ(selfChecks->load(), c.selfChecks);
        const JSONValue status = h.status("com.t.root");
        EXPECT_EQ(status.find("lastSkip")->asString(), c.reason);
        const JSONValue row = listRowOf(h, "com.t.root");
        EXPECT_EQ(row.find("lastSkip")->asString(), c.reason);
        EXPECT_TRUE(row.find("runsAsRoot")->asBool());
        const auto runs = h.runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].find("skipReason")->asString(), c.reason);
        EXPECT_EQ(runs[0].find("trigger")->asString(), "atStart");
        EXPECT_EQ(rootAlert(h),
                  "root jobs not started: 1 enabled root job(s) the privileged helper did not "
                  "start - com.t.root (" +
                      c.reason + ")");
    }
}

// The alert lasts while the refusal does: a later start clears it, and so
// does switching the job off; a refusal that repeats is counted, and its run
// record written once per reason and interval.
TEST(DaemonRootJobsTest, TheRefusalLastsUntilAStartOrUntilTheJobIsOff) {
    const auto notApproved = refused(HelperErrorCode::refused, "not approved in the helper");
    struct Case {
        std::string name;
        std::function<void(DaemonHarness&, FakeHelper&)> then;
        std::optional<std::string> lastSkip;
        bool alert;
    };
    const std::vector<Case> cases{
        {"refused again", [](DaemonHarness& h, FakeHelper&) { h.advance(61); }, "not approved in the helper",
         true},
        {"started at the next trigger",
         [](DaemonHarness& h, FakeHelper& helper) {
             helper.answerWith(started());
             h.advance(61);
         },
         std::nullopt, false},
        {"running already at the next trigger",
         [](DaemonHarness& h, FakeHelper& helper) {
             helper.answerWith(refused(HelperErrorCode::invalidState, "already running (pid 7)"));
             h.advance(61);
         },
         std::nullopt, false},
        {"switched off",
         [](DaemonHarness& h, FakeHelper&) {
             IPCRequest request;
             request.id = "d";
             request.verb = IPCVerb::disable;
             request.label = "com.t.root";
             ASSERT_TRUE(h.ask(request).ok());
         },
         "not approved in the helper", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness h;
        auto helper = std::make_shared<FakeHelper>(notApproved);
        h.deps().rootHelper = helper;
        h.writeJob("com.t.root", kRootJob);
        h.start();
        ASSERT_TRUE(rootAlert(h).has_value());

        c.then(h, *helper);
        const auto& entry = h.daemon().jobs().at("com.t.root");
        EXPECT_EQ(entry.book.lastSkip, c.lastSkip);
        EXPECT_EQ(rootAlert(h).has_value(), c.alert) << rootAlert(h).value_or("");
        if (c.name == "refused again") {
            EXPECT_EQ(entry.book.skipCount, 2);
            EXPECT_EQ(h.runs().size(), 1u) << "one record per reason and interval";
        }
    }
}

TEST(DaemonRootJobsTest, RootJobsThatMayNotRunAreNeverSent) {
    struct Case {
        std::string name;
        std::string members;
        bool withHelper;
        std::optional<std::string> lastSkip;
    };
    const std::string root = R"("policy":{"runAs":"root")";
    const std::vector<Case> cases{
        {"disabled", R"("enabled":false,"triggers":{"manual":true},)" + root + "}", true, std::nullopt},
        {"keep-alive", R"("enabled":true,"triggers":{"keepAlive":"always"},)" + root + "}", true,
         std::nullopt},
        {"no helper configured", R"("enabled":true,"triggers":{"manual":true},)" + root + "}", false,
         std::nullopt},
        {"required path missing",
         R"("enabled":true,"triggers":{"manual":true},"policy":{"runAs":"root","requiresPaths":["/nonexistent/mnt"]})",
         true, "waiting for required path /nonexistent/mnt"},
        {"quit sentinel present",
         R"("enabled":true,"triggers":{"manual":true},"policy":{"runAs":"root","quitSentinel":"/"})", true,
         "quit sentinel present"},
        {"runs as the user", R"("enabled":true,"triggers":{"manual":true})", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness h;
        auto helper = std::make_shared<FakeHelper>(started());
        if (c.withHelper) {
            h.deps().rootHelper = helper;
        }
        h.writeJob("com.t.job", c.members);
        h.start();
        h.daemon().rootJobs().requestStart("com.t.job", RunTrigger::schedule);
        h.daemon().rootJobs().requestStart("com.t.job", RunTrigger::schedule);
        h.settle();

        EXPECT_TRUE(helper->requests().empty());
        ASSERT_TRUE(h.daemon().jobs().contains("com.t.job"))
            << testing::PrintToString(h.daemon().jobs().invalidFiles().begin()->second);
        const auto& entry = h.daemon().jobs().at("com.t.job");
        EXPECT_EQ(entry.book.lastSkip, c.lastSkip);
        EXPECT_EQ(entry.book.skipCount, c.lastSkip ? 2 : 0);
        EXPECT_FALSE(entry.book.lastStart.has_value());
        EXPECT_FALSE(h.log().contains("spawn.skipped"));
        EXPECT_EQ(h.launcher().launches(), 0u);
    }
}

TEST(DaemonRootJobsTest, RemovedRootJobIsStoppedThroughTheHelperAndAnUnreachableOneIsOnlyLogged) {
    DaemonHarness h;
    auto helper = std::make_shared<FakeHelper>(unreachable());
    h.deps().rootHelper = helper;
    h.writeJob("com.t.root", R"("enabled":true,"triggers":{"manual":true},"policy":{"runAs":"root"})");
    h.start();
    ASSERT_TRUE(helper->requests().empty());

    h.removeJobFile("com.t.root");
    h.daemon().jobs().reload(false);
    h.advance(1.2);
    EXPECT_FALSE(h.daemon().jobs().contains("com.t.root"));
    ASSERT_EQ(helper->requests().size(), 1u);
    EXPECT_EQ(helper->requests()[0].verb, HelperVerb::stop);
    EXPECT_EQ(helper->requests()[0].label, "com.t.root");
    EXPECT_TRUE(h.log().contains(
        "root.job.stop.unreachable label=com.t.root why=\"unreachable(\\\"No such file or directory\\\")\""));
}

// Disabling a root job also asks the helper to stop it: the daemon does not
// see the helper's process, so its own stop event alone ends nothing.
TEST(DaemonRootJobsTest, DisablingARootJobAsksTheHelperToStopIt) {
    DaemonHarness h;
    auto helper = std::make_shared<FakeHelper>(started());
    h.deps().rootHelper = helper;
    h.writeJob("com.t.root", R"("enabled":true,"triggers":{"interval":60},"policy":{"runAs":"root"})");
    h.start();
    h.advance(61);
    ASSERT_EQ(helper->requests().size(), 1u);
    ASSERT_EQ(helper->requests()[0].verb, HelperVerb::run);

    IPCRequest disable;
    disable.id = "d";
    disable.verb = IPCVerb::disable;
    disable.label = "com.t.root";
    const auto response = h.ask(disable);
    ASSERT_TRUE(response.ok()) << (response.error ? response.error->message() : "");
    h.settle();
    ASSERT_EQ(helper->requests().size(), 2u);
    EXPECT_EQ(helper->requests()[1].verb, HelperVerb::stop);
    EXPECT_EQ(helper->requests()[1].label, "com.t.root");
    h.advance(120);
    EXPECT_EQ(helper->requests().size(), 2u) << "a disabled job is not started again";
}

}  // namespace
}  // namespace marnow
