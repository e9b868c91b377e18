#include "MarnowUI/sessions/RootHelperSession.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>

#include "MarnowUI/model/RootHelperTexts.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/RootHelperFakes.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

using test::ScriptedHelper;
using State = RootJobRow::State;

JSONValue parsed(std::string_view text) {
    return json::parse(text).value();
}

class RootHelperSessionTest : public ::testing::Test {
  protected:
    RootHelperSessionTest() { store.ensureJobsDir(); }

    std::unique_ptr<RootHelperSession> make(bool withProvisioner = false,
                                            std::shared_ptr<TaskRunner> tasks = nullptr) {
        RootHelperSessionDependencies deps{test::scriptedRegistration(registrar, opened),
                                           helper,
                                           store,
                                           authorization,
                                           withProvisioner ? provisioner : nullptr,
                                           [this] { return bundle; },
                                           [this] {
                                               ++prepChecks;
                                               return prepProblem;
                                           },
                                           "/run/test/helper.sock"};
        return std::make_unique<RootHelperSession>(std::move(deps),
                                                   RootHelperSessionSeams{tasks, nullptr, nullptr});
    }
    void writeJob(const std::string& label, const std::string& bytes) const {
        marnow::test::writeFile(store.path(label), bytes, 0600);
    }
    std::string hashOf(const std::string& label) const {
        return LedgerHash::sha256Hex(RootJobSpec::fromJob(store.read(label)).canonicalData());
    }
    static void refresh(RootHelperSession& session) { test::awaitFuture(session.refresh()); }

    marnow::test::TempDir dir{"ui-root-helper"};
    JobStore store = JobStore::configured(dir.file("support"));
    std::shared_ptr<test::ScriptedRegistrar> registrar = std::make_shared<test::ScriptedRegistrar>();
    std::shared_ptr<int> opened = std::make_shared<int>(0);
    std::shared_ptr<ScriptedHelper> helper = std::make_shared<ScriptedHelper>();
    std::shared_ptr<test::ScriptedAuthorization> authorization =
        std::make_shared<test::ScriptedAuthorization>();
    std::shared_ptr<test::ScriptedProvisioner> provisioner = std::make_shared<test::ScriptedProvisioner>();
    std::optional<std::string> bundle = "/Applications/Marnow.app";
    std::optional<std::string> prepProblem;
    int prepChecks = 0;
};

TEST_F(RootHelperSessionTest, MadeItReadsNothingAndAnUnreachableHelperLeavesTheFileRowsAlone) {
    writeJob("b.invalid",
             test::rootJobFile("b.invalid", "/usr/bin/true", R"(,"env":{"TOKEN":{"keychain":"acct"}})"));
    writeJob("a.valid", test::rootJobFile("a.valid"));
    writeJob("c.user", R"({"label":"c.user","argv":["/usr/bin/true"]})");
    registrar->setStatus(HelperStatus::enabled);
    const auto session = make();
    EXPECT_TRUE(helper->requests().empty());
    EXPECT_EQ(prepChecks, 0);
    EXPECT_EQ(session->statusValue(), HelperStatus::notRegistered);

    refresh(*session);
    EXPECT_FALSE(session->reachable());
    EXPECT_EQ(session->statusText().toStdString(),
              "Registered, but it does not answer: the helper does not answer at /run/test/helper.sock "
              "(Connection refused); its log says why (README: Root jobs)");
    EXPECT_FALSE(session->statusGood());
    EXPECT_EQ(session->registerTitle().toStdString(), "Registered");
    EXPECT_FALSE(session->canRegister());
    const auto& rows = session->rowValues();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].label, "a.valid");
    EXPECT_EQ(rows[0].state, State::notApproved);
    EXPECT_FALSE(rows[0].review.empty());
    EXPECT_EQ(rows[1].label, "b.invalid");
    EXPECT_EQ(rows[1].state, State::invalid);
    EXPECT_EQ(rows[1].problem, std::optional<std::string>(
                                   "environment TOKEN is a keychain reference; a root job takes literal "
                                   "values only"));
    EXPECT_TRUE(rows[1].review.empty());
    EXPECT_EQ(session->messageText(), std::nullopt);

    // The list request carries an app id with an upper-case UUID.
    const auto requests = helper->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].verb, HelperVerb::list);
    EXPECT_TRUE(std::regex_match(
        requests[0].id, std::regex("app-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << requests[0].id;
    EXPECT_NE(RootHelperSession::newRequestId(), RootHelperSession::newRequestId());

    // A refusing helper counts as unreachable as well.
    helper->answer(HelperVerb::list, ScriptedHelper::refusal("forbidden"));
    refresh(*session);
    EXPECT_FALSE(session->reachable());
    EXPECT_EQ(session->rowValues().size(), 2U);
}

TEST_F(RootHelperSessionTest, RowsFollowWhatTheHelperApprovedAndItsOddAnswersAreIgnored) {
    for (const char* label :
         {"a.same", "b.changed", "c.notflagged", "d.invalid", "e.invalidunflagged", "f.garbled"}) {
        writeJob(label, test::rootJobFile(label));
    }
    writeJob("d.invalid", test::rootJobFile("d.invalid", "relative/program"));
    writeJob("e.invalidunflagged", test::rootJobFile("e.invalidunflagged", "relative/program"));
    writeJob("u.user", R"({"label":"u.user","argv":["/usr/bin/true"]})");
    writeJob("x.unreadable", "{ not json");
    const std::string same = hashOf("a.same");
    helper->listJobs(parsed(R"([
        {"label":"z.gone","sha256":"00","approved":true},
        {"label":"a.same","sha256":")" +
                            same + R"(","approved":true,"running":4242},
        {"label":"b.changed","sha256":"ffff","approved":true,"running":"12"},
        {"label":"c.notflagged","sha256":")" +
                            hashOf("c.notflagged") + R"(","approved":"true"},
        {"label":"d.invalid","sha256":"00","approved":true},
        {"label":"e.invalidunflagged","sha256":"00","approved":false},
        {"label":"f.garbled","approved":true},
        {"label":7,"sha256":"00","approved":true},
        {},
        "text",
        {"label":"m.gone","sha256":"00"},
        {"label":"u.user","sha256":"00","approved":true},
        {"label":"x.unreadable","sha256":"00","approved":true},
        {"label":"a.gone","sha256":"00","approved":true}
    ])"));
    registrar->setStatus(HelperStatus::enabled);
    const auto session = make();
    refresh(*session);
    EXPECT_TRUE(session->reachable());
    EXPECT_TRUE(session->statusGood());
    EXPECT_EQ(session->statusText().toStdString(), "Registered and answering");

    struct Expected {
        const char* label;
        State state;
        std::optional<std::int64_t> pid;
        bool approve;
        bool revoke;
    };
    const std::vector<Expected> expected{
        {"a.same", State::approved, 4242, false, true},
        {"b.changed", State::changedSinceApproval, std::nullopt, true, true},
        {"c.notflagged", State::notApproved, std::nullopt, true, false},
        {"d.invalid", State::invalidWhileApproved, std::nullopt, false, true},
        {"e.invalidunflagged", State::invalidWhileApproved, std::nullopt, false, true},
        {"f.garbled", State::notApproved, std::nullopt, true, false},
        {"a.gone", State::noJobFile, std::nullopt, false, true},
        {"m.gone", State::noJobFile, std::nullopt, false, true},
        {"u.user", State::noJobFile, std::nullopt, false, true},
        {"x.unreadable", State::noJobFile, std::nullopt, false, true},
        {"z.gone", State::noJobFile, std::nullopt, false, true},
    };
    const auto& rows = session->rowValues();
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].label);
        EXPECT_EQ(rows[i].label, expected[i].label);
        EXPECT_EQ(word(rows[i].state), word(expected[i].state));
        EXPECT_EQ(rows[i].runningPid, expected[i].pid);
        EXPECT_EQ(rows[i].canApprove(), expected[i].approve);
        EXPECT_EQ(rows[i].canRevoke(), expected[i].revoke);
        EXPECT_EQ(rows[i].problem.has_value(), rows[i].state == State::invalidWhileApproved);
    }
    EXPECT_EQ(rows[0].stateText(), "Approved, running (pid 4242)");
    EXPECT_EQ(rows[1].stateText(), "Approved, but the job file changed since: the approved copy still runs");
    EXPECT_EQ(rows[6].stateText(),
              "Approved, but there is no job file for it any more: revoke it to remove the approval");

    // Without the pid the text is plain "Approved".
    helper->listJobs(parsed(R"([{"label":"a.same","sha256":")" + same + R"(","approved":true}])"));
    refresh(*session);
    EXPECT_EQ(session->rowValues()[0].stateText(), "Approved");
}

TEST_F(RootHelperSessionTest, ReviewLinesAreNeverCut) {
    const std::string longArgument(600, 'x');
    writeJob("a", test::rootJobFile("a", "/usr/bin/printf", ""));
    JobDefinition job = store.read("a");
    job.argv.push_back(longArgument);
    const RootJobRow row = RootJobRows::rowFor(RootJobFile{"a", job}, nullptr);
    ASSERT_FALSE(row.review.empty());
    bool sawLong = false;
    for (const auto& line : row.review) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        sawLong = sawLong || line.find(longArgument) != std::string::npos;
    }
    EXPECT_TRUE(sawLong);
}

TEST_F(RootHelperSessionTest, ApprovingSendsBeginAuthorizesApprovesRefreshesAndReleasesOnce) {
    writeJob("com.example.nightly", test::rootJobFile("com.example.nightly", "/usr/local/bin/backup"));
    registrar->setStatus(HelperStatus::enabled);
    helper->listJobs(parsed("[]"));
    const auto session = make();
    refresh(*session);
    QSignalSpy pendingSpy(session.get(), &RootHelperSession::pendingChanged);

    // Rows that do not allow approval, and unknown labels, open nothing.
    session->beginApproval(std::string("unknown"));
    EXPECT_FALSE(session->pending());
    session->beginApproval(QStringLiteral("com.example.nightly"));
    ASSERT_TRUE(session->pending());
    const std::string sha = hashOf("com.example.nightly");
    EXPECT_EQ(session->pending()->sha256, sha);
    EXPECT_EQ(session->pending()->row.state, State::notApproved);
    EXPECT_EQ(session->pending()->row.review, session->rowValues()[0].review);
    EXPECT_EQ(session->pendingLabel().toStdString(), "com.example.nightly");
    // Opening it again for the same job is no change.
    session->beginApproval(std::string("com.example.nightly"));
    EXPECT_EQ(pendingSpy.count(), 1);

    helper->listJobs(
        parsed(R"([{"label":"com.example.nightly","sha256":")" + sha + R"(","approved":true}])"));
    const QFuture<void> done = session->confirmApproval();
    EXPECT_FALSE(session->pending()) << "the sheet closes at once";
    // A second confirmation finds nothing and does nothing.
    test::awaitFuture(session->confirmApproval());
    test::awaitFuture(done);
    EXPECT_FALSE(session->busy());
    EXPECT_EQ(session->messageText(),
              std::optional<std::string>("Approved. The job now runs as root only as shown."));
    EXPECT_EQ(session->rowValues()[0].state, State::approved);

    const auto requests = helper->requests();
    ASSERT_EQ(helper->verbs(), (std::vector<HelperVerb>{HelperVerb::list, HelperVerb::begin,
                                                        HelperVerb::approve, HelperVerb::list}));
    const HelperRequest& begin = requests[1];
    ASSERT_TRUE(begin.spec);
    EXPECT_EQ(LedgerHash::sha256Hex(begin.spec->canonicalData()), sha);
    EXPECT_EQ(begin.label, std::nullopt);
    const HelperRequest& approve = requests[2];
    EXPECT_EQ(approve.authorization, std::optional<std::string>(std::string(32, 'F')));
    EXPECT_EQ(approve.specSha256, std::optional<std::string>(sha));
    EXPECT_EQ(approve.nonce, std::optional<std::string>("1a2b3c4d5e6f"));
    EXPECT_EQ(approve.label, std::nullopt);
    EXPECT_EQ(approve.spec, std::nullopt);
    EXPECT_NE(approve.id, begin.id);

    EXPECT_EQ(authorization->reasons(),
              std::vector<std::string>{"Marnow wants to allow com.example.nightly to run as root."});
    EXPECT_EQ(authorization->rights(), std::vector<std::string>{"com.tandry.quillon.approve-root-job"});
    EXPECT_EQ(authorization->released(), std::vector<std::string>{std::string(32, 'F')});

    // Approve is not offered for an approved row.
    session->beginApproval(std::string("com.example.nightly"));
    EXPECT_FALSE(session->pending());
}

TEST_F(RootHelperSessionTest, AJobFileEditedOrRemovedWhileTheSheetIsOpenIsNotApproved) {
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "removed" : "edited");
        writeJob("a", test::rootJobFile("a", "/usr/bin/true"));
        helper->listJobs(parsed("[]"));
        const auto session = make();
        refresh(*session);
        session->beginApproval(std::string("a"));
        ASSERT_TRUE(session->pending());
        if (remove) {
            ::unlink(store.path("a").c_str());
        } else {
            writeJob("a", test::rootJobFile("a", "/usr/bin/false"));
        }
        const std::size_t before = helper->requests().size();
        test::awaitFuture(session->confirmApproval());
        EXPECT_EQ(session->messageText(),
                  std::optional<std::string>(
                      "The job file changed while the sheet was open; nothing was approved. Open it again."));
        // Only the refresh's list went out.
        const auto verbs = helper->verbs();
        EXPECT_EQ(std::vector<HelperVerb>(verbs.begin() + static_cast<std::ptrdiff_t>(before), verbs.end()),
                  std::vector<HelperVerb>{HelperVerb::list});
        EXPECT_FALSE(session->busy());
        EXPECT_TRUE(authorization->reasons().empty());
    }
}

TEST_F(RootHelperSessionTest, EveryWayAnApprovalOrRevocationFailsHasItsMessage) {
    const std::string longError(400, 'e');
    struct Case {
        const char* name;
        HelperVerb failing;
        HelperExchangeResult answer;
        std::optional<std::string> form;
        std::string approvalMessage;
        std::string revocationMessage;
        bool refreshes;
        bool released;
        // Why the authorization gave no form (with `form` absent).
        AdminAuthorizationAnswer refusal =
            AdminAuthorizationAnswer::refused(AdminAuthorizationAnswer::Kind::cancelled);
    };
    const std::string cut = "Not approved: " + std::string(299 - 14, 'e') + "…";
    const std::string notAccepted =
        ": the helper does not accept this copy of Marnow; quit and start it again";
    const std::vector<Case> cases{
        {"begin unreachable", HelperVerb::begin, ScriptedHelper::unreachable(), "F",
         "The helper does not answer. Register it first, then try again.",
         "The helper does not answer. Register it first, then try again.", false, false},
        {"begin refused", HelperVerb::begin, ScriptedHelper::refusal("unknown nonce\nnext"), "F",
         "Not approved: unknown nonce\\nnext", "Not revoked: unknown nonce\\nnext", false, false},
        // A helper that does not accept this copy of the app (as after a
        // reinstall) refuses begin at its door, or as a program that may
        // not send it.
        {"begin turned away", HelperVerb::begin, ScriptedHelper::turnedAway(), "F",
         "Not approved" + notAccepted, "Not revoked" + notAccepted, false, false},
        {"begin forbidden", HelperVerb::begin,
         ScriptedHelper::refusal("the ctl may not send begin", HelperErrorCode::forbidden), "F",
         "Not approved" + notAccepted, "Not revoked" + notAccepted, false, false},
        {"begin long refusal", HelperVerb::begin, ScriptedHelper::refusal(longError), "F", cut,
         "Not revoked: " + std::string(299 - 13, 'e') + "…", false, false},
        {"begin without nonce", HelperVerb::begin, ScriptedHelper::success(parsed(R"({"nonce":5})")), "F",
         "Not approved: the helper did not answer with a nonce.",
         "Not revoked: the helper did not answer with a nonce.", false, false},
        {"cancelled dialog", HelperVerb::ping, ScriptedHelper::unreachable(), std::nullopt,
         "Not approved: the administrator authorization was cancelled.",
         "Not revoked: the administrator authorization was cancelled.", false, false},
        {"wrong password", HelperVerb::ping, ScriptedHelper::unreachable(), std::nullopt,
         "Not approved: the administrator name and password were not accepted.",
         "Not revoked: the administrator name and password were not accepted.", false, false,
         AdminAuthorizationAnswer::refused(AdminAuthorizationAnswer::Kind::denied)},
        {"authority silent", HelperVerb::ping, ScriptedHelper::unreachable(), std::nullopt,
         "Not approved: the administrator authorization could not be checked (the helper's authority did not "
         "answer).",
         "Not revoked: the administrator authorization could not be checked (the helper's authority did not "
         "answer).",
         false, false, AdminAuthorizationAnswer::refused(AdminAuthorizationAnswer::Kind::unavailable)},
        // It answered, but only that it was busy with this user's other
        // requests, until the time-out.
        {"authority busy", HelperVerb::ping, ScriptedHelper::unreachable(), std::nullopt,
         "Not approved: the helper's authority is busy with other requests of this user; try again.",
         "Not revoked: the helper's authority is busy with other requests of this user; try again.", false,
         false, AdminAuthorizationAnswer::busy()},
        {"decision unreachable", HelperVerb::approve, ScriptedHelper::unreachable(), "F",
         "The helper does not answer. Register it first, then approve.",
         "The helper does not answer; nothing was revoked.", true, true},
        {"decision refused", HelperVerb::approve, ScriptedHelper::refusal("the hash does not match"), "F",
         "Not approved: the hash does not match", "Not revoked: the hash does not match", true, true},
        // Reinstalled while the password dialog was open.
        {"decision turned away", HelperVerb::approve, ScriptedHelper::turnedAway(), "F",
         "Not approved" + notAccepted, "Not revoked" + notAccepted, true, true},
        // The decision's own checks are forbidden too, and say what failed.
        {"decision's check forbidden", HelperVerb::approve,
         ScriptedHelper::refusal("this approval's nonce expired; begin again", HelperErrorCode::forbidden),
         "F", "Not approved: this approval's nonce expired; begin again",
         "Not revoked: this approval's nonce expired; begin again", true, true},
        {"not launchable", HelperVerb::approve,
         ScriptedHelper::success(parsed(R"({"launchable":false,"launchProblem":"/usr/local/bin/backup"})")),
         "F",
         "Approved, but it cannot start yet: /usr/local/bin/backup must belong to root and not be writable "
         "by "
         "anyone else.",
         "Revoked: it will not run as root.", true, true},
    };
    for (const Case& c : cases) {
        for (const bool revoking : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (revoking ? " (revoke)" : " (approve)"));
            writeJob("a", test::rootJobFile("a"));
            helper = std::make_shared<ScriptedHelper>();
            authorization = std::make_shared<test::ScriptedAuthorization>();
            authorization->setForm(c.form);
            authorization->setRefusal(c.refusal);
            helper->listJobs(parsed(revoking ? R"([{"label":"a","sha256":"00","approved":true}])" : "[]"));
            HelperVerb failing = c.failing;
            if (revoking && failing == HelperVerb::approve) {
                failing = HelperVerb::revoke;
            }
            if (failing != HelperVerb::ping) {
                helper->answer(failing, c.answer);
            }
            const auto session = make();
            refresh(*session);
            QFuture<void> done;
            if (revoking) {
                done = session->revoke("a");
            } else {
                session->beginApproval(std::string("a"));
                done = session->confirmApproval();
            }
            test::awaitFuture(done);
            EXPECT_FALSE(session->busy());
            EXPECT_EQ(session->messageText(),
                      std::optional<std::string>(revoking ? c.revocationMessage : c.approvalMessage));
            const auto verbs = helper->verbs();
            EXPECT_EQ(verbs.back() == HelperVerb::list, c.refreshes);
            EXPECT_EQ(authorization->released().size(), c.released ? 1U : 0U);
            const bool sentDecision =
                std::find(verbs.begin(), verbs.end(), revoking ? HelperVerb::revoke : HelperVerb::approve) !=
                verbs.end();
            EXPECT_EQ(sentDecision, c.refreshes);
        }
    }
}

TEST_F(RootHelperSessionTest, RevokingAHelperOnlyLabelNamesItCutInTheReason) {
    const std::string label(250, 'l');
    helper->listJobs(parsed(R"([{"label":")" + label + R"(","sha256":"00","approved":true}])"));
    const auto session = make();
    refresh(*session);
    ASSERT_EQ(session->rowValues().size(), 1U);
    // The view shows the label cut at 200 characters, and the row's text.
    const QVariantMap shown = session->rowsModel()->get(0);
    EXPECT_EQ(shown.value("displayLabel").toString().toStdString(), std::string(199, 'l') + "…");
    EXPECT_EQ(shown.value("label").toString().toStdString(), label);
    EXPECT_EQ(shown.value("stateWord").toString().toStdString(), "noJobFile");
    EXPECT_TRUE(shown.value("canRevoke").toBool());
    EXPECT_FALSE(shown.value("canApprove").toBool());
    // Revoke is refused for rows that do not allow it.
    test::awaitFuture(session->revoke("unknown"));
    EXPECT_EQ(helper->requests().size(), 1U);

    helper->listJobs(parsed("[]"));
    test::awaitFuture(session->revoke(label));
    EXPECT_EQ(session->messageText(), std::optional<std::string>("Revoked: it will not run as root."));
    EXPECT_TRUE(session->rowValues().empty());
    const auto requests = helper->requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[1].label, std::optional<std::string>(label));
    EXPECT_EQ(requests[1].spec, std::nullopt);
    EXPECT_EQ(requests[2].verb, HelperVerb::revoke);
    EXPECT_EQ(requests[2].label, std::optional<std::string>(label));
    EXPECT_EQ(requests[2].nonce, std::optional<std::string>("1a2b3c4d5e6f"));
    EXPECT_EQ(requests[2].specSha256, std::nullopt);
    EXPECT_EQ(authorization->reasons(),
              std::vector<std::string>{"Marnow wants to stop allowing " + std::string(199, 'l') +
                                       "… to run as root."});
}

TEST_F(RootHelperSessionTest, RegisteringReportsItsOutcomeAndRefreshes) {
    const auto session = make();
    refresh(*session);
    EXPECT_EQ(session->registerTitle().toStdString(), "Register the helper");
    EXPECT_EQ(session->statusText().toStdString(), "Not registered: root jobs cannot run");

    registrar->setStatusAfterRegistering(HelperStatus::requiresApproval);
    QFuture<void> done = session->registerHelper();
    test::awaitFuture(done);
    EXPECT_FALSE(session->busy());
    EXPECT_EQ(*opened, 1);
    EXPECT_EQ(session->messageText(),
              std::optional<std::string>("The helper's background service is turned off; an administrator "
                                         "turns it on with: sudo systemctl enable --now "
                                         "com.tandry.quillon.helper.service"));
    EXPECT_EQ(session->statusValue(), HelperStatus::requiresApproval);
    EXPECT_EQ(session->statusText().toStdString(),
              "Turned off: an administrator disabled the helper's background service");
    EXPECT_EQ(session->registerTitle().toStdString(), "Show how to turn it on");
    EXPECT_TRUE(session->canRegister());

    // requiresApproval answers without registering again.
    test::awaitFuture(session->registerHelper());
    EXPECT_EQ(registrar->registrations(), 1);
    EXPECT_EQ(*opened, 2);

    registrar->setStatus(HelperStatus::notRegistered);
    registrar->setStatusAfterRegistering(HelperStatus::enabled);
    test::awaitFuture(session->registerHelper());
    EXPECT_EQ(session->messageText(), std::optional<std::string>("The helper is registered."));
    EXPECT_EQ(session->statusValue(), HelperStatus::enabled);

    // Enabled: nothing happens.
    const std::size_t requests = helper->requests().size();
    test::awaitFuture(session->registerHelper());
    EXPECT_EQ(registrar->registrations(), 2);
    EXPECT_EQ(helper->requests().size(), requests);

    // A service manager that does not end in enabled fails, escaped and cut.
    registrar->setStatus(HelperStatus::notRegistered);
    registrar->setStatusAfterRegistering(HelperStatus::notRegistered);
    refresh(*session);
    test::awaitFuture(session->registerHelper());
    ASSERT_TRUE(session->messageText());
    EXPECT_EQ(session->messageText()->rfind("Not registered: ", 0), 0U) << *session->messageText();
}

TEST_F(RootHelperSessionTest, EnablingRootJobsProvisionsTheBundleOnlyWhenItNeedsIt) {
    struct Case {
        const char* name;
        std::optional<std::string> problem;
        bool withProvisioner;
        std::optional<std::string> bundle;
        std::optional<RootProvisionError> failure;
        std::optional<std::string> message;
        std::size_t provisioned;
        int registrations;
    };
    const std::vector<Case> cases{
        {"fit bundle", std::nullopt, true, std::nullopt, std::nullopt, "The helper is registered.", 0, 1},
        {"no provisioner", "not root's", false, bundle, std::nullopt,
         "Root bundle provisioning is unavailable in this configuration.", 0, 0},
        {"no bundle", "not root's", true, std::nullopt, std::nullopt,
         "Move the application to /Applications before enabling root jobs.", 0, 0},
        {"cancelled", "not root's", true, bundle, RootProvisionError::cancelled(),
         "Administrator authorization was cancelled.", 1, 0},
        {"failed", "not root's", true, bundle, RootProvisionError::failed("chown: denied\nhere"),
         "chown: denied\\nhere", 1, 0},
        {"provisioned", "not root's", true, bundle, std::nullopt, "The helper is registered.", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registrar = std::make_shared<test::ScriptedRegistrar>();
        provisioner = std::make_shared<test::ScriptedProvisioner>();
        provisioner->setFailure(c.failure);
        prepProblem = c.problem;
        bundle = c.bundle;
        const auto session = make(c.withProvisioner);
        refresh(*session);
        EXPECT_EQ(session->needsPrivilegeUpgrade(), c.problem.has_value() && c.withProvisioner);
        test::awaitFuture(session->enableRootJobs());
        EXPECT_FALSE(session->busy());
        EXPECT_EQ(session->messageText(), c.message);
        EXPECT_EQ(provisioner->bundles().size(), c.provisioned);
        EXPECT_EQ(registrar->registrations(), c.registrations);
        bundle = "/Applications/Marnow.app";
    }
    // The upgrade is not offered once the helper is enabled.
    registrar->setStatus(HelperStatus::enabled);
    prepProblem = "not root's";
    const auto session = make(true);
    refresh(*session);
    EXPECT_FALSE(session->needsPrivilegeUpgrade());
}

TEST_F(RootHelperSessionTest, AnActionDoneBeforeItReturnsStillEndsAfterwards) {
    // The helper's answers, the provisioning and the authorization may all
    // be in before the action has attached what follows them.
    writeJob("a", test::rootJobFile("a"));
    writeJob("b", test::rootJobFile("b"));
    helper->listJobs(parsed(R"([{"label":"a","sha256":")" + hashOf("a") + R"(","approved":true}])"));
    prepProblem = "not root's";
    using Action = std::function<QFuture<void>(RootHelperSession&)>;
    const std::pair<const char*, Action> actions[] = {
        {"register", [](RootHelperSession& s) { return s.registerHelper(); }},
        {"enable root jobs", [](RootHelperSession& s) { return s.enableRootJobs(); }},
        {"revoke", [](RootHelperSession& s) { return s.revoke("a"); }},
        {"approve",
         [](RootHelperSession& s) {
             s.beginApproval(std::string("b"));
             return s.confirmApproval();
         }},
    };
    for (const auto& [name, action] : actions) {
        registrar = std::make_shared<test::ScriptedRegistrar>();
        const auto session = make(true, std::make_shared<test::AtOnceTasks>());
        refresh(*session);
        QFuture<void> done = action(*session);
        EXPECT_TRUE(session->busy()) << name;
        EXPECT_FALSE(done.isFinished()) << name;
        test::awaitFuture(done);
        EXPECT_FALSE(session->busy()) << name;
        EXPECT_TRUE(session->messageText().has_value()) << name;
    }
}

TEST_F(RootHelperSessionTest, ActionsStartedWhileBusyDoNothing) {
    writeJob("a", test::rootJobFile("a"));
    helper->listJobs(parsed(R"([{"label":"a","sha256":"00","approved":true}])"));
    auto held = std::make_shared<test::HeldTasks>();
    RootHelperSessionDependencies deps{test::scriptedRegistration(registrar, opened),
                                       helper,
                                       store,
                                       authorization,
                                       provisioner,
                                       [] { return std::optional<std::string>("/x.app"); },
                                       [] { return std::optional<std::string>("not root's"); }};
    RootHelperSession session(std::move(deps), RootHelperSessionSeams{held, nullptr, nullptr});
    QFuture<void> refreshing = session.refresh();
    held->runAll();
    test::awaitFuture(refreshing);

    QFuture<void> revoking = session.revoke("a");
    EXPECT_TRUE(session.busy());
    EXPECT_FALSE(session.canRegister());
    const std::size_t heldBefore = held->size();
    test::awaitFuture(session.enableRootJobs());
    test::awaitFuture(session.registerHelper());
    test::awaitFuture(session.revoke("a"));
    EXPECT_EQ(held->size(), heldBefore);
    EXPECT_TRUE(provisioner->bundles().empty());
    EXPECT_EQ(registrar->registrations(), 0);
    // The revocation still runs to its end.
    test::awaitCondition(
        [&] {
            held->runAll();
            return revoking.isFinished();
        },
        "the revocation");
    EXPECT_FALSE(session.busy());
}

TEST_F(RootHelperSessionTest, RowsAreKeyedByJobFileNotByTheLabelWrittenInside) {
    // a.json and b.json both say "b"; c.json says "d" and only the helper
    // knows "c"; x.json says "y", a label with no file of its own.
    writeJob("a", test::rootJobFile("b", "/usr/bin/false"));
    writeJob("b", test::rootJobFile("b"));
    writeJob("c", test::rootJobFile("d"));
    writeJob("x", test::rootJobFile("y"));
    helper->listJobs(parsed(R"([{"label":"b","sha256":")" + hashOf("b") + R"(","approved":true},
                                {"label":"c","sha256":"00","approved":true}])"));
    registrar->setStatus(HelperStatus::enabled);
    const auto session = make();
    refresh(*session);

    struct Expected {
        const char* label;
        State state;
        std::optional<std::string> problem;
    };
    const std::vector<Expected> expected{
        {"a", State::invalid, "label 'b' does not match the file name"},
        {"b", State::approved, std::nullopt},
        {"c", State::invalidWhileApproved, "label 'd' does not match the file name"},
        {"x", State::invalid, "label 'y' does not match the file name"},
    };
    const auto& rows = session->rowValues();
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].label);
        EXPECT_EQ(rows[i].label, expected[i].label);
        EXPECT_EQ(word(rows[i].state), word(expected[i].state));
        EXPECT_EQ(rows[i].problem, expected[i].problem);
    }
    // None of the mislabelled files can be put up for approval, by either label.
    for (const char* label : {"a", "x", "y", "d"}) {
        session->beginApproval(std::string(label));
        EXPECT_FALSE(session->pending()) << label;
    }

    // A file renamed under an open sheet is the re-check's failure.
    writeJob("e", test::rootJobFile("e"));
    refresh(*session);
    session->beginApproval(std::string("e"));
    ASSERT_TRUE(session->pending());
    writeJob("e", test::rootJobFile("f"));
    test::awaitFuture(session->confirmApproval());
    EXPECT_EQ(session->messageText(),
              std::optional<std::string>(
                  "The job file changed while the sheet was open; nothing was approved. Open it again."));
    const std::vector<HelperVerb> verbs = helper->verbs();
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), HelperVerb::begin), 0);
}

TEST_F(RootHelperSessionTest, AHelperThatRefusesThisCopyOfTheAppSaysSo) {
    writeJob("a", test::rootJobFile("a"));
    registrar->setStatus(HelperStatus::enabled);
    const auto forbidden = [](std::string message) {
        return HelperExchangeResult{
            HelperResponse::failure("app-x", HelperError(HelperErrorCode::forbidden, std::move(message)))};
    };
    struct Case {
        const char* name;
        HelperStatus status;
        HelperExchangeResult list;
        std::string text;
    };
    const std::vector<Case> cases{
        {"refused after a reinstall", HelperStatus::enabled, forbidden("this process may not use the helper"),
         "Registered, but the helper does not accept this copy of Marnow; quit and start it again"},
        {"refused while the status is unknown", HelperStatus::unknown, forbidden("the app may not send list"),
         "The helper does not accept this copy of Marnow; quit and start it again"},
        // The command line's words, with its remedy.
        {"not answering", HelperStatus::enabled, ScriptedHelper::unreachable(),
         "Registered, but it does not answer: the helper does not answer at /run/test/helper.sock "
         "(Connection refused); its log says why (README: Root jobs)"},
        {"not running", HelperStatus::enabled,
         HelperExchangeResult{HelperTransportError::unreachable(
             "Connection refused", HelperTransportError::Listener::notListening)},
         "Registered, but it does not answer: the helper does not answer at /run/test/helper.sock "
         "(Connection refused); start it (README: Root jobs)"},
        {"busy", HelperStatus::enabled,
         HelperExchangeResult{HelperTransportError::timedOut("no answer within 5 s")},
         "Registered, but it does not answer: the privileged helper did not answer in time (no answer within "
         "5 s)"},
        {"another refusal", HelperStatus::enabled, ScriptedHelper::refusal("busy"),
         "Registered, but it does not answer yet"},
        {"answering", HelperStatus::enabled, ScriptedHelper::success(parsed(R"({"jobs":[]})")),
         "Registered and answering"},
    };
    const auto session = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registrar->setStatus(c.status);
        helper->answer(HelperVerb::list, c.list);
        refresh(*session);
        EXPECT_EQ(session->statusText().toStdString(), c.text);
        EXPECT_EQ(session->rowValues().size(), 1U) << "the file rows stay";
    }
}

// After a reinstall the helper turns this copy away: what it approved is
// not known, so no row says "Not approved" (or "Approved"), and a message
// from before that said "Approved" goes; a job that cannot run as root
// still says so.
TEST_F(RootHelperSessionTest, RowsOfAHelperThatRefusesThisCopyAreUnknownUntilARestart) {
    writeJob("a", test::rootJobFile("a"));
    writeJob("b.invalid",
             test::rootJobFile("b.invalid", "/usr/bin/true", R"(,"env":{"T":{"keychain":"x"}})"));
    registrar->setStatus(HelperStatus::enabled);
    helper->listJobs(parsed("[]"));
    const auto session = make();
    refresh(*session);
    session->beginApproval(std::string("a"));
    ASSERT_TRUE(session->pending());
    test::awaitFuture(session->confirmApproval());
    ASSERT_EQ(session->messageText(),
              std::optional<std::string>("Approved. The job now runs as root only as shown."));

    // Reinstalled: the helper no longer accepts this process.
    helper->answer(HelperVerb::list, ScriptedHelper::turnedAway());
    refresh(*session);
    const auto& rows = session->rowValues();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].state, State::unknownUntilRestart);
    EXPECT_EQ(rows[0].stateText(),
              "Approval unknown: the helper does not accept this copy of Marnow; quit and start it again to "
              "see it");
    EXPECT_FALSE(rows[0].canApprove());
    EXPECT_FALSE(rows[0].canRevoke());
    EXPECT_FALSE(rows[0].review.empty());
    EXPECT_EQ(rows[1].state, State::invalid);
    EXPECT_EQ(session->messageText(), std::nullopt) << "nothing that says Approved above them";
    for (const RootJobRow& row : rows) {
        EXPECT_EQ(row.stateText().find("Not approved"), std::string::npos);
        EXPECT_NE(row.stateText().rfind("Approved", 0), 0U);
    }
}

// The service manager is asked on the task runner: while it does not
// answer the window's events go on, and refreshes asked meanwhile make one
// more read, not one each.
TEST_F(RootHelperSessionTest, TheServiceManagerIsAskedOffTheGuiThreadOneReadAtATime) {
    writeJob("a", test::rootJobFile("a"));
    auto gate = std::make_shared<test::Gate>();
    registrar->setStatus(HelperStatus::enabled);
    registrar->holdStatusReads(gate);
    const auto session = make();
    QFuture<void> first = session->refresh();
    test::awaitCondition([&] { return gate->arrivals() == 1; }, "the status read");
    std::vector<QFuture<void>> later;
    for (int i = 0; i < 10; ++i) {
        later.push_back(session->refresh());
    }
    EXPECT_TRUE(test::postedEventRuns()) << "the GUI thread does not wait for systemctl";
    EXPECT_EQ(gate->arrivals(), 1);
    EXPECT_FALSE(first.isFinished());
    EXPECT_EQ(session->statusValue(), HelperStatus::notRegistered) << "nothing read yet";
    gate->open();
    test::awaitFuture(first);
    for (const QFuture<void>& refreshed : later) {
        test::awaitFuture(refreshed);
    }
    EXPECT_EQ(gate->arrivals(), 2) << "one more read for the refreshes asked meanwhile";
    EXPECT_EQ(session->statusValue(), HelperStatus::enabled);
    EXPECT_EQ(helper->verbs(), (std::vector<HelperVerb>{HelperVerb::list, HelperVerb::list}));
}

TEST_F(RootHelperSessionTest, ALogPathTheHelperWouldRefuseEndsTheApprovalBeforeAnyPassword) {
    writeJob("a", test::rootJobFile("a", "/usr/bin/true", R"(,"stdout":"/srv/shared/a.log")"));
    helper->listJobs(parsed("[]"));
    RootHelperSessionDependencies deps{test::scriptedRegistration(registrar, opened),
                                       helper,
                                       store,
                                       authorization,
                                       nullptr,
                                       [] { return std::optional<std::string>(); },
                                       [] { return std::optional<std::string>(); }};
    std::vector<std::string> checked;
    RootHelperSessionSeams seams;
    seams.logPathProblem = [&checked](const RootJobSpec& spec) -> std::optional<std::string> {
        checked.push_back(spec.stdoutPath);
        return "/srv/shared is group- or other-writable (mode 0777)";
    };
    RootHelperSession session(std::move(deps), std::move(seams));
    refresh(session);
    session.beginApproval(std::string("a"));
    ASSERT_TRUE(session.pending());
    test::awaitFuture(session.confirmApproval());
    EXPECT_EQ(checked, std::vector<std::string>{"/srv/shared/a.log"});
    EXPECT_EQ(session.messageText(),
              std::optional<std::string>(
                  "Not approved: log path refused: /srv/shared is group- or other-writable (mode 0777)"));
    EXPECT_FALSE(session.busy());
    EXPECT_TRUE(authorization->reasons().empty()) << "no password asked";
    EXPECT_EQ(helper->verbs(), std::vector<HelperVerb>{HelperVerb::list}) << "nothing begun";
}

TEST(RootHelperLogCheck, TheHelpersWalkRunsHereWhereThisUserCanSeeTheWay) {
    marnow::test::TempDir dir("ui-root-log");
    struct Case {
        std::string path;
        bool refused;
    };
    ::chmod(dir.path().c_str(), 0777);
    const std::vector<Case> cases{
        {"/dev/null", false},
        {"relative.log", true},
        {"/nonexistent-folder-of-marnow/a.log", true},
        // Below a folder anyone may write to: another user could turn the
        // log into a link to a file of root's.
        {dir.path() + "/a.log", true},
        {"/a-log-in-the-root-folder.log", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RootHelperSession::logProblem(c.path).has_value(), c.refused) << c.path;
    }
}

}  // namespace
}  // namespace marnow::ui

namespace marnow::ui {
namespace {

// The app's session outside an app bundle: the service manager does not
// know the helper, and the bundle cannot be prepared. The app's own
// session, over the test's own places: a helper socket, systemd folders
// and an /Applications of the sandbox. A helper of the machine (the
// README's root-job steps, another user's) is never asked. Opening it looks
// for the running bundle only off the GUI thread (the bundle may sit on a
// mount that does not answer).
TEST(RootHelperSessionOpen, OutsideAnAppBundleItOffersNothingItCannotDo) {
    marnow::test::TempDir dir("ui-root-open");
    const std::string root = dir.file("helper");
    ::mkdir(root.c_str(), 0700);
    RootHelperPlaces places;
    auto lookedOnGuiThread = std::make_shared<std::atomic<int>>(0);
    places.bundle = [lookedOnGuiThread] {
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            ++*lookedOnGuiThread;
        }
        return std::optional<std::string>();
    };
    places.helper = RootHelperPaths{root + "/data", root + "/helper.sock"};
    places.registrar = [root](std::optional<std::string> bundle) {
        HelperRegistrarSettings settings;
        settings.bundle = std::move(bundle);
        settings.systemctlPath = root + "/no-systemctl";
        settings.unitDirectory = root + "/units";
        settings.registryDirectory = root + "/registry";
        settings.systemdRuntimeDirectory = root + "/no-systemd";
        return settings;
    };
    places.applications = AdminParentDirectory(root + "/Applications", ::getgid());
    places.provisioner.rootPrefix = root + "/root";
    EXPECT_NE(places.helper.socketPath, RootHelperPaths::production().socketPath);
    const auto session = RootHelperSession::open(
        dir.file("support"), [](const std::string&) { return std::nullopt; }, [] {}, places);
    EXPECT_EQ(lookedOnGuiThread->load(), 0) << "opened without looking for the bundle";
    test::awaitFuture(session->refresh(), std::chrono::seconds(15));
    EXPECT_EQ(session->statusValue(), HelperStatus::notFound);
    EXPECT_EQ(session->statusText().toStdString(),
              "The helper of this build cannot be set up as a background service");
    ASSERT_TRUE(session->privilegePrepProblemText());
    EXPECT_TRUE(session->needsPrivilegeUpgrade());
    EXPECT_TRUE(session->rowValues().empty());
    test::awaitFuture(session->enableRootJobs());
    EXPECT_EQ(session->messageText(),
              std::optional<std::string>("Move the application to /Applications before enabling root jobs."));
    EXPECT_EQ(lookedOnGuiThread->load(), 0) << "the bundle is looked for off the GUI thread";
}

}  // namespace
}  // namespace marnow::ui
