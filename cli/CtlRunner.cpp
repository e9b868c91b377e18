#include "cli/CtlRunner.hpp"

#include <unistd.h>

#include <optional>
#include <type_traits>

#include "MarnowPlatform/helper/RootHelperRegistration.hpp"
#include "MarnowPlatform/keychain/LedgerKeyPin.hpp"
#include "MarnowPlatform/safety/RootOwnedPath.hpp"
#include "cli/CtlExit.hpp"
#include "cli/CtlFormat.hpp"
#include "cli/CtlHelp.hpp"
#include "core/SupportLayout.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

constexpr double kDaemonTimeoutSeconds = 15;

[[noreturn]] void notAvailable(std::string_view verb) {
    throw CtlFailure(CtlExit::failure, "notAvailable",
                     "'" + std::string(verb) + "' is not available in this build");
}

IPCRequest requestFor(IPCVerb verb, std::optional<std::string> label = std::nullopt) {
    IPCRequest request;
    request.id = CtlRunner::requestId();
    request.verb = verb;
    request.label = std::move(label);
    return request;
}

// The failure a tail answer with a problem stands for: a log the job does
// not keep or that is not there is a missing input (66), any other a file
// that cannot be read (74). The daemon's message names the path and the
// reason.
std::optional<CtlFailure> tailFailure(const JSONValue& result) {
    const JSONValue* problem = result.find("problem");
    if (problem == nullptr || !problem->isObject()) {
        return std::nullopt;
    }
    const JSONValue* code = problem->find("code");
    const JSONValue* message = problem->find("message");
    std::string word = code != nullptr && code->isString() ? code->asString() : "unreadable";
    std::string text =
        message != nullptr && message->isString() ? message->asString() : "the daemon could not read the log";
    const bool absent = word == "noLog" || word == "missing";
    return CtlFailure(absent ? CtlExit::noInput : CtlExit::unreadable, std::move(word), std::move(text));
}

}  // namespace

std::string CtlRunner::requestId() {
    return "ctl-" + std::to_string(::getpid());
}

std::string CtlRunner::socketPath() const {
    return SupportLayout(supportDir).controlSocket();
}

JSONValue CtlRunner::exchange(const IPCRequest& request) const {
    const CtlSendResult sent = CtlClient::send(request, socketPath(), kDaemonTimeoutSeconds);
    if (const auto* failure = std::get_if<CtlTransportError>(&sent)) {
        if (failure->kind == CtlTransportError::Kind::unreachable && failure->connected) {
            throw CtlFailure(
                CtlExit::unreachable, "daemonNotAnswering",
                "the daemon at " + socketPath() + " is running but does not answer: " + failure->text,
                daemonNotAnswering());
        }
        if (failure->kind == CtlTransportError::Kind::unreachable) {
            throw CtlFailure(CtlExit::unreachable, "daemonUnreachable",
                             "cannot reach the daemon at " + socketPath() + ": " + failure->text,
                             startTheDaemon());
        }
        throw CtlFailure(CtlExit::failure, "protocol", failure->text);
    }
    const auto& response = std::get<IPCResponse>(sent);
    if (response.error) {
        const IPCErrorCode code = response.error->code();
        // The daemon knows no job whose new file nobody approved yet: say
        // that it waits rather than that it does not exist.
        if (code == IPCErrorCode::unknownLabel && request.label && waitingFiles().contains(*request.label)) {
            throw CtlFailure(CtlExit::unapproved, "unapproved", CtlFormat::waitingFileText(*request.label));
        }
        throw CtlFailure(CtlExit::code(code), std::string(rawValue(code)), response.error->message());
    }
    return response.result.value_or(JSONValue::null());
}

std::vector<std::string> CtlRunner::startTheDaemon() {
    return {
        "Is the daemon running? Start it with 'marnowd' (it stays in the foreground), or in the background "
        "with its log:",
        "  nohup marnowd >>~/marnowd.log 2>&1 &",
        "The job files can still be edited with add, remove, import and edit-schedule."};
}

std::vector<std::string> CtlRunner::daemonNotAnswering() {
    return {
        "It took the connection but gave no answer. Try again in a moment; its log says what it is doing.",
        "Starting a second marnowd does not help: it refuses while this one runs. If this one stays "
        "silent, end it (kill the marnowd process) and start marnowd again.",
        "The job files can still be edited with add, remove, import and edit-schedule."};
}

std::set<std::string> CtlRunner::waitingFiles() const {
    std::set<std::string> labels;
    const CtlSendResult sent =
        CtlClient::send(requestFor(IPCVerb::absorbed), socketPath(), kDaemonTimeoutSeconds);
    const auto* response = std::get_if<IPCResponse>(&sent);
    if (response == nullptr || response->error || !response->result) {
        return labels;
    }
    const JSONValue* files = response->result->find("unapproved");
    if (files == nullptr || !files->isArray()) {
        return labels;
    }
    for (const JSONValue& file : files->asArray()) {
        if (const JSONValue* label = file.find("label"); label != nullptr && label->isString()) {
            labels.insert(label->asString());
        }
    }
    return labels;
}

void CtlRunner::print(const JSONValue& result, const std::string& text) const {
    if (json) {
        env.out(encodeJSONLine(result) + "\n");
    } else {
        env.out(SafeText::escape(text, true));
    }
}

void CtlRunner::run(const CtlCommand& command) const {
    const CtlClock clock = env.clock ? env.clock() : CtlClock::live();
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            auto daemonVerb = [&](const IPCRequest& request, auto render) {
                const JSONValue result = exchange(request);
                print(result, json ? std::string() : render(result));
            };
            if constexpr (std::is_same_v<T, cmd::Help>) {
                env.out(SafeText::escape(CtlHelp::text(c.topic), true));
            } else if constexpr (std::is_same_v<T, cmd::Version>) {
                env.out(CtlHelp::version() + "\n");
            } else if constexpr (std::is_same_v<T, cmd::Status>) {
                daemonVerb(requestFor(IPCVerb::status, c.label),
                           [&](const JSONValue& r) { return CtlFormat::status(r, clock); });
            } else if constexpr (std::is_same_v<T, cmd::Kickstart>) {
                IPCRequest request = requestFor(IPCVerb::kickstart, c.label);
                request.kill = c.kill;
                daemonVerb(request, [](const JSONValue& r) { return CtlFormat::action("kickstart", r); });
            } else if constexpr (std::is_same_v<T, cmd::RunNow>) {
                daemonVerb(requestFor(IPCVerb::runNow, c.label),
                           [](const JSONValue& r) { return CtlFormat::action("run-now", r); });
            } else if constexpr (std::is_same_v<T, cmd::Stop>) {
                daemonVerb(requestFor(IPCVerb::stop, c.label),
                           [](const JSONValue& r) { return CtlFormat::action("stop", r); });
            } else if constexpr (std::is_same_v<T, cmd::Enable>) {
                IPCRequest request = requestFor(IPCVerb::enable, c.label);
                request.force = c.force;
                daemonVerb(request, [](const JSONValue& r) { return CtlFormat::action("enable", r); });
            } else if constexpr (std::is_same_v<T, cmd::Disable>) {
                daemonVerb(requestFor(IPCVerb::disable, c.label),
                           [](const JSONValue& r) { return CtlFormat::action("disable", r); });
            } else if constexpr (std::is_same_v<T, cmd::Tail>) {
                IPCRequest request = requestFor(IPCVerb::tail, c.label);
                request.stream = c.stream;
                request.lines = c.lines;
                const JSONValue result = exchange(request);
                if (auto failure = tailFailure(result)) {
                    throw std::move(*failure);
                }
                print(result, json ? std::string() : CtlFormat::tail(result));
            } else if constexpr (std::is_same_v<T, cmd::List>) {
                daemonVerb(requestFor(IPCVerb::list), [&](const JSONValue& r) {
                    const auto* jobs = r.ifArray();
                    const auto waiting = static_cast<std::int64_t>(waitingFiles().size());
                    return CtlFormat::list(jobs ? *jobs : JSONValue::Array{}, clock, waiting);
                });
            } else if constexpr (std::is_same_v<T, cmd::Reload>) {
                daemonVerb(requestFor(IPCVerb::reload),
                           [](const JSONValue& r) { return CtlFormat::reload(r); });
            } else if constexpr (std::is_same_v<T, cmd::Notices>) {
                daemonVerb(requestFor(IPCVerb::absorbed),
                           [&](const JSONValue& r) { return CtlFormat::notices(r, clock); });
            } else if constexpr (std::is_same_v<T, cmd::Health>) {
                health(clock);
            } else if constexpr (std::is_same_v<T, cmd::Add>) {
                add(c.spec);
            } else if constexpr (std::is_same_v<T, cmd::Remove>) {
                remove(c.label, c.yes);
            } else if constexpr (std::is_same_v<T, cmd::ImportPlist>) {
                importPlist(c.path, c.dryRun);
            } else if constexpr (std::is_same_v<T, cmd::EditSchedule>) {
                editSchedule(c.label, c.edit, c.yes);
            } else if constexpr (std::is_same_v<T, cmd::Approve>) {
                if (c.spec.list) {
                    approveList();
                } else {
                    const HashLedger ledger = approvalLedger();
                    if (c.spec.all) {
                        approveAll(c.spec, ledger);
                    } else {
                        approveOne(c.spec, ledger);
                    }
                }
            } else if constexpr (std::is_same_v<T, cmd::LedgerRebuild>) {
                ledgerRebuild(c.yes, c.expect);
            } else if constexpr (std::is_same_v<T, cmd::LedgerResign>) {
                ledgerResign();
            } else if constexpr (std::is_same_v<T, cmd::LedgerKeyFingerprint>) {
                ledgerKeyFingerprint();
            } else if constexpr (std::is_same_v<T, cmd::LedgerRekey>) {
                ledgerRekey();
            } else if constexpr (std::is_same_v<T, cmd::Migrate>) {
                migrate(c.label, c.to, c.verifyTimeout, c.acceptExit);
            } else if constexpr (std::is_same_v<T, cmd::ReconcileNative>) {
                reconcileNative(c.dryRun);
            } else if constexpr (std::is_same_v<T, cmd::Rollback>) {
                rollback(c.label, c.all);
            } else if constexpr (std::is_same_v<T, cmd::Helper>) {
                const auto registration = env.helperRegistration ? env.helperRegistration() : nullptr;
                if (!registration) {
                    notAvailable("helper");
                }
                if (c.action == HelperAction::registerHelper) {
                    helperRegister(*registration);
                } else {
                    helperStatus(*registration);
                }
            } else {
                static_assert(std::is_same_v<T, cmd::Mcp>);
                mcp(c.readOnly, c.dumpTools);
            }
        },
        command);
}

CtlReloadOutcome CtlRunner::requestReload() const {
    const IPCRequest request = requestFor(IPCVerb::reload);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const CtlSendResult sent = CtlClient::send(request, socketPath(), kDaemonTimeoutSeconds);
        if (const auto* failure = std::get_if<CtlTransportError>(&sent)) {
            return failure->kind == CtlTransportError::Kind::unreachable ? CtlReloadOutcome::daemonUnreachable
                                                                         : CtlReloadOutcome::failed;
        }
        const auto& response = std::get<IPCResponse>(sent);
        if (!response.error) {
            return CtlReloadOutcome::reloaded;
        }
        if (response.error->code() != IPCErrorCode::rateLimited) {
            return CtlReloadOutcome::failed;
        }
        if (attempt == 0 && env.sleep) {
            env.sleep(1.2);
        }
    }
    return CtlReloadOutcome::rateLimited;
}

void CtlRunner::health(const CtlClock& clock) const {
    JSONValue result = exchange(requestFor(IPCVerb::health));
    std::vector<std::string> alerts = migrationLedgerAlerts();
    // The daemon checks its key against the pin once, when it first reads
    // the key: a pin written since is not in its answer until it restarts.
    const JSONValue* pin = result.find("ledgerKeyPin");
    if (pin != nullptr && pin->isString() && pin->asString() == "absent" && env.ledgerKeyPin &&
        !RootOwnedPath::judge(env.ledgerKeyPin->path, env.ledgerKeyPin->ownerUid, env.ledgerKeyPin->stopAt)
             .isMissing()) {
        alerts.push_back(
            "the ledger key pin " + env.ledgerKeyPin->path +
            " was written after marnowd read its key, and marnowd checks the key against the pin "
            "only when it starts: restart marnowd to have it checked");
    }
    if (!alerts.empty()) {
        if (auto* object = result.ifObject()) {
            JSONValue::Array merged;
            if (const auto existing = object->find("alerts");
                existing != object->end() && existing->second.isArray()) {
                merged = existing->second.asArray();
            }
            for (const auto& alert : alerts) {
                merged.emplace_back(alert);
            }
            (*object)["alerts"] = JSONValue(std::move(merged));
        }
    }
    print(result, json ? std::string() : CtlFormat::health(result, clock));
}

}  // namespace marnow
