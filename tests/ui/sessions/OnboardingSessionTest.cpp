#include "MarnowUI/sessions/OnboardingSession.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QPromise>
#include <QSignalSpy>
#include <memory>

#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/ledger/LedgerFile.hpp"
#include "MarnowUI/model/DisplayText.hpp"
#include "MarnowUI/sessions/ReadyFuture.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

// Fakes behind every closure, counting their calls.
struct Fakes {
    OnboardingAgentStatus status = OnboardingAgentStatus::notRegistered;
    RegistrationOutcome outcome = RegistrationOutcome::registered();
    FullDiskAccessStatus fda = FullDiskAccessStatus::unknown;
    std::function<void()> ledger = [] {};
    int registerCalls = 0;
    int loginItemsOpened = 0;
    int fdaOpened = 0;
    int ledgerCalls = 0;
    bool serviceManagerStarts = true;
    std::shared_ptr<test::HeldTasks> tasks = std::make_shared<test::HeldTasks>();
    // Used instead of `tasks` when set.
    std::shared_ptr<TaskRunner> runner;
    // Where refreshes read; the app's pool when null.
    std::shared_ptr<TaskRunner> reads;
    // Whether a scheduler answers; the session's own request when unset.
    std::optional<bool> schedulerRuns;
};

class OnboardingSessionTest : public ::testing::Test {
  protected:
    std::unique_ptr<OnboardingSession> make(const std::string& supportDir) {
        OnboardingSession::Operations operations;
        operations.readAgentStatus = [this] { return readyFuture(fakes_.status); };
        operations.registerAgent = [this] {
            ++fakes_.registerCalls;
            return readyFuture(fakes_.outcome);
        };
        operations.openLoginItems = [this] { ++fakes_.loginItemsOpened; };
        operations.openFullDiskAccess = [this] { ++fakes_.fdaOpened; };
        operations.fdaStatus = [this] { return readyFuture(fakes_.fda); };
        operations.initializeLedger = [this] {
            ++fakes_.ledgerCalls;
            fakes_.ledger();
        };
        operations.tasks = fakes_.runner ? fakes_.runner : fakes_.tasks;
        operations.reads = fakes_.reads;
        operations.signer = signer_;
        operations.serviceManagerStarts = fakes_.serviceManagerStarts;
        if (fakes_.schedulerRuns) {
            operations.schedulerAnswers = [runs = *fakes_.schedulerRuns] { return readyFuture(runs); };
        }
        return std::make_unique<OnboardingSession>(supportDir, std::move(operations));
    }
    std::string support() const { return dir_.file("support"); }
    void writeLedger() const {
        ::mkdir(support().c_str(), 0700);
        (void)LedgerFile(support(), signer_).update([](HashLedger&) {});
    }
    static unsigned modeOf(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }

    marnow::test::TempDir dir_;
    std::shared_ptr<const LedgerSigner> signer_ = std::make_shared<HMACLedgerSigner>(std::string(32, 's'));
    Fakes fakes_;
};

TEST_F(OnboardingSessionTest, PresentsItselfOnlyWhileSetupIsIncompleteAndNothingWasDismissed) {
    struct Case {
        const char* name;
        bool ledger;
        OnboardingAgentStatus status;
        FullDiskAccessStatus fda;
        bool marker;
        bool presented;
    };
    const Case cases[] = {
        {"fresh", false, OnboardingAgentStatus::notRegistered, FullDiskAccessStatus::unknown, false, true},
        {"complete", true, OnboardingAgentStatus::enabled, FullDiskAccessStatus::missing, false, false},
        {"complete, access granted", true, OnboardingAgentStatus::enabled, FullDiskAccessStatus::granted,
         false, false},
        {"waiting for approval", true, OnboardingAgentStatus::requiresApproval, FullDiskAccessStatus::granted,
         false, true},
        {"agent not found", true, OnboardingAgentStatus::notFound, FullDiskAccessStatus::granted, false,
         true},
        {"dismissed, nothing set up", false, OnboardingAgentStatus::notRegistered,
         FullDiskAccessStatus::unknown, true, false},
    };
    for (const Case& c : cases) {
        marnow::test::TempDir root;
        const std::string supportDir = root.file("support");
        ::mkdir(supportDir.c_str(), 0700);
        if (c.ledger) {
            (void)LedgerFile(supportDir, signer_).update([](HashLedger&) {});
        }
        if (c.marker) {
            marnow::test::writeFile(OnboardingSession::dismissalMarkerPath(supportDir),
                                    "{\"dismissed\":true}\n");
        }
        fakes_.status = c.status;
        fakes_.fda = c.fda;
        auto session = make(supportDir);
        test::awaitFuture(session->presentIfNeeded());
        EXPECT_EQ(session->isPresented(), c.presented) << c.name;
        EXPECT_EQ(session->isSetupComplete(), c.ledger && c.status == OnboardingAgentStatus::enabled)
            << c.name;
        EXPECT_EQ(session->fullDiskAccess(), c.fda) << c.name;
        test::awaitFuture(session->presentManually());
        EXPECT_TRUE(session->isPresented()) << c.name << ": shown on request whatever the state";
    }
}

TEST_F(OnboardingSessionTest, ALedgerThatDoesNotVerifyIsNotReady) {
    writeLedger();
    auto session = make(support());
    test::awaitFuture(session->refresh());
    EXPECT_TRUE(session->ledgerReady());

    // The same file under another key, and a file of nonsense.
    auto foreign = std::make_unique<OnboardingSession>(
        support(), OnboardingSession::Operations{
                       [] { return readyFuture(OnboardingAgentStatus::enabled); }, nullptr, nullptr, nullptr,
                       [] { return readyFuture(FullDiskAccessStatus::unknown); }, nullptr, fakes_.tasks,
                       std::make_shared<HMACLedgerSigner>(std::string(32, 'x')), true, nullptr});
    test::awaitFuture(foreign->refresh());
    EXPECT_FALSE(foreign->ledgerReady());
    marnow::test::writeFile(OnboardingSession::ledgerPath(support()), "not a ledger");
    test::awaitFuture(session->refresh());
    EXPECT_FALSE(session->ledgerReady());
    EXPECT_FALSE(session->isSetupComplete());
}

// Every activation of the app refreshes: the ledger and the marker are read
// off the GUI thread, and what was published stays until the read is in.
TEST_F(OnboardingSessionTest, ARefreshReadsTheLedgerOffTheGuiThread) {
    auto held = std::make_shared<test::HeldTasks>();
    fakes_.reads = held;
    fakes_.status = OnboardingAgentStatus::enabled;
    auto session = make(support());
    QFuture<void> refreshed = session->presentIfNeeded();
    EXPECT_TRUE(test::postedEventRuns()) << "the read is parked";
    EXPECT_FALSE(refreshed.isFinished());
    EXPECT_FALSE(session->ledgerReady());
    ASSERT_EQ(held->size(), 1u);
    // Written before the read runs: the read sees it.
    writeLedger();
    held->runAll();
    test::awaitFuture(refreshed);
    EXPECT_TRUE(session->ledgerReady());
    EXPECT_EQ(session->agentStatus(), OnboardingAgentStatus::enabled);
    EXPECT_FALSE(session->isPresented()) << "set up: not presented";
}

TEST_F(OnboardingSessionTest, AnythingAtTheMarkerPathCountsAsDismissed) {
    ::mkdir(support().c_str(), 0700);
    const std::string marker = OnboardingSession::dismissalMarkerPath(support());
    auto session = make(support());
    EXPECT_FALSE(session->isDismissed());
    for (const char* content : {"", "something else"}) {
        marnow::test::writeFile(marker, content);
        EXPECT_TRUE(session->isDismissed()) << '"' << content << '"';
        test::awaitFuture(session->presentIfNeeded());
        EXPECT_FALSE(session->isPresented());
        ::unlink(marker.c_str());
    }
    ASSERT_EQ(::mkdir(marker.c_str(), 0700), 0);
    EXPECT_TRUE(session->isDismissed());
    EXPECT_FALSE(session->shouldPresentAutomatically());
}

TEST_F(OnboardingSessionTest, DismissWritesTheNineteenByteMarkerIntoAPrivateFolder) {
    auto session = make(support());
    test::awaitFuture(session->presentManually());
    test::awaitFuture(session->dismissSheet());
    EXPECT_FALSE(session->isPresented());
    EXPECT_EQ(modeOf(support()), 0700u);
    const std::string marker = OnboardingSession::dismissalMarkerPath(support());
    const std::string bytes = marnow::test::readFile(marker);
    EXPECT_EQ(bytes.size(), 19u);
    EXPECT_EQ(bytes, "{\"dismissed\":true}\n");
    EXPECT_EQ(modeOf(marker), 0600u);

    marnow::test::writeFile(marker, "other");
    test::awaitFuture(session->dismissSheet());
    EXPECT_EQ(marnow::test::readFile(marker), "{\"dismissed\":true}\n");

    // A support path that is a regular file: nothing written, no message.
    const std::string blocked = dir_.file("blocked");
    marnow::test::writeFile(blocked, "x");
    auto stuck = make(blocked);
    test::awaitFuture(stuck->presentManually());
    test::awaitFuture(stuck->dismissSheet());
    EXPECT_FALSE(stuck->isPresented());
    EXPECT_FALSE(stuck->messageText().has_value());
    EXPECT_EQ(marnow::test::readFile(blocked), "x");
}

// The marker is written off the GUI thread: the sheet closes at once, and a
// refresh that read before the marker was in does not bring it back.
TEST_F(OnboardingSessionTest, DismissWritesTheMarkerOffTheGuiThread) {
    auto held = std::make_shared<test::HeldTasks>();
    fakes_.reads = held;
    auto session = make(support());
    QFuture<void> shown = session->presentManually();
    held->runAll();
    test::awaitFuture(shown);
    ASSERT_TRUE(session->isPresented());
    QFuture<void> refreshed = session->refresh();
    QFuture<void> dismissed = session->dismissSheet();
    EXPECT_FALSE(session->isPresented());
    EXPECT_TRUE(test::postedEventRuns()) << "the write is parked";
    EXPECT_FALSE(dismissed.isFinished());
    const std::string marker = OnboardingSession::dismissalMarkerPath(support());
    EXPECT_FALSE(session->isDismissed());
    ASSERT_EQ(held->size(), 2u);
    held->run(0);
    test::awaitFuture(refreshed);
    EXPECT_FALSE(session->shouldPresentAutomatically()) << "the refresh read before the marker";
    held->runAll();
    test::awaitFuture(dismissed);
    EXPECT_EQ(marnow::test::readFile(marker), "{\"dismissed\":true}\n");
    QFuture<void> again = session->presentIfNeeded();
    held->runAll();
    test::awaitFuture(again);
    EXPECT_FALSE(session->isPresented());
}

TEST_F(OnboardingSessionTest, TheLedgerStepRunsOnceWhileBusyAndBlocksTheAgentStep) {
    fakes_.ledger = [this] { writeLedger(); };
    auto session = make(support());
    QFuture<void> first = session->initializeLedgerStep();
    EXPECT_TRUE(session->busy());
    QFuture<void> second = session->initializeLedgerStep();
    EXPECT_TRUE(second.isFinished());
    test::awaitFuture(session->enableAgentStep());
    EXPECT_EQ(fakes_.registerCalls, 0) << "the agent step waits for no one";
    EXPECT_EQ(fakes_.tasks->size(), 1u);
    fakes_.tasks->runAll();
    test::awaitFuture(first);
    EXPECT_EQ(fakes_.ledgerCalls, 1);
    EXPECT_FALSE(session->busy());
    EXPECT_TRUE(session->ledgerReady());
    EXPECT_EQ(session->messageText(), "Hash ledger and signing key initialized.");

    // A closure that succeeds without leaving a ledger: the message stays,
    // the step is not done.
    ::unlink(OnboardingSession::ledgerPath(support()).c_str());
    fakes_.ledger = [] {};
    QFuture<void> again = session->initializeLedgerStep();
    fakes_.tasks->runAll();
    test::awaitFuture(again);
    EXPECT_FALSE(session->ledgerReady());
    EXPECT_EQ(session->messageText(), "Hash ledger and signing key initialized.");
}

TEST_F(OnboardingSessionTest, ALongLedgerErrorIsCutToThreeHundredCharacters) {
    fakes_.ledger = [] { throw std::runtime_error(std::string(400, 'e')); };
    auto session = make(support());
    QFuture<void> step = session->initializeLedgerStep();
    fakes_.tasks->runAll();
    test::awaitFuture(step);
    const std::string expected =
        "Could not initialize ledger: " + std::string(300 - 1 - 29, 'e') + std::string(DisplayText::ellipsis);
    EXPECT_EQ(session->messageText(), expected);
    EXPECT_FALSE(session->ledgerReady());
    EXPECT_FALSE(session->busy());
}

TEST_F(OnboardingSessionTest, TheAgentStepSaysWhatRegistrationDid) {
    struct Case {
        RegistrationOutcome outcome;
        bool managed;
        const char* message;
        int loginItems;
    };
    const Case cases[] = {
        {RegistrationOutcome::registered(), true, "Background scheduler registered.", 0},
        {RegistrationOutcome::alreadyEnabled(), true, "Background scheduler is already active.", 0},
        {RegistrationOutcome::requiresApproval(), true,
         "The background service is switched off; turn it on with: systemctl --user enable --now "
         "com.tandry.quillon.agent.service",
         1},
        {RegistrationOutcome::failed("no\nbus"), true, "Could not register scheduler: no\\nbus", 0},
        {RegistrationOutcome::unregistered(), true,
         "Could not register scheduler: scheduler was unregistered", 0},
        // Only Marnow's own registry: registering starts nothing, which the
        // step's explanation says (the outcome does not say it again).
        {RegistrationOutcome::registered(), false, "Registered in Marnow's service registry.", 0},
        {RegistrationOutcome::alreadyEnabled(), false, "Already registered in Marnow's service registry.", 0},
        {RegistrationOutcome::requiresApproval(), false,
         "Marnow's service registry holds the scheduler back (require-approval).", 1},
        {RegistrationOutcome::failed("disk full"), false, "Could not register scheduler: disk full", 0},
    };
    for (const Case& c : cases) {
        fakes_ = Fakes{};
        fakes_.outcome = c.outcome;
        fakes_.serviceManagerStarts = c.managed;
        auto session = make(support());
        test::awaitFuture(session->enableAgentStep());
        EXPECT_EQ(session->messageText(), c.message) << c.message;
        EXPECT_EQ(fakes_.loginItemsOpened, c.loginItems) << c.message;
        EXPECT_EQ(fakes_.registerCalls, 1) << c.message;
        EXPECT_FALSE(session->busy());
    }
}

// Without a service manager the owner starts marnowd; while one answers
// (the app talks to it), the step says so instead of telling them to start
// it.
TEST_F(OnboardingSessionTest, WithoutAServiceManagerTheStepSaysWhetherMarnowdRuns) {
    fakes_.serviceManagerStarts = false;
    fakes_.reads = std::make_shared<test::AtOnceTasks>();
    fakes_.schedulerRuns = true;
    auto session = make(support());
    EXPECT_FALSE(session->schedulerRuns());
    test::awaitFuture(session->refresh());
    test::awaitCondition([&] { return session->schedulerRuns(); }, "the scheduler's answer");
    EXPECT_EQ(session->agentExplanation().toStdString(),
              "Records the embedded scheduler agent in Marnow's own service registry. marnowd runs now, but "
              "this machine has no user service manager, so nothing will start it at your next login: start "
              "marnowd yourself at each login, as the README's set-up says.");
    test::awaitFuture(session->enableAgentStep());
    EXPECT_EQ(session->messageText(), "Registered in Marnow's service registry.");

    // Nobody at the support folder's socket: the session's own request
    // finds no scheduler, and the step says to start one.
    fakes_.schedulerRuns.reset();
    auto alone = make(support());
    test::awaitFuture(alone->refresh());
    test::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(alone->schedulerRuns());
    EXPECT_EQ(
        alone->agentExplanation().toStdString(),
        "Records the embedded scheduler agent in Marnow's own service registry. This machine has no user "
        "service manager, so nothing starts marnowd, now or at your next login: start marnowd yourself "
        "at each login, as the README's set-up says.");
}

TEST_F(OnboardingSessionTest, AStepDoneBeforeItReturnsStillEndsAfterwards) {
    // The ledger set-up may be over, and the registration answered, before
    // the step has attached what reports it.
    fakes_.runner = std::make_shared<test::AtOnceTasks>();
    fakes_.ledger = [this] { writeLedger(); };
    auto session = make(support());
    QSignalSpy busy(session.get(), &OnboardingSession::busyChanged);
    const std::pair<bool, const char*> steps[] = {{true, "Hash ledger and signing key initialized."},
                                                  {false, "Background scheduler registered."}};
    std::optional<std::string> before;
    for (const auto& [ledger, message] : steps) {
        QFuture<void> step = ledger ? session->initializeLedgerStep() : session->enableAgentStep();
        EXPECT_TRUE(session->busy()) << message;
        EXPECT_FALSE(step.isFinished()) << message;
        EXPECT_EQ(session->messageText(), before) << message;
        test::awaitFuture(step);
        EXPECT_FALSE(session->busy()) << message;
        EXPECT_EQ(session->messageText(), message);
        before = message;
    }
    EXPECT_EQ(busy.count(), 4);
    EXPECT_TRUE(session->ledgerReady());
}

TEST_F(OnboardingSessionTest, TheFullDiskAccessStepOnlyOpensTheSettings) {
    auto session = make(support());
    session->openFullDiskAccessSettings();
    EXPECT_EQ(fakes_.fdaOpened, 1);
    EXPECT_FALSE(session->messageText().has_value());
    EXPECT_FALSE(session->busy());
}

}  // namespace
}  // namespace marnow::ui
