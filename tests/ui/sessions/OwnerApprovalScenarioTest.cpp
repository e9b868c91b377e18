// The owner's approval end to end: the app's sessions (the schedule editor,
// the job list and the approval sheet, with the product's password check
// over a stand-in for PAM's modules that only takes the typed password)
// against the daemon engine on virtual time, over its real control socket,
// with one job store and ledger (and key) for both. What the daemon then
// runs is what the owner approved.
#include <gtest/gtest.h>

#include <thread>

#include "MarnowUI/sessions/JobListModel.hpp"
#include "MarnowUI/sessions/ScheduleEditorSession.hpp"
#include "tests/platform/daemon/DaemonHarness.hpp"
#include "tests/platform/daemon/ExecutorThread.hpp"
#include "tests/ui/support/StandInApprovals.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

using marnow::test::DaemonHarness;

const std::string kSync = "com.example.sync";
const std::string kAgent = "com.example.agent-job";

class OwnerApprovalScenarioTest : public ::testing::Test {
  protected:
    OwnerApprovalScenarioTest() {
        h.writeJob(kSync, R"("enabled":true,"triggers":{"interval":3600})");
        // Written by an agent: the daemon does not run it.
        h.writeJobBytes(
            kAgent, DaemonHarness::jobBytes(kAgent, R"("enabled":true,"triggers":{"interval":900})"), false);
        h.start();
    }

    JobStore store() {
        return JobStore(h.supportDir(), 30 * 86400.0, {}, {}, JobStoreSeams{nullptr, h.deps().ledgerSigner});
    }
    std::shared_ptr<const JobControlClient> client() const {
        return std::make_shared<LiveJobControlClient>(h.supportDir() + "/run/control.sock", 5.0);
    }
    std::unique_ptr<JobEditor> editor() {
        auto made = std::make_unique<JobEditor>(store(), client(), std::make_shared<ImmediateSleep>());
        made->setApprovals(approvals.get());
        return made;
    }
    std::unique_ptr<JobListModel> list() {
        JobListSeams seams;
        seams.client = client();
        seams.sleep = std::make_shared<ImmediateSleep>();
        seams.store = JobStoreSeams{nullptr, h.deps().ledgerSigner};
        seams.approvals = approvals.get();
        return std::make_unique<JobListModel>(h.supportDir(), std::move(seams));
    }
    // The daemon's `status` of a label, asked as the app asks.
    JSONValue status(const std::string& label) {
        IPCRequest request;
        request.id = "scenario";
        request.verb = IPCVerb::status;
        request.label = label;
        const CtlSendResult answer = test::awaitFuture(client()->send(request));
        const auto* response = std::get_if<IPCResponse>(&answer);
        EXPECT_TRUE(response != nullptr && response->ok());
        return response != nullptr && response->result ? *response->result : JSONValue();
    }
    std::string bytes(const std::string& label) const {
        return marnow::test::readFile(h.supportDir() + "/jobs/" + label + ".json");
    }
    bool approved(const std::string& label) {
        const HashLedger::LoadResult loaded = store().ledger().read();
        return loaded.ifOk() != nullptr && loaded.ifOk()->approves(label, bytes(label));
    }
    std::size_t launches(const std::string& label) {
        std::size_t count = 0;
        for (const LaunchRequest& request : h.launcher().requests()) {
            count += request.label == label ? 1 : 0;
        }
        return count;
    }
    // The schedule editor of kSync with the interval set to ten minutes,
    // saving; the save's future.
    QFuture<bool> saveTenMinutes(std::unique_ptr<ScheduleEditorSession>& session) {
        auto edits = editor();
        JobStore::ReadResult read = edits->read(kSync);
        session = ScheduleEditorSession::make(kSync, std::move(edits),
                                              std::make_shared<FixedScheduleClock>(h.now()), std::nullopt,
                                              std::move(read));
        session->setIntervalUnit(QStringLiteral("minutes"));
        session->setIntervalNumber(10);
        return session->save();
    }

    DaemonHarness h;
    std::unique_ptr<OwnerApprovals> approvals = test::standInApprovals();
};

TEST_F(OwnerApprovalScenarioTest, AScheduleEditRunsOnceItsOwnerApprovedIt) {
    {
        const marnow::test::ExecutorThread executor(h.io());
        std::unique_ptr<ScheduleEditorSession> session;
        const QFuture<bool> saved = saveTenMinutes(session);
        ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
        EXPECT_TRUE(test::awaitFuture(saved));
        EXPECT_EQ(session->message(), QString::fromStdString(kSync + ": saved, the daemon reloaded the job"));
        EXPECT_TRUE(approved(kSync));
        const JSONValue now = status(kSync);
        EXPECT_EQ(now.find("interval")->asInt(), 600);
        EXPECT_FALSE(now.find("invalid")->asBool());
    }
    // The daemon runs the new schedule: every ten minutes, not every hour.
    const std::size_t before = launches(kSync);
    h.advance(600);
    ASSERT_EQ(launches(kSync), before + 1);
    h.launcher().exit(h.launcher().lastPid(), 0);
    h.daemon().children().reap();
    h.advance(600);
    EXPECT_EQ(launches(kSync), before + 2);
}

TEST_F(OwnerApprovalScenarioTest, AWrongPasswordWritesNothing) {
    const std::string before = bytes(kSync);
    {
        const marnow::test::ExecutorThread executor(h.io());
        std::unique_ptr<ScheduleEditorSession> session;
        const QFuture<bool> saved = saveTenMinutes(session);
        for (int i = 0; i < OwnerApprovalSession::maxTries; ++i) {
            ASSERT_TRUE(test::typeIntoSheet(*approvals, QStringLiteral("not the password")));
        }
        EXPECT_FALSE(test::awaitFuture(saved));
        EXPECT_EQ(
            session->message(),
            QString::fromStdString(kSync + ": the password of alice was not accepted; nothing was written"));
        // The edit is kept for another try.
        EXPECT_EQ(session->intervalNumber(), 10);
        EXPECT_TRUE(session->isModified());
        EXPECT_EQ(bytes(kSync), before);
        EXPECT_TRUE(approved(kSync));
        EXPECT_EQ(status(kSync).find("interval")->asInt(), 3600);
    }
    const std::size_t launched = launches(kSync);
    h.advance(600);
    EXPECT_EQ(launches(kSync), launched);
}

TEST_F(OwnerApprovalScenarioTest, OffThenOnKeepsTheApprovalAndAsksNobody) {
    {
        const marnow::test::ExecutorThread executor(h.io());
        auto model = list();
        test::awaitFuture(model->refresh());
        test::awaitFuture(model->setOff(QString::fromStdString(kSync), true));
        EXPECT_FALSE(status(kSync).find("enabled")->asBool());
        test::awaitFuture(model->setOff(QString::fromStdString(kSync), false));
        EXPECT_EQ(approvals->asked(), 0);
        EXPECT_TRUE(approved(kSync));
        const JSONValue now = status(kSync);
        EXPECT_TRUE(now.find("enabled")->asBool());
        EXPECT_FALSE(now.find("invalid")->asBool());
        const JobRow row = *model->row(kSync);
        EXPECT_TRUE(row.enabled);
        EXPECT_FALSE(row.problem);
    }
    const std::size_t before = launches(kSync);
    h.advance(3600);
    EXPECT_GE(launches(kSync), before + 1);
}

TEST_F(OwnerApprovalScenarioTest, AnAgentsJobRunsOnceReviewedAndApproved) {
    // Unapproved since the daemon started: it has no entry for it.
    IPCRequest request;
    request.id = "t";
    request.verb = IPCVerb::status;
    request.label = kAgent;
    const IPCResponse unknown = h.ask(request);
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(unknown.error->code(), IPCErrorCode::unknownLabel);
    {
        const marnow::test::ExecutorThread executor(h.io());
        auto model = list();
        test::awaitFuture(model->refresh());
        ASSERT_TRUE(model->row(kAgent)->awaitsApproval);
        const QFuture<void> done = model->reviewAndApprove(QString::fromStdString(kAgent));
        test::awaitCondition([&] { return approvals->current() != nullptr; }, "the sheet");
        EXPECT_EQ(approvals->current()->request().bytes, bytes(kAgent));
        ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
        test::awaitFuture(done);
        EXPECT_EQ(model->message(), kAgent + ": approved, the daemon reloaded the job");
        EXPECT_FALSE(status(kAgent).find("invalid")->asBool());
        EXPECT_FALSE(model->row(kAgent)->awaitsApproval);
    }
    const std::size_t before = launches(kAgent);
    h.advance(900);
    EXPECT_EQ(launches(kAgent), before + 1);
}

}  // namespace
}  // namespace marnow::ui
