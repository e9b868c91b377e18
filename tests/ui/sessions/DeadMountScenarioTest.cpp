// One job's log on a mount that stopped answering, with the app's own pools:
// however often its sheet is refreshed or opened again, the rest of the app
// goes on: the job list refreshes and an approval completes. Logs on many
// dead paths hold no place in the file pool once their wait has ended.
#include <gtest/gtest.h>

#include <QPromise>
#include <filesystem>

#include "MarnowUI/sessions/JobListModel.hpp"
#include "MarnowUI/sessions/LogViewerSession.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/StandInApprovals.hpp"
#include "tests/ui/support/SupportFixture.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

using test::SupportFixture;

// A daemon that answers at once: no jobs loaded, and every other request
// done.
class QuietDaemon final : public JobControlClient {
  public:
    QFuture<CtlSendResult> send(const IPCRequest& request) const override {
        QPromise<CtlSendResult> promise;
        promise.start();
        promise.addResult(request.verb == IPCVerb::list
                              ? IPCResponse::success(request.id, JSONValue::array())
                              : IPCResponse::success(request.id, JSONValue::object()));
        promise.finish();
        return promise.future();
    }
};

// The log reader's calls, each stopped at the dead mount for the paths on it.
class OnTheMount final : public LogFileCalls {
  public:
    OnTheMount(test::DeadMount& mount, std::string prefix) : mount_(mount), prefix_(std::move(prefix)) {}
    int stat(const char* path, struct stat* info) override {
        if (std::string_view(path).rfind(prefix_, 0) == 0) {
            mount_.pass();
        }
        return LogFileCalls::stat(path, info);
    }

  private:
    test::DeadMount& mount_;
    std::string prefix_;
};

class DeadMountScenarioTest : public ::testing::Test {
  protected:
    // More dead logs than the file pool has threads.
    static int deadLogs() { return fileThreadPool().maxThreadCount() + 4; }

    // The mount answers again, and every read that waited on it ends before
    // the reader's calls (a member) go.
    ~DeadMountScenarioTest() override {
        mount.revive();
        fileThreadPool().waitForDone(30000);
    }

    DeadMountScenarioTest() {
        std::filesystem::create_directory(dir.file("mount"));
        for (int i = 0; i < deadLogs(); ++i) {
            const std::string label = "com.example.job" + std::to_string(i);
            fixture.writeJob(R"({"label":")" + label +
                             R"(","argv":["/bin/true"],"triggers":{"interval":3600},"stdout":")" +
                             dir.file("mount/" + std::to_string(i) + ".log") + "\"}");
            fixture.approve(label);
        }
        // Written by another program: it waits for the owner.
        fixture.writeJob(
            R"({"label":"com.example.waiting","argv":["/bin/true"],"triggers":{"interval":600}})");
    }

    std::unique_ptr<LogViewerSession> sheet(const std::string& label) {
        LogViewerSession::Seams seams;
        seams.files = &calls;
        seams.sleep = sleep;
        return test::awaitFuture(LogViewerSession::open(label, fixture.supportDir(), TimeZone::utc(),
                                                        LogViewerSession::maxTailLines,
                                                        LogViewerSession::maxTailBytes, seams))();
    }

    std::unique_ptr<JobListModel> list() {
        JobListSeams seams;
        seams.client = std::make_shared<QuietDaemon>();
        seams.sleep = std::make_shared<ImmediateSleep>();
        seams.store = JobStoreSeams{nullptr, fixture.signer()};
        seams.approvals = approvals.get();
        return std::make_unique<JobListModel>(fixture.supportDir(), std::move(seams));
    }

    // The rest of the app: the list refreshes, and the waiting job is
    // approved in the sheet.
    void theAppGoesOn() {
        const auto model = list();
        test::awaitFuture(model->refresh(), std::chrono::seconds(20));
        ASSERT_EQ(model->rows().size(), static_cast<std::size_t>(deadLogs() + 1));
        ASSERT_TRUE(model->row("com.example.waiting")->awaitsApproval);
        QFuture<void> approved = model->reviewAndApprove(QStringLiteral("com.example.waiting"));
        ASSERT_TRUE(test::typeIntoSheet(*approvals, QString::fromUtf8(test::kOwnerPassword)));
        test::awaitFuture(approved, std::chrono::seconds(20));
        EXPECT_FALSE(model->row("com.example.waiting")->awaitsApproval) << model->messageText().toStdString();
    }

    marnow::test::TempDir dir{"ui-deadmount"};
    SupportFixture fixture{dir.path()};
    test::DeadMount mount;
    OnTheMount calls{mount, dir.file("mount")};
    // Waits that end only when the test says: the time limits never pass
    // unless a case lets them.
    std::shared_ptr<test::TimerSleep> sleep = std::make_shared<test::TimerSleep>();
    std::unique_ptr<OwnerApprovals> approvals = test::standInApprovals();
};

TEST_F(DeadMountScenarioTest, FiftyRefreshClicksOnADeadLogLeaveTheListAndApprovalsWorking) {
    const auto viewer = sheet("com.example.job0");
    for (int i = 0; i < 50; ++i) {
        viewer->requestRefresh();
    }
    test::awaitCondition([&] { return mount.waiting() == 1; }, "the read at the mount");
    theAppGoesOn();
    EXPECT_EQ(mount.arrivals(), 1) << "one read out for the sheet";
    EXPECT_TRUE(viewer->loading());
}

TEST_F(DeadMountScenarioTest, FiftySheetsOfADeadLogShareOneRead) {
    std::vector<std::unique_ptr<LogViewerSession>> sheets;
    for (int i = 0; i < 50; ++i) {
        sheets.push_back(sheet("com.example.job0"));
        sheets.back()->requestRefresh();
    }
    test::awaitCondition([&] { return mount.waiting() == 1; }, "the read at the mount");
    theAppGoesOn();
    EXPECT_EQ(mount.arrivals(), 1);
}

TEST_F(DeadMountScenarioTest, ReadsOfManyDeadLogsHoldNoPlaceOnceTheirWaitEnded) {
    std::vector<std::unique_ptr<LogViewerSession>> sheets;
    for (int i = 0; i < deadLogs(); ++i) {
        sheets.push_back(sheet("com.example.job" + std::to_string(i)));
    }
    for (const auto& viewer : sheets) {
        viewer->requestRefresh();
    }
    test::awaitCondition([&] { return mount.waiting() == fileThreadPool().maxThreadCount(); },
                         "the pool's threads at the mount");
    // Their time is up: each sheet says its log does not answer, and the
    // reads go on outside the pool's count.
    sleep->expireAll();
    for (const auto& viewer : sheets) {
        test::awaitCondition([&] { return !viewer->loading(); }, "the sheet's wait to end");
        EXPECT_NE(viewer->logNote().toStdString().find(" does not answer ("), std::string::npos);
    }
    test::awaitCondition([&] { return mount.waiting() == deadLogs(); }, "every read at the mount");
    theAppGoesOn();
}

}  // namespace
}  // namespace marnow::ui
