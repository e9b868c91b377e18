// marnowctl helper status | register: the privileged helper's registration
// and whether it answers, side by side; and its registration.
#include <unistd.h>

#include "MarnowPlatform/helper/HelperRegistrars.hpp"
#include "MarnowPlatform/helper/RootHelperRegistration.hpp"
#include "cli/CtlRunner.hpp"
#include "core/Product.hpp"
#include "core/helper/HelperAnswerText.hpp"
#include "core/helper/HelperMessages.hpp"

namespace marnow {
namespace {

constexpr std::string_view kTitle = "privileged helper";

// The command that enables a unit an administrator disabled.
std::string enableCommand() {
    return "'sudo " + SMAppServiceHelper::enableCommand() + "'";
}

std::string registrationHint(HelperStatus status) {
    switch (status) {
        case HelperStatus::notRegistered:
            return " (register it as root: 'sudo marnowctl helper register')";
        case HelperStatus::requiresApproval:
            return " (an administrator disabled its unit: " + enableCommand() + ")";
        case HelperStatus::notFound:
            return " (this marnowctl is not the installed one in the app bundle, or the bundle has no helper "
                   "property list: run the installed marnowctl)";
        case HelperStatus::enabled:
        case HelperStatus::unknown:
            break;
    }
    return "";
}

// "a: approved, running (pid 42)" for a listed job object; nothing for any
// other shape.
std::optional<std::string> jobRow(const JSONValue& job) {
    const auto* object = job.ifObject();
    if (object == nullptr) {
        return std::nullopt;
    }
    const auto label = object->find("label");
    if (label == object->end() || !label->second.ifString()) {
        return std::nullopt;
    }
    const auto approved = object->find("approved");
    const bool isApproved =
        approved != object->end() && approved->second.ifBool() != nullptr && *approved->second.ifBool();
    std::string row =
        *label->second.ifString() + ": " + (isApproved ? "approved" : "listed, NOT approved by the ledger");
    const auto running = object->find("running");
    if (running != object->end() && running->second.ifInt()) {
        row += ", running (pid " + std::to_string(*running->second.ifInt()) + ")";
    }
    return row;
}

}  // namespace

void CtlRunner::helperStatus(const RootHelperRegistration& registration) const {
    const HelperStatus status = registration.status();
    const std::string pid = std::to_string(::getpid());
    const auto exchangeWithHelper = [this](HelperRequest request) -> std::optional<HelperExchangeResult> {
        if (!env.helperTransport) {
            return std::nullopt;
        }
        return env.helperTransport(request, env.helperSocketPath);
    };

    bool answers = false;
    std::optional<std::string> problem;
    // The helper answered the ping with a refusal: it runs, but not for us.
    bool refused = false;
    JSONValue::Array jobs;
    const auto ping = exchangeWithHelper(HelperRequest("ctl-helper-" + pid, HelperVerb::ping));
    if (!ping) {
        problem = "the helper does not answer: this environment has no helper transport";
    } else if (ping->transportError() != nullptr) {
        problem = HelperAnswerText::problem(
            *ping, HelperAnswerFacts{env.helperSocketPath, std::nullopt, std::nullopt});
    } else if (const auto& error = ping->response()->error) {
        problem = std::string(rawValue(error->code)) + ": " + error->message;
        refused = true;
    } else {
        answers = true;
    }
    if (answers) {
        const auto list = exchangeWithHelper(HelperRequest("ctl-helper-list-" + pid, HelperVerb::list));
        const HelperResponse* response = list ? list->response() : nullptr;
        if (response != nullptr && response->result) {
            if (const auto* object = response->result->ifObject()) {
                const auto listed = object->find("jobs");
                if (listed != object->end() && listed->second.ifArray()) {
                    jobs = *listed->second.ifArray();
                }
                const auto said = object->find("problem");
                if (said != object->end() && said->second.ifString()) {
                    problem = *said->second.ifString();
                }
            }
        }
    }

    // The report is printed either way; its exit status tells a script
    // whether the helper can serve: 69 no answer, 12 a refusal, 17 an answer
    // with a problem of its own.
    // Not a structured binding: clang 14 cannot capture one in a lambda.
    const std::pair<std::int32_t, std::string> outcome = [&]() -> std::pair<std::int32_t, std::string> {
        if (!answers && !refused) {
            return {CtlExit::unreachable, "helperUnreachable"};
        }
        if (refused) {
            return {CtlExit::code(IPCErrorCode::forbidden), "forbidden"};
        }
        if (problem) {
            return {CtlExit::code(IPCErrorCode::invalidState), "invalidState"};
        }
        return {CtlExit::ok, ""};
    }();
    const std::int32_t exit = outcome.first;
    const std::string& code = outcome.second;
    const auto finish = [&] {
        if (exit != CtlExit::ok) {
            throw CtlFailure(exit, code, problem.value_or(""), {}, true);
        }
    };

    if (json) {
        JSONValue::Object result{{"ok", exit == CtlExit::ok},
                                 {"action", "helperStatus"},
                                 {"registration", std::string(word(status))},
                                 {"reachable", answers},
                                 {"jobs", JSONValue(jobs)}};
        if (problem) {
            result.emplace("problem", *problem);
        }
        if (exit != CtlExit::ok) {
            result.emplace("exitCode", static_cast<long long>(exit));
            result.emplace("error",
                           JSONValue::object({{"code", code}, {"message", problem.value_or(std::string())}}));
        }
        print(JSONValue(std::move(result)), {});
        finish();
        return;
    }
    // A refusal is an answer: its reason stands on the answers row.
    std::string answered = answers ? "yes" : "no";
    if (refused && problem) {
        answered = "refused (" + *problem + ")";
        // Here it is this marnowctl that the helper turned away.
        if (problem->find(kHelperPeerRefusal) != std::string::npos) {
            answered += ": it serves only the installed marnowctl of the user at the console";
        }
    }
    CtlFormat::Pairs rows{{"registration", std::string(word(status)) + std::string(registrationHint(status))},
                          {"answers", answered}};
    if (problem && !refused) {
        rows.emplace_back("problem", *problem);
    }
    for (const auto& job : jobs) {
        if (auto row = jobRow(job)) {
            rows.emplace_back("root job", std::move(*row));
        }
    }
    if (jobs.empty() && answers) {
        rows.emplace_back("root jobs", "none approved yet (approve them in the app)");
    }
    print(JSONValue(), CtlFormat::block(std::string(kTitle), rows));
    finish();
}

void CtlRunner::helperRegister(const RootHelperRegistration& registration) const {
    const HelperRegistrationOutcome outcome = registration.registerHelper();
    const HelperStatus status = registration.status();
    if (const std::string* why = outcome.failure()) {
        // Only root may write the service's registration; any other account
        // is refused whatever else holds, so that is what it needs to hear.
        if (::geteuid() != 0) {
            throw CtlFailure(CtlExit::failure, "helperRegisterFailed", *why,
                             {"Registering the helper needs root: run 'sudo marnowctl helper register'."});
        }
        throw CtlFailure(
            CtlExit::failure, "helperRegisterFailed", *why,
            {"The helper is registered by the installed marnowctl (in /Applications/" +
             std::string(Product::displayName) +
             ".app/Contents/MacOS, linked into /usr/local/bin) after 'bash scripts/install-local.sh "
             "--root-owned'; see the README, Root jobs."});
    }
    const bool needsApproval =
        std::holds_alternative<HelperRegistrationOutcome::RequiresApproval>(outcome.value);
    if (needsApproval) {
        registration.openLoginItemsSettings();
    }
    const std::string outcomeWord(outcome.word());
    if (json) {
        print(JSONValue(JSONValue::Object{{"ok", true},
                                          {"action", "helperRegister"},
                                          {"outcome", outcomeWord},
                                          {"registration", std::string(word(status))}}),
              {});
        return;
    }
    CtlFormat::Pairs rows{{"outcome", outcomeWord}, {"registration", std::string(word(status))}};
    if (const std::optional<std::string> start = registration.manualStartCommand()) {
        rows.emplace_back("started",
                          "no: without systemd the helper is only registered, not started; start it "
                          "yourself, and again after each restart of the machine: " +
                              *start);
    }
    if (needsApproval) {
        rows.emplace_back("next", "an administrator disabled the helper's unit: enable it with " +
                                      enableCommand() + ", then run 'marnowctl helper status'");
    }
    print(JSONValue(), CtlFormat::block(std::string(kTitle), rows));
}

}  // namespace marnow
