#include "MarnowUI/sessions/JobEditor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/SupportLayout.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/ScriptedControlServer.hpp"
#include "tests/ui/support/StandInApprovals.hpp"
#include "tests/ui/support/SupportFixture.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

using test::ScriptedControlServer;
using test::SupportFixture;

constexpr const char* kLabel = "com.example.backup";

std::string jobJSON(bool enabled, std::int64_t interval = 3600) {
    return std::string(R"({"label":"com.example.backup","argv":["/bin/sh","-c","echo hi"],"enabled":)") +
           (enabled ? "true" : "false") + R"(,"triggers":{"interval":)" + std::to_string(interval) + "}}";
}

const JobEditFailure* failureOf(const EditResult& result) {
    return std::get_if<JobEditFailure>(&result);
}

class JobEditorTest : public ::testing::Test {
  protected:
    JobEditorTest() {
        ::mkdir((fixture.supportDir() + "/run").c_str(), 0700);
        path = fixture.writeJob(jobJSON(true));
        fixture.approve(kLabel);
    }

    std::unique_ptr<JobEditor> editor(double timeout = 2.0, std::shared_ptr<TaskRunner> files = nullptr) {
        return std::make_unique<JobEditor>(fixture.store(),
                                           std::make_shared<LiveJobControlClient>(socket, timeout), sleep,
                                           nullptr, std::move(files));
    }
    std::string bytes() const { return SupportFixture::readFile(path); }
    // Rewrites the job file as another writer would (new identity).
    void rewriteOutside(bool enabled) {
        SupportFixture::writeFile(path, JobDefinition::decode(jobJSON(enabled, 7200)).encoded());
    }
    bool approvedNow() const {
        const auto loaded = fixture.store().ledger().read();
        const HashLedger* ledger = loaded.ifOk();
        return ledger != nullptr && ledger->approves(kLabel, bytes());
    }
    std::string id(std::int64_t n) const { return appRequestIdPrefix() + "-" + std::to_string(n); }

    marnow::test::TempDir dir{"ui-editor"};
    SupportFixture fixture{dir.path()};
    std::string path;
    std::string socket = fixture.supportDir() + "/run/control.sock";
    std::shared_ptr<ImmediateSleep> sleep = std::make_shared<ImmediateSleep>();
};

TEST_F(JobEditorTest, AStaleBaselineIsAConflictAndNothingIsWritten) {
    ScriptedControlServer server(socket);
    auto ed = editor();
    const FileIdentity baseline = ed->read(kLabel).identity;
    rewriteOutside(true);
    const std::string before = bytes();
    const EditResult result = test::awaitFuture(ed->apply(ScheduleEvery{600}, kLabel, baseline));
    ASSERT_TRUE(failureOf(result));
    EXPECT_EQ(
        *failureOf(result),
        (JobEditFailure{"com.example.backup: the job file changed since you were asked; review it and choose "
                        "again; nothing was written",
                        true}));
    EXPECT_EQ(bytes(), before);
    EXPECT_TRUE(server.requests().empty());

    // The same for the triggers and the argument edits; the baseline is
    // checked before the argument's index.
    EXPECT_TRUE(failureOf(test::awaitFuture(ed->applyTriggers(Triggers(), kLabel, baseline)))->isConflict);
    EXPECT_TRUE(failureOf(test::awaitFuture(ed->applyArgument("x", 99, kLabel, baseline)))->isConflict);
    EXPECT_EQ(bytes(), before);
}

TEST_F(JobEditorTest, OffOnARunningDaemonLetsTheDaemonWrite) {
    ScriptedControlServer server(socket);
    auto ed = editor();
    const std::string before = bytes();
    const EditResult result = test::awaitFuture(ed->apply(ScheduleOff{}, kLabel, std::nullopt));
    EXPECT_EQ(std::get<AppliedEdit>(result), (AppliedEdit{ReloadOutcome::reloaded, false}));
    EXPECT_EQ(bytes(), before);
    const std::vector<IPCRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].verb, IPCVerb::disable);
    EXPECT_EQ(seen[0].label, kLabel);
    EXPECT_EQ(seen[0].id, id(1));
    EXPECT_EQ(seen[0].lines, 50);
    EXPECT_FALSE(seen[0].kill);
    EXPECT_FALSE(seen[0].force);
}

TEST_F(JobEditorTest, OffWithoutADaemonWritesTheFileItself) {
    auto ed = editor();
    const EditResult result = test::awaitFuture(ed->apply(ScheduleOff{}, kLabel, std::nullopt));
    EXPECT_EQ(std::get<AppliedEdit>(result), (AppliedEdit{ReloadOutcome::daemonUnreachable, true}));
    EXPECT_FALSE(ed->read(kLabel).job.enabled);
    EXPECT_FALSE(approvedNow());
    EXPECT_EQ(ed->counter(), 2);
}

TEST_F(JobEditorTest, OffAnsweredWithAnError) {
    struct Case {
        ScriptedControlServer::Step answer;
        std::optional<JobEditFailure> failure;  // none: written and reloaded
    };
    const std::vector<Case> cases = {
        {ScriptedControlServer::error(IPCErrorCode::unknownLabel, "no such job"), std::nullopt},
        {ScriptedControlServer::error(IPCErrorCode::invalidState, "the job file is not approved"),
         JobEditFailure{"the job file is not approved (file: " + path + ")", false}},
        {ScriptedControlServer::error(IPCErrorCode::rateLimited, "slow\ndown"),
         JobEditFailure{"slow\\ndown", false}},
        {ScriptedControlServer::garbage("garbage\n"),
         JobEditFailure{"the daemon answered with something that is not a response", false}},
    };
    for (const Case& c : cases) {
        SupportFixture::writeFile(path, JobDefinition::decode(jobJSON(true)).encoded());
        fixture.approve(kLabel);
        const std::string before = bytes();
        ScriptedControlServer server(socket);
        server.then(c.answer);
        auto ed = editor();
        const EditResult result = test::awaitFuture(ed->apply(ScheduleOff{}, kLabel, std::nullopt));
        if (c.failure) {
            ASSERT_TRUE(failureOf(result));
            EXPECT_EQ(*failureOf(result), *c.failure);
            EXPECT_EQ(bytes(), before);
            EXPECT_EQ(server.requests().size(), 1u);
        } else {
            EXPECT_EQ(std::get<AppliedEdit>(result), (AppliedEdit{ReloadOutcome::reloaded, true}));
            EXPECT_FALSE(ed->read(kLabel).job.enabled);
            const std::vector<IPCRequest> seen = server.requests();
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[1].verb, IPCVerb::reload);
            EXPECT_EQ(seen[1].label, std::nullopt);
            EXPECT_EQ(seen[1].id, id(2));
        }
    }
}

TEST_F(JobEditorTest, OffOnADisabledJobSendsNoDisable) {
    SupportFixture::writeFile(path, JobDefinition::decode(jobJSON(false)).encoded());
    fixture.approve(kLabel);
    ScriptedControlServer server(socket);
    auto ed = editor();
    const EditResult result = test::awaitFuture(ed->apply(ScheduleOff{}, kLabel, ed->read(kLabel).identity));
    // The same job written again: still approved.
    EXPECT_EQ(std::get<AppliedEdit>(result), (AppliedEdit{ReloadOutcome::reloaded, false}));
    EXPECT_TRUE(approvedNow());
    const std::vector<IPCRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].verb, IPCVerb::reload);
}

TEST_F(JobEditorTest, ApprovalIsReportedOnlyForAChangedJob) {
    ScriptedControlServer server(socket);
    auto ed = editor();
    // Every hour again: the same job, the approval is carried over.
    EditResult result = test::awaitFuture(ed->apply(ScheduleEvery{3600}, kLabel, ed->read(kLabel).identity));
    EXPECT_EQ(std::get<AppliedEdit>(result), (AppliedEdit{ReloadOutcome::reloaded, false}));
    EXPECT_TRUE(approvedNow());
    // Every ten minutes: changed, waiting for the owner's approval.
    result = test::awaitFuture(ed->apply(ScheduleEvery{600}, kLabel, ed->read(kLabel).identity));
    EXPECT_EQ(std::get<AppliedEdit>(result), (AppliedEdit{ReloadOutcome::reloaded, true}));
    EXPECT_EQ(ed->read(kLabel).job.triggers.interval, 600);
    EXPECT_FALSE(approvedNow());
    // A further edit of unapproved bytes is refused by the store.
    result = test::awaitFuture(ed->apply(ScheduleEvery{300}, kLabel, ed->read(kLabel).identity));
    ASSERT_TRUE(failureOf(result));
    EXPECT_FALSE(failureOf(result)->isConflict);
    EXPECT_NE(failureOf(result)->message.find("marnowctl approve"), std::string::npos)
        << failureOf(result)->message;
}

TEST_F(JobEditorTest, RateLimitedTwiceWaitsOnceAndGivesUp) {
    ScriptedControlServer server(socket);
    server.then(ScriptedControlServer::error(IPCErrorCode::rateLimited, "too soon"))
        .then(ScriptedControlServer::error(IPCErrorCode::rateLimited, "too soon"));
    auto ed = editor();
    EXPECT_EQ(test::awaitFuture(ed->requestReload()), ReloadOutcome::rateLimited);
    EXPECT_EQ(sleep->requested(), std::vector<double>{1.2});
    const std::vector<IPCRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, id(1));
    EXPECT_EQ(seen[1].id, id(2));

    // Limited once: the second try is the answer.
    server.then(ScriptedControlServer::error(IPCErrorCode::rateLimited, "too soon"));
    EXPECT_EQ(test::awaitFuture(ed->requestReload()), ReloadOutcome::reloaded);
    EXPECT_EQ(server.requests().back().id, id(4));
}

TEST_F(JobEditorTest, ReloadOutcomes) {
    struct Case {
        ScriptedControlServer::Step answer;
        ReloadOutcome outcome;
    };
    const std::vector<Case> cases = {
        {ScriptedControlServer::success(JSONValue::object({{"settings", "kept"}, {"jobs", 2}})),
         ReloadOutcome::settingsKept},
        {ScriptedControlServer::success(JSONValue::object({{"settings", "applied"}})),
         ReloadOutcome::reloaded},
        {ScriptedControlServer::success(JSONValue()), ReloadOutcome::reloaded},
        {ScriptedControlServer::success(JSONValue::object({{"settings", 1}})), ReloadOutcome::reloaded},
        {ScriptedControlServer::error(IPCErrorCode::busy, "too many connections"), ReloadOutcome::failed},
        {ScriptedControlServer::garbage("{}\n"), ReloadOutcome::failed},
        {ScriptedControlServer::earlyClose(), ReloadOutcome::daemonUnreachable},
    };
    ScriptedControlServer server(socket);
    auto ed = editor();
    for (const Case& c : cases) {
        server.then(c.answer);
        EXPECT_EQ(test::awaitFuture(ed->requestReload()), c.outcome) << reloadOutcomeName(c.outcome);
    }
    EXPECT_TRUE(sleep->requested().empty());
}

TEST_F(JobEditorTest, ArgumentAndTriggerEdits) {
    ScriptedControlServer server(socket);
    auto ed = editor();
    for (const std::int64_t index : {std::int64_t{3}, std::int64_t{-1}}) {
        const EditResult result =
            test::awaitFuture(ed->applyArgument("x", index, kLabel, ed->read(kLabel).identity));
        ASSERT_TRUE(failureOf(result));
        EXPECT_EQ(*failureOf(result), (JobEditFailure{"com.example.backup: the job has no argv[" +
                                                          std::to_string(index) + "]; nothing was written",
                                                      false}));
    }
    EXPECT_TRUE(server.requests().empty());

    EditResult result =
        test::awaitFuture(ed->applyArgument("echo bye", 2, kLabel, ed->read(kLabel).identity));
    EXPECT_EQ(std::get<AppliedEdit>(result), (AppliedEdit{ReloadOutcome::reloaded, true}));
    EXPECT_EQ(ed->read(kLabel).job.argv[2], "echo bye");

    fixture.approve(kLabel);
    Triggers triggers;
    triggers.calendar = {CalendarEntry(0, 9, std::nullopt, std::nullopt, std::nullopt)};
    result = test::awaitFuture(ed->applyTriggers(triggers, kLabel, ed->read(kLabel).identity));
    EXPECT_EQ(std::get<AppliedEdit>(result), (AppliedEdit{ReloadOutcome::reloaded, true}));
    EXPECT_EQ(ed->read(kLabel).job.triggers, triggers);
}

TEST_F(JobEditorTest, AMissingJobIsAStoreFailure) {
    auto ed = editor();
    const EditResult result = test::awaitFuture(ed->apply(ScheduleOn{}, "com.example.gone", std::nullopt));
    ASSERT_TRUE(failureOf(result));
    EXPECT_EQ(*failureOf(result), (JobEditFailure{"no job file for com.example.gone", false}));
    EXPECT_THROW(ed->read("com.example.gone"), JobEditFailure);
}

TEST_F(JobEditorTest, AnEditorGoneMidEditDropsTheRest) {
    ScriptedControlServer server(socket);
    server.then(ScriptedControlServer::silence());
    auto ed = editor(5.0);
    QFuture<EditResult> pending = ed->apply(ScheduleEvery{600}, kLabel, std::nullopt);
    test::awaitCondition([&] { return server.requests().size() == 1; }, "the reload request");
    ed.reset();
    server.release();
    test::awaitCondition([&] { return pending.isFinished(); }, "the edit to end");
    EXPECT_TRUE(pending.isCanceled());
}

// ---- with the window's approval sheet ----

TEST_F(JobEditorTest, AChangeIsWrittenOnlyOnceItsOwnerApprovedIt) {
    ScriptedControlServer server(socket);
    auto approvals = test::standInApprovals();
    auto ed = editor();
    ed->setApprovals(approvals.get());
    const std::string before = bytes();
    const std::string wanted = [&] {
        JobDefinition job = ed->read(kLabel).job;
        job.triggers.interval = 600;
        return job.encoded();
    }();

    // Cancelled, or the password refused three times: nothing is written and
    // the daemon is not asked.
    QFuture<EditResult> cancelled = ed->apply(ScheduleEvery{600}, kLabel, std::nullopt);
    ASSERT_TRUE(test::cancelSheet(*approvals));
    EXPECT_EQ(*failureOf(test::awaitFuture(cancelled)),
              (JobEditFailure{"the approval was cancelled; nothing was written", false}));
    QFuture<EditResult> refused = ed->apply(ScheduleEvery{600}, kLabel, std::nullopt);
    for (int i = 0; i < OwnerApprovalSession::maxTries; ++i) {
        ASSERT_TRUE(test::typeIntoSheet(*approvals, QStringLiteral("wrong")));
    }
    EXPECT_EQ(*failureOf(test::awaitFuture(refused)),
              (JobEditFailure{"the password of alice was not accepted; nothing was written", false}));
    EXPECT_EQ(bytes(), before);
    EXPECT_TRUE(approvedNow());
    EXPECT_TRUE(server.requests().empty());

    // Approved: the sheet showed exactly the bytes now on disk, which are
    // approved, and the daemon is asked to reload.
    QFuture<EditResult> approved = ed->apply(ScheduleEvery{600}, kLabel, std::nullopt);
    test::awaitCondition([&] { return approvals->current() != nullptr; }, "the sheet");
    EXPECT_EQ(approvals->current()->request(),
              (ApprovalRequest{ApprovalText::Subject::edit, kLabel, wanted}));
    EXPECT_EQ(bytes(), before);
    ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
    EXPECT_EQ(std::get<AppliedEdit>(test::awaitFuture(approved)),
              (AppliedEdit{ReloadOutcome::reloaded, false, true}));
    EXPECT_EQ(bytes(), wanted);
    EXPECT_TRUE(approvedNow());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].verb, IPCVerb::reload);

    // The same job written again needs nobody: its approval carries over.
    const int asked = approvals->asked();
    EXPECT_EQ(std::get<AppliedEdit>(test::awaitFuture(ed->apply(ScheduleEvery{600}, kLabel, std::nullopt))),
              (AppliedEdit{ReloadOutcome::reloaded, false, false}));
    EXPECT_EQ(approvals->asked(), asked);
    EXPECT_TRUE(approvedNow());
}

// Recording an approval waits for the ledger's lock (up to 10 s) and syncs
// the disk: the window's events go on meanwhile, and the edit ends once
// the lock is free.
TEST_F(JobEditorTest, AnApprovedWriteWaitsForTheLedgerLockOffTheGuiThread) {
    ScriptedControlServer server(socket);
    auto approvals = test::standInApprovals();
    auto ed = editor();
    ed->setApprovals(approvals.get());
    struct Case {
        const char* name;
        std::function<QFuture<EditResult>()> start;
    };
    const std::vector<Case> cases{
        {"an edit", [&] { return ed->apply(ScheduleEvery{600}, kLabel, std::nullopt); }},
        {"a file approved as it is on disk",
         [&] {
             rewriteOutside(true);
             return ed->approveAsRead(kLabel);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Another writer of the ledger holds its lock.
        const int held = ::open(SupportLayout(fixture.supportDir()).ledgerLock().c_str(),
                                O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        QFuture<EditResult> done = c.start();
        test::awaitCondition([&] { return approvals->current() != nullptr; }, "the sheet");
        ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
        test::processEventsFor(std::chrono::milliseconds(200));
        EXPECT_TRUE(test::postedEventRuns()) << "the GUI thread does not wait for the lock";
        EXPECT_FALSE(done.isFinished());
        ::close(held);
        const EditResult result = test::awaitFuture(done);
        ASSERT_TRUE(std::holds_alternative<AppliedEdit>(result))
            << (failureOf(result) != nullptr ? failureOf(result)->message : "");
        EXPECT_TRUE(std::get<AppliedEdit>(result).approved);
        EXPECT_TRUE(approvedNow());
    }
}

// The job file is read on the editor's runner, not in the call: a home on a
// mount that stops answering does not hold up the window, and the edit
// checks the file as it is when the read runs.
TEST_F(JobEditorTest, EveryEditReadsTheFileOffTheGuiThread) {
    ScriptedControlServer server(socket);
    struct Case {
        const char* name;
        std::function<QFuture<EditResult>(JobEditor&, const FileIdentity&)> start;
    };
    const std::vector<Case> cases{
        {"apply", [](JobEditor& ed,
                     const FileIdentity& shown) { return ed.apply(ScheduleEvery{600}, kLabel, shown); }},
        {"applyTriggers",
         [](JobEditor& ed, const FileIdentity& shown) {
             return ed.applyTriggers(Triggers(), kLabel, shown);
         }},
        {"applyArgument",
         [](JobEditor& ed, const FileIdentity& shown) {
             return ed.applyArgument("echo bye", 2, kLabel, shown);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = std::make_shared<test::HeldTasks>();
        auto ed = editor(2.0, held);
        const FileIdentity shown = ed->read(kLabel).identity;
        QFuture<EditResult> done = c.start(*ed, shown);
        EXPECT_TRUE(test::postedEventRuns()) << "the read is parked";
        EXPECT_FALSE(done.isFinished());
        ASSERT_EQ(held->size(), 1u);
        // Changed before the read runs: the read sees it.
        rewriteOutside(true);
        const std::string outside = bytes();
        held->runAll();
        const EditResult result = test::awaitFuture(done);
        ASSERT_TRUE(failureOf(result));
        EXPECT_EQ(
            failureOf(result)->message,
            "com.example.backup: the job file changed since you were asked; review it and choose again; "
            "nothing was written");
        EXPECT_EQ(bytes(), outside);
        EXPECT_EQ(held->size(), 0u) << "nothing is written";
    }
}

TEST_F(JobEditorTest, AFileRewrittenWhileTheSheetIsOpenIsAConflict) {
    ScriptedControlServer server(socket);
    auto approvals = test::standInApprovals();
    auto ed = editor();
    ed->setApprovals(approvals.get());
    QFuture<EditResult> edit = ed->applyArgument("echo changed", 2, kLabel, ed->read(kLabel).identity);
    test::awaitCondition([&] { return approvals->current() != nullptr; }, "the sheet");
    rewriteOutside(true);
    fixture.approve(kLabel);
    const std::string outside = bytes();
    ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
    const EditResult result = test::awaitFuture(edit);
    ASSERT_TRUE(failureOf(result));
    EXPECT_TRUE(failureOf(result)->isConflict);
    EXPECT_EQ(
        failureOf(result)->message,
        path +
            " changed while you edited it (the daemon or another command wrote it); nothing was written; "
            "try again");
    EXPECT_EQ(bytes(), outside);
    EXPECT_TRUE(approvedNow());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(JobEditorTest, OnGoesThroughTheDaemonAndAsksNobody) {
    SupportFixture::writeFile(path, JobDefinition::decode(jobJSON(false)).encoded());
    fixture.approve(kLabel);
    const std::string before = bytes();
    auto approvals = test::standInApprovals();
    {
        ScriptedControlServer server(socket);
        auto ed = editor();
        ed->setApprovals(approvals.get());
        EXPECT_EQ(std::get<AppliedEdit>(test::awaitFuture(ed->apply(ScheduleOn{}, kLabel, std::nullopt))),
                  (AppliedEdit{ReloadOutcome::reloaded, false, false}));
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].verb, IPCVerb::enable);
        EXPECT_EQ(server.requests()[0].label, kLabel);
        EXPECT_EQ(bytes(), before);
        EXPECT_EQ(approvals->asked(), 0);
    }
    // Without a daemon the file is written, once its owner approved it.
    auto ed = editor();
    ed->setApprovals(approvals.get());
    QFuture<EditResult> on = ed->apply(ScheduleOn{}, kLabel, std::nullopt);
    ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
    EXPECT_EQ(std::get<AppliedEdit>(test::awaitFuture(on)),
              (AppliedEdit{ReloadOutcome::daemonUnreachable, false, true}));
    EXPECT_TRUE(ed->read(kLabel).job.enabled);
    EXPECT_TRUE(approvedNow());
}

TEST_F(JobEditorTest, AFileWaitingOnDiskIsApprovedAsItWasReviewed) {
    ScriptedControlServer server(socket);
    auto approvals = test::standInApprovals();
    auto ed = editor();
    rewriteOutside(true);  // an agent's edit: waits for approval
    const std::string waiting = bytes();
    ASSERT_FALSE(approvedNow());
    EXPECT_FALSE(failureOf(test::awaitFuture(ed->approveAsRead(kLabel)))->isConflict);  // no sheet to ask in
    ed->setApprovals(approvals.get());

    QFuture<EditResult> approved = ed->approveAsRead(kLabel);
    test::awaitCondition([&] { return approvals->current() != nullptr; }, "the sheet");
    EXPECT_EQ(approvals->current()->request(),
              (ApprovalRequest{ApprovalText::Subject::onDisk, kLabel, waiting}));
    ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
    EXPECT_EQ(std::get<AppliedEdit>(test::awaitFuture(approved)),
              (AppliedEdit{ReloadOutcome::reloaded, false, true}));
    EXPECT_EQ(bytes(), waiting);
    EXPECT_TRUE(approvedNow());
    EXPECT_EQ(server.requests().back().verb, IPCVerb::reload);

    // Bytes changed under the sheet are not approved.
    SupportFixture::writeFile(path, JobDefinition::decode(jobJSON(false, 60)).encoded());
    QFuture<EditResult> stale = ed->approveAsRead(kLabel);
    test::awaitCondition([&] { return approvals->current() != nullptr; }, "the sheet");
    SupportFixture::writeFile(path, JobDefinition::decode(jobJSON(true, 60)).encoded());
    ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
    const EditResult result = test::awaitFuture(stale);
    ASSERT_TRUE(failureOf(result));
    EXPECT_TRUE(failureOf(result)->isConflict);
    EXPECT_FALSE(approvedNow());
}

}  // namespace
}  // namespace marnow::ui
