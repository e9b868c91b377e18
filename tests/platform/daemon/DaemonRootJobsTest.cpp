// Root jobs: started and stopped by the privileged helper at the daemon's
// request, never spawned by the daemon; what the helper answers is logged
// and changes nothing else.
#include <gtest/gtest.h>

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
        EXPECT_TRUE(h.runs().empty()) << "no run record for a run the daemon does not supervise";

        h.advance(61);  // the interval fires: asked again, whatever the last answer was
        ASSERT_EQ(helper->requests().size(), 2u);
        EXPECT_EQ(h.daemon().jobs().at("com.t.root").trigger, RunTrigger::schedule);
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
