#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/helper/RootHelperRegistration.hpp"
#include "cli/CtlExit.hpp"
#include "cli/CtlMain.hpp"
#include "core/helper/HelperMessages.hpp"
#include "core/json/JSON.hpp"
#include "tests/cli/CtlTestSupport.hpp"

namespace marnow {
namespace {

using S = HelperStatus;

struct ScriptedRegistrar final : HelperRegistrar {
    std::vector<HelperStatus> statuses;  // answered in order; the last one repeats
    std::optional<HelperRegistrarError> error;
    mutable std::size_t reads = 0;
    int registrations = 0;

    std::optional<std::string> startCommand;  // set: a registrar that starts nothing

    HelperStatus status() const override { return statuses[std::min(reads++, statuses.size() - 1)]; }
    void registerService() override {
        ++registrations;
        if (error) {
            throw *error;
        }
    }
    std::optional<std::string> manualStartCommand() const override { return startCommand; }
};

HelperExchangeResult answer(JSONValue result) {
    return {HelperResponse::success("x", std::move(result))};
}
HelperExchangeResult refusal(HelperErrorCode code, std::string message) {
    return {HelperResponse::failure(std::string("x"), HelperError(code, std::move(message)))};
}
// As the transport reports a socket path with nothing at it.
HelperExchangeResult unreachable(std::string text) {
    return {HelperTransportError::unreachable(std::move(text), HelperTransportError::Listener::noSocket)};
}

class CtlHelperTest : public ::testing::Test {
  protected:
    using Args = std::vector<std::string>;

    std::int32_t run(Args args, bool json = false) {
        *captured_ = test::Captured{};
        CtlEnvironment env = test::capturedEnvironment(captured_, dir_.path());
        env.helperSocketPath = "/run/test-helper.sock";
        env.helperRegistration = [this] {
            return std::make_shared<RootHelperRegistration>(
                registrar_, [this] { return bundleProblem_; }, [this] { ++opened_; },
                [this] { return trustProblem_; });
        };
        if (helperTransportMissing_) {
            if (json) {
                args.push_back("--json");
            }
            return ctlMain(args, env);
        }
        env.helperTransport = [this](const HelperRequest& request, const std::string& path) {
            requests_.push_back(request);
            paths_.push_back(path);
            if (answers_.empty()) {
                return unreachable("no answer within 5 s");
            }
            HelperExchangeResult next = answers_.front();
            answers_.erase(answers_.begin());
            return next;
        };
        if (json) {
            args.push_back("--json");
        }
        return ctlMain(args, env);
    }

    JSONValue outJSON() const {
        auto parsed = json::parse(captured_->out);
        EXPECT_TRUE(parsed.ok()) << captured_->out;
        return parsed.ok() ? std::move(parsed).value() : JSONValue();
    }

    std::vector<HelperVerb> verbs() const {
        std::vector<HelperVerb> out;
        for (const auto& request : requests_) {
            out.push_back(request.verb);
        }
        return out;
    }

    test::TempDir dir_{"ctl-helper"};
    std::shared_ptr<test::Captured> captured_ = std::make_shared<test::Captured>();
    std::shared_ptr<ScriptedRegistrar> registrar_ = std::make_shared<ScriptedRegistrar>();
    std::optional<std::string> bundleProblem_;
    std::optional<std::string> trustProblem_;
    int opened_ = 0;
    bool helperTransportMissing_ = false;
    std::vector<HelperExchangeResult> answers_;
    std::vector<HelperRequest> requests_;
    std::vector<std::string> paths_;
};

TEST_F(CtlHelperTest, AHelperThatDoesNotAnswerIsReportedAndExits69) {
    // The whole report is printed, and a script tells by the status.
    registrar_->statuses = {S::notRegistered};
    answers_ = {unreachable("No such file or directory")};
    EXPECT_EQ(run({"helper", "status"}), CtlExit::unreachable);
    EXPECT_EQ(captured_->err, "");
    EXPECT_EQ(
        captured_->out,
        "privileged helper\n"
        "  registration  notRegistered (register it as root: 'sudo marnowctl helper register')\n"
        "  answers       no\n"
        "  problem       the helper does not answer at /run/test-helper.sock (No such file or directory); "
        "start it (README: Root jobs)\n");
    EXPECT_EQ(verbs(), std::vector<HelperVerb>{HelperVerb::ping});
    EXPECT_EQ(requests_[0].id, "ctl-helper-" + std::to_string(::getpid()));
    EXPECT_EQ(paths_, std::vector<std::string>{"/run/test-helper.sock"});

    answers_ = {unreachable("No such file or directory")};
    EXPECT_EQ(run({"helper", "status"}, true), CtlExit::unreachable);
    const std::string problem =
        "the helper does not answer at /run/test-helper.sock (No such file or directory); start it (README: "
        "Root jobs)";
    EXPECT_EQ(outJSON(),
              JSONValue::object(
                  {{"ok", false},
                   {"action", "helperStatus"},
                   {"registration", "notRegistered"},
                   {"reachable", false},
                   {"jobs", JSONValue::array()},
                   {"problem", problem},
                   {"exitCode", 69},
                   {"error", JSONValue::object({{"code", "helperUnreachable"}, {"message", problem}})}}));
    EXPECT_EQ(captured_->out.find('\n'), captured_->out.size() - 1) << "one JSON line";

    // No transport at all is no answer either.
    helperTransportMissing_ = true;
    EXPECT_EQ(run({"helper", "status"}), CtlExit::unreachable);
}

TEST_F(CtlHelperTest, ARefusedPingIsShownAsARefusalAndNothingIsListed) {
    // The helper runs and answered: "no" would send the owner to start it.
    registrar_->statuses = {S::enabled};
    answers_ = {refusal(HelperErrorCode::forbidden, "uid 501 is not the console user")};
    EXPECT_EQ(run({"helper", "status"}), CtlExit::code(IPCErrorCode::forbidden));
    EXPECT_EQ(captured_->out,
              "privileged helper\n"
              "  registration  enabled\n"
              "  answers       refused (forbidden: uid 501 is not the console user)\n");
    EXPECT_EQ(verbs(), std::vector<HelperVerb>{HelperVerb::ping});

    // The peer refusal names this marnowctl and who the helper serves.
    answers_ = {refusal(HelperErrorCode::forbidden, "this process may not use the helper")};
    EXPECT_EQ(run({"helper", "status"}), 12);
    EXPECT_EQ(captured_->out,
              "privileged helper\n"
              "  registration  enabled\n"
              "  answers       refused (forbidden: this process may not use the helper): it serves only the "
              "installed marnowctl of the user at the console\n");

    answers_ = {refusal(HelperErrorCode::forbidden, "this process may not use the helper")};
    EXPECT_EQ(run({"helper", "status"}, true), 12);
    const std::string problem = "forbidden: this process may not use the helper";
    EXPECT_EQ(outJSON(), JSONValue::object(
                             {{"ok", false},
                              {"action", "helperStatus"},
                              {"registration", "enabled"},
                              {"reachable", false},
                              {"jobs", JSONValue::array()},
                              {"problem", problem},
                              {"exitCode", 12},
                              {"error", JSONValue::object({{"code", "forbidden"}, {"message", problem}})}}));
}

TEST_F(CtlHelperTest, ListedJobsAreShownByShape) {
    registrar_->statuses = {S::enabled};
    const auto jobs = json::parse(R"([{"label":"a","approved":true,"running":42},
                                      {"label":"b"},
                                      {"label":"c","approved":"yes","running":4.5},
                                      {"approved":true},
                                      "d"])")
                          .value();
    answers_ = {answer(JSONValue::object({{"pong", true}})),
                answer(JSONValue::object({{"jobs", jobs}, {"problem", "the allowlist is unreadable"}}))};
    // It answers, but cannot serve as it should: 17.
    EXPECT_EQ(run({"helper", "status"}), CtlExit::code(IPCErrorCode::invalidState));
    EXPECT_EQ(captured_->out,
              "privileged helper\n"
              "  registration  enabled\n"
              "  answers       yes\n"
              "  problem       the allowlist is unreadable\n"
              "  root job      a: approved, running (pid 42)\n"
              "  root job      b: listed, NOT approved by the ledger\n"
              "  root job      c: listed, NOT approved by the ledger\n");
    EXPECT_EQ(verbs(), (std::vector<HelperVerb>{HelperVerb::ping, HelperVerb::list}));
    EXPECT_EQ(requests_[1].id, "ctl-helper-list-" + std::to_string(::getpid()));

    answers_ = {answer(JSONValue::object({{"pong", true}})), answer(JSONValue::object({{"jobs", jobs}}))};
    EXPECT_EQ(run({"helper", "status"}, true), 0);
    EXPECT_EQ(outJSON(), JSONValue::object({{"ok", true},
                                            {"action", "helperStatus"},
                                            {"registration", "enabled"},
                                            {"reachable", true},
                                            {"jobs", jobs}}));
}

TEST_F(CtlHelperTest, AFailedListIsSilentAndShowsNoJobs) {
    registrar_->statuses = {S::requiresApproval};
    for (const auto& list : {unreachable("no answer within 5 s"), refusal(HelperErrorCode::internal, "x"),
                             answer(JSONValue::array()), answer(JSONValue::object({{"jobs", "none"}}))}) {
        answers_ = {answer(JSONValue::object({{"pong", true}})), list};
        EXPECT_EQ(run({"helper", "status"}), 0);
        EXPECT_EQ(captured_->out,
                  "privileged helper\n"
                  "  registration  requiresApproval (an administrator disabled its unit: 'sudo systemctl "
                  "enable --now com.tandry.quillon.helper.service')\n"
                  "  answers       yes\n"
                  "  root jobs     none approved yet (approve them in the app)\n");
    }
    registrar_->statuses = {S::notFound};
    answers_ = {};
    EXPECT_EQ(run({"helper", "status"}), CtlExit::unreachable);
    EXPECT_NE(
        captured_->out.find("notFound (this marnowctl is not the installed one in the app bundle, or the "
                            "bundle has no helper property list: run the installed marnowctl)"),
        std::string::npos);
}

TEST_F(CtlHelperTest, RegisterReportsTheOutcome) {
    registrar_->statuses = {S::notRegistered, S::enabled};
    EXPECT_EQ(run({"helper", "register"}), 0);
    EXPECT_EQ(captured_->out,
              "privileged helper\n"
              "  outcome       registered\n"
              "  registration  enabled\n");
    EXPECT_EQ(registrar_->registrations, 1);

    EXPECT_EQ(run({"helper", "register"}, true), 0);
    EXPECT_EQ(outJSON(), JSONValue::object({{"ok", true},
                                            {"action", "helperRegister"},
                                            {"outcome", "alreadyEnabled"},
                                            {"registration", "enabled"}}));
    EXPECT_EQ(registrar_->registrations, 1);
    EXPECT_EQ(opened_, 0) << "the enable command is not printed for an enabled helper";

    registrar_->statuses = {S::requiresApproval};
    EXPECT_EQ(run({"helper", "register"}), 0);
    EXPECT_EQ(
        captured_->out,
        "privileged helper\n"
        "  outcome       requiresApproval\n"
        "  registration  requiresApproval\n"
        "  next          an administrator disabled the helper's unit: enable it with 'sudo systemctl enable "
        "--now com.tandry.quillon.helper.service', then run 'marnowctl helper status'\n");
    EXPECT_EQ(opened_, 1);
    EXPECT_EQ(run({"helper", "register"}, true), 0);
    EXPECT_EQ(opened_, 2) << "opened in both output modes";
}

// Without systemd a registration starts nothing: the answer says so and
// how to start the helper.
TEST_F(CtlHelperTest, ARegistrationThatStartsNothingSaysHowToStartTheHelper) {
    registrar_->startCommand = "sudo sh -c 'nohup /A/marnow-helper >>/var/log/marnow-helper.log 2>&1 &'";
    const std::string started =
        "  started       no: without systemd the helper is only registered, not started; start it yourself, "
        "and "
        "again after each restart of the machine: sudo sh -c 'nohup /A/marnow-helper "
        ">>/var/log/marnow-helper.log "
        "2>&1 &'\n";
    registrar_->statuses = {S::notRegistered, S::enabled};
    EXPECT_EQ(run({"helper", "register"}), 0);
    EXPECT_EQ(captured_->out,
              "privileged helper\n"
              "  outcome       registered\n"
              "  registration  enabled\n" +
                  started);
    EXPECT_EQ(run({"helper", "register"}), 0);
    EXPECT_EQ(captured_->out,
              "privileged helper\n"
              "  outcome       alreadyEnabled\n"
              "  registration  enabled\n" +
                  started);
    // The JSON answer keeps its fields.
    EXPECT_EQ(run({"helper", "register"}, true), 0);
    EXPECT_EQ(outJSON(), JSONValue::object({{"ok", true},
                                            {"action", "helperRegister"},
                                            {"outcome", "alreadyEnabled"},
                                            {"registration", "enabled"}}));
}

TEST_F(CtlHelperTest, AFailedRegistrationExitsOneWithTheReasonAndTheAdvice) {
    registrar_->statuses = {S::notRegistered};
    trustProblem_ = "the helper's bundle executable's path is not safe: /x/Marnow.app is owned by uid 65534";
    const std::string message =
        "refusing to register the root helper: the helper's bundle executable's path is not safe: "
        "/x/Marnow.app is owned by uid 65534. Install the app root-owned first: install-local.sh "
        "--root-owned";
    const std::string advice =
        ::geteuid() == 0 ? "The helper is registered by the installed marnowctl (in "
                           "/Applications/Marnow.app/Contents/MacOS, linked into /usr/local/bin) after 'bash "
                           "scripts/install-local.sh --root-owned'; see the README, Root jobs."
                         : "Registering the helper needs root: run 'sudo marnowctl helper register'.";
    EXPECT_EQ(run({"helper", "register"}), 1);
    EXPECT_EQ(captured_->out, "");
    EXPECT_EQ(captured_->err, "marnowctl: " + message + "\n  " + advice + "\n");
    EXPECT_EQ(registrar_->registrations, 0);

    EXPECT_EQ(run({"helper", "register"}, true), 1);
    EXPECT_EQ(outJSON(),
              JSONValue::object({{"ok", false},
                                 {"exitCode", 1},
                                 {"error", JSONValue::object({{"code", "helperRegisterFailed"},
                                                              {"message", message + "\n  " + advice}})}}));
}

TEST_F(CtlHelperTest, RegisteringWithoutRootSaysToRunItAsRoot) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "dropping to another account needs root";
    }
    // What the live registrars answer any account but root.
    registrar_->statuses = {S::notRegistered};
    registrar_->error = HelperRegistrarError::posix(EACCES);
    const std::string expected =
        "marnowctl: " + errnoText(EACCES) +
        " [posix 13]\n"
        "  Registering the helper needs root: run 'sudo marnowctl helper register'.\n";
    const int status = test::runAsUnprivileged([&] {
        const int exit = run({"helper", "register"});
        if (exit != 1 || captured_->err != expected || !captured_->out.empty()) {
            std::fprintf(stderr, "exit %d, err %s", exit, captured_->err.c_str());
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace marnow
