// The approval sheet's session and its host, with the product's password
// check (PasswordPresence) over a stand-in for PAM's modules that only takes
// the password the sheet typed.
#include "MarnowUI/sessions/OwnerApprovalSession.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QThread>
#include <atomic>

#include "MarnowPlatform/presence/PasswordPresence.hpp"
#include "MarnowUI/sessions/OwnerApprovals.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

const std::string kPassword = "correct horse";
const std::string kBytes = R"({"label":"a.b","argv":["/bin/echo","hi"],"triggers":{"interval":600}})";

// The product's check over a module that asks for the password once; it
// counts the checks and notes whether one ran on the GUI thread.
struct StandInCheck {
    std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> onGuiThread = std::make_shared<std::atomic<bool>>(false);
    // What the module answers besides the password: nothing, or a refusal
    // that is not about the password (the module cannot check).
    bool cannotCheck = false;

    PasswordCheck check() const {
        PasswordPresence::Seams seams;
        seams.user = "alice";
        seams.authenticate = [checks = checks, onGui = onGuiThread, cannot = cannotCheck](
                                 const std::string&, PresenceConversation& conversation) {
            ++*checks;
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
                *onGui = true;
            }
            if (cannot) {
                return false;
            }
            std::string typed;
            return conversation.ask("Password: ", true, typed) && typed == kPassword;
        };
        const auto presence = std::make_shared<const PasswordPresence>(seams);
        return [presence](std::string& password) { return presence->check(password); };
    }
};

std::unique_ptr<OwnerApprovalSession> sheet(const StandInCheck& check,
                                            ApprovalText::Subject subject = ApprovalText::Subject::edit,
                                            const std::string& bytes = kBytes) {
    return std::make_unique<OwnerApprovalSession>(ApprovalRequest{subject, "a.b", bytes}, "alice",
                                                  check.check(), TaskRunner::pool());
}

ApprovalAnswer answerOf(const OwnerApprovalSession& s) {
    return test::awaitFuture(s.answer());
}

TEST(OwnerApprovalSessionTest, TheRightPasswordApprovesTheBytesReviewedOffTheGuiThread) {
    const StandInCheck check;
    auto s = sheet(check);
    EXPECT_EQ(s->title(), "Approve your change to a.b");
    EXPECT_EQ(s->prompt(), "To confirm, enter the password of alice.");
    EXPECT_EQ(s->review(), QString::fromStdString(ApprovalText::review("a.b", kBytes).text));
    EXPECT_TRUE(s->canApprove());
    QSignalSpy finished(s.get(), &OwnerApprovalSession::finished);

    s->approve(QString::fromStdString(kPassword));
    EXPECT_TRUE(s->checking());
    EXPECT_FALSE(s->canApprove());
    EXPECT_EQ(answerOf(*s),
              (ApprovalAnswer{ApprovalAnswer::Kind::approved, LedgerHash::sha256Hex(kBytes), {}}));
    EXPECT_TRUE(s->ended());
    EXPECT_FALSE(s->checking());
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(*check.checks, 1);
    EXPECT_FALSE(*check.onGuiThread);
}

TEST(OwnerApprovalSessionTest, AWrongPasswordMayBeTriedAgainTwice) {
    const StandInCheck check;
    auto s = sheet(check);
    const QString refused = "the password of alice was not accepted; nothing was written";
    for (int attempt = 1; attempt < OwnerApprovalSession::maxTries; ++attempt) {
        s->approve(QStringLiteral("wrong"));
        test::awaitCondition([&] { return !s->checking(); }, "the check");
        EXPECT_FALSE(s->ended()) << attempt;
        EXPECT_EQ(s->message(), refused) << attempt;
        EXPECT_TRUE(s->canApprove()) << attempt;
    }
    // A right password after a wrong one is accepted ...
    auto again = sheet(check);
    again->approve(QStringLiteral("wrong"));
    test::awaitCondition([&] { return !again->checking(); }, "the check");
    again->approve(QString::fromStdString(kPassword));
    EXPECT_TRUE(answerOf(*again).approved());

    // ... but the third wrong one ends the sheet with the refusal.
    s->approve(QStringLiteral("wrong"));
    EXPECT_EQ(answerOf(*s), (ApprovalAnswer{ApprovalAnswer::Kind::refused, {}, refused.toStdString()}));
    EXPECT_EQ(s->refusedTries(), OwnerApprovalSession::maxTries);
    s->approve(QString::fromStdString(kPassword));
    EXPECT_FALSE(s->checking());
}

TEST(OwnerApprovalSessionTest, EveryOtherEndSaysWhatHappened) {
    struct Case {
        const char* name;
        ApprovalText::Subject subject;
        bool cannotCheck;
        std::function<void(OwnerApprovalSession&)> act;
        ApprovalAnswer answer;
        int checks;
    };
    const std::vector<Case> cases = {
        {"cancel", ApprovalText::Subject::edit, false, [](OwnerApprovalSession& s) { s.cancel(); },
         ApprovalAnswer{
             ApprovalAnswer::Kind::cancelled, {}, "the approval was cancelled; nothing was written"},
         0},
        {"cancel of a file on disk", ApprovalText::Subject::onDisk, false,
         [](OwnerApprovalSession& s) { s.cancel(); },
         ApprovalAnswer{
             ApprovalAnswer::Kind::cancelled, {}, "the approval was cancelled; nothing was approved"},
         0},
        {"a check that cannot be made", ApprovalText::Subject::edit, true,
         [](OwnerApprovalSession& s) { s.approve(QStringLiteral("anything")); },
         ApprovalAnswer{ApprovalAnswer::Kind::refused,
                        {},
                        "the password of alice could not be checked (PAM service marnowctl); nothing was "
                        "written"},
         1},
        {"a session closed with the sheet", ApprovalText::Subject::edit, false, [](OwnerApprovalSession&) {},
         ApprovalAnswer{
             ApprovalAnswer::Kind::cancelled, {}, "the approval was cancelled; nothing was written"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInCheck check;
        check.cannotCheck = c.cannotCheck;
        auto s = sheet(check, c.subject);
        const QFuture<ApprovalAnswer> answer = s->answer();
        c.act(*s);
        if (!s->ended() && !s->checking()) {
            s.reset();
        }
        EXPECT_EQ(test::awaitFuture(answer), c.answer);
        EXPECT_EQ(*check.checks, c.checks);
    }
}

TEST(OwnerApprovalSessionTest, NothingIsCheckedThatCannotBeApproved) {
    const StandInCheck check;
    // No password typed: not checked, and no try is counted.
    auto s = sheet(check);
    s->approve(QString());
    EXPECT_EQ(s->message(), "type the password of alice first");
    EXPECT_FALSE(s->checking());
    EXPECT_EQ(s->refusedTries(), 0);

    // Bytes whose statement is refused leave only Cancel.
    auto dotted = sheet(check, ApprovalText::Subject::onDisk,
                        R"({"label":"a.b","argv":["/opt/x/../bin/y"],"triggers":{"manual":true}})");
    EXPECT_FALSE(dotted->canApprove());
    EXPECT_EQ(dotted->message(),
              "its program path has a '.' or '..' component, so it cannot be shown honestly in an approval "
              "prompt; nothing was approved");
    dotted->approve(QString::fromStdString(kPassword));
    EXPECT_FALSE(dotted->checking());
    dotted->cancel();
    EXPECT_EQ(answerOf(*dotted).kind, ApprovalAnswer::Kind::cancelled);
    EXPECT_EQ(*check.checks, 0);
}

TEST(OwnerApprovalSessionTest, TheHostShowsOneSheetAtATime) {
    const StandInCheck check;
    OwnerApprovals host(OwnerApprovals::Seams{check.check(), "alice", TaskRunner::pool()});
    QSignalSpy changed(&host, &OwnerApprovals::currentChanged);
    EXPECT_EQ(host.current(), nullptr);

    const QFuture<ApprovalAnswer> first =
        host.ask(ApprovalRequest{ApprovalText::Subject::edit, "a.b", kBytes});
    ASSERT_NE(host.current(), nullptr);
    EXPECT_EQ(host.current()->request().label, "a.b");
    const QFuture<ApprovalAnswer> second =
        host.ask(ApprovalRequest{ApprovalText::Subject::edit, "c.d", kBytes});
    ASSERT_TRUE(second.isFinished());
    EXPECT_EQ(second.result(),
              (ApprovalAnswer{
                  ApprovalAnswer::Kind::cancelled, {}, "another approval is open; nothing was written"}));
    EXPECT_EQ(host.asked(), 1);

    host.current()->approve(QString::fromStdString(kPassword));
    EXPECT_TRUE(test::awaitFuture(first).approved());
    EXPECT_EQ(host.current(), nullptr);
    EXPECT_EQ(changed.count(), 2);

    // A host that goes with a sheet open answers it.
    auto gone = std::make_unique<OwnerApprovals>(OwnerApprovals::Seams{check.check(), "alice", nullptr});
    const QFuture<ApprovalAnswer> open =
        gone->ask(ApprovalRequest{ApprovalText::Subject::onDisk, "a.b", kBytes});
    gone.reset();
    EXPECT_EQ(test::awaitFuture(open).kind, ApprovalAnswer::Kind::cancelled);
}

}  // namespace
}  // namespace marnow::ui
