#include "cli/SocketRunnerControl.hpp"

#include <unistd.h>

#include <chrono>

#include "MarnowPlatform/store/JobStore.hpp"
#include "core/ipc/IPCErrorCode.hpp"
#include "core/job/RawValue.hpp"
#include "core/store/JobStoreError.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

constexpr double kTrashRetention = 2592000;

// A member of a status answer: strings made visible, other values as sent.
struct Status {
    const JSONValue& value;

    const JSONValue* member(std::string_view key) const { return value.find(key); }
    std::optional<std::string> string(std::string_view key) const {
        const JSONValue* m = member(key);
        if (m == nullptr || !m->isString()) {
            return std::nullopt;
        }
        return SafeText::escape(m->asString(), false);
    }
    std::optional<std::int64_t> integer(std::string_view key) const {
        const JSONValue* m = member(key);
        return m != nullptr && m->isInt() ? std::optional<std::int64_t>(m->asInt()) : std::nullopt;
    }
    std::string phase() const { return string("phase").value_or(""); }
    std::optional<JSONValue> raw(std::string_view key) const {
        const JSONValue* m = member(key);
        return m != nullptr ? std::optional<JSONValue>(*m) : std::nullopt;
    }
};

bool oneOf(const std::string& word, std::initializer_list<std::string_view> words) {
    for (const auto w : words) {
        if (word == w) {
            return true;
        }
    }
    return false;
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

SocketRunnerControl::SocketRunnerControl(std::string supportDirIn, std::function<void(double)> sleepIn,
                                         Transport transportIn)
    : supportDir(std::move(supportDirIn)),
      sleep(std::move(sleepIn)),
      transport(std::move(transportIn)),
      now(monotonicSeconds) {
    if (!transport) {
        transport = [](const IPCRequest& request, const std::string& socketPath) {
            return CtlClient::send(request, socketPath, kTransportTimeout);
        };
    }
}

SocketRunnerControl::Folded SocketRunnerControl::request(IPCVerb verb,
                                                         const std::optional<std::string>& label) const {
    IPCRequest request;
    request.id = "ctl-migrate-" + std::to_string(::getpid());
    request.verb = verb;
    request.label = label;
    const CtlSendResult sent = transport(request, supportDir + "/run/control.sock");
    if (const auto* failure = std::get_if<CtlTransportError>(&sent)) {
        if (failure->kind == CtlTransportError::Kind::unreachable) {
            return "unreachable: " + failure->text;
        }
        return failure->text;
    }
    const auto& response = std::get<IPCResponse>(sent);
    if (response.error) {
        return std::string(rawValue(response.error->code())) + ": " + response.error->message();
    }
    return response.result.value_or(JSONValue::null());
}

JSONValue SocketRunnerControl::status(const std::string& label) const {
    Folded folded = request(IPCVerb::status, label);
    if (const auto* failure = std::get_if<std::string>(&folded)) {
        throw MigrationAdapterError("status " + label + ": " + *failure);
    }
    JSONValue& value = std::get<JSONValue>(folded);
    if (!value.isObject()) {
        throw MigrationAdapterError("unexpected status answer");
    }
    return std::move(value);
}

bool SocketRunnerControl::isReachable() {
    try {
        return std::holds_alternative<JSONValue>(request(IPCVerb::health, std::nullopt));
    } catch (...) {
        return false;
    }
}

bool SocketRunnerControl::isEnabled(const std::string& label) {
    return JobStore(supportDir, kTrashRetention).readWithIdentity(label).job.enabled;
}

void SocketRunnerControl::enable(const std::string& label) {
    const Folded folded = request(IPCVerb::enable, label);
    if (const auto* failure = std::get_if<std::string>(&folded)) {
        throw MigrationAdapterError("enable " + label + ": " + *failure);
    }
}

void SocketRunnerControl::disable(const std::string& label) {
    const Folded folded = request(IPCVerb::disable, label);
    const auto* failure = std::get_if<std::string>(&folded);
    if (failure == nullptr) {
        return;
    }
    // The job file is rewritten only where no daemon runs the job: one that
    // does not know it, or none at all. A daemon that owns the socket but
    // did not answer may still be running its approved copy, and would go on
    // running it beside a file it does not take (the rewrite is unapproved).
    const bool unknownToDaemon = failure->rfind("unknownLabel", 0) == 0;
    const bool noDaemon = failure->rfind("unreachable", 0) == 0 &&
                          CtlClient::nobodyOwnsSocket(supportDir + "/run/control.sock");
    if (!unknownToDaemon && !noDaemon) {
        throw MigrationAdapterError("disable " + label + ": " + *failure);
    }
    const JobStore store(supportDir, kTrashRetention);
    JobStore::ReadResult read = store.readWithIdentity(label);
    if (!read.job.enabled) {
        return;
    }
    read.job.enabled = false;
    store.replace(read.job, read.identity);
}

std::optional<std::int64_t> SocketRunnerControl::runningPid(const std::string& label) {
    const JSONValue answer = status(label);
    const Status s{answer};
    return s.phase() == "running" ? s.integer("pid") : std::nullopt;
}

FirstRun SocketRunnerControl::verifyFirstRun(const std::string& label, double timeout) {
    const double deadline = now() + timeout;
    const JSONValue firstAnswer = status(label);
    const Status first{firstAnswer};
    const std::optional<JSONValue> firstLastStart = first.raw("lastStart");
    const std::optional<JSONValue> firstSkipCount = first.raw("skipCount");
    const std::optional<std::string> firstLastSkip = first.string("lastSkip");
    const std::string firstPhase = first.phase();

    std::optional<std::string> keepAlive = first.string("keepAlive");
    if (!keepAlive) {
        try {
            const JobDefinition job = JobStore(supportDir, kTrashRetention).readWithIdentity(label).job;
            keepAlive = std::string(rawValue(job.triggers.keepAlive.mode));
        } catch (const std::exception&) {
            keepAlive.reset();  // unknown
        }
    }
    const bool continuous = keepAlive && *keepAlive != "never";
    const bool knownNever = keepAlive && *keepAlive == "never";

    // Up for 3 s with the same pid.
    const auto stayedUp = [&](std::int64_t pid) {
        sleep(kStabilityWait);
        const JSONValue again = status(label);
        const Status s{again};
        if (s.phase() == "running" && s.integer("pid") == pid) {
            return FirstRun::running();
        }
        return FirstRun::failed("the job did not stay up");
    };

    if (!knownNever && firstPhase == "running") {
        if (const auto pid = first.integer("pid")) {
            return stayedUp(*pid);
        }
    }
    bool observed = false;
    if (oneOf(firstPhase, {"running", "starting", "queued"})) {
        observed = true;
    } else {
        const Folded started = request(IPCVerb::runNow, label);
        if (const auto* failure = std::get_if<std::string>(&started)) {
            if (failure->rfind("invalidState: job is already ", 0) == 0) {
                observed = true;
            } else {
                return FirstRun::failed("run-now: " + *failure);
            }
        }
    }
    if (now() >= deadline) {
        return FirstRun::timedOut();
    }
    for (;;) {
        sleep(kPollInterval);
        const JSONValue answer = status(label);
        const Status s{answer};
        const std::string phase = s.phase();
        if (continuous && phase == "running") {
            if (const auto pid = s.integer("pid")) {
                return stayedUp(*pid);
            }
        }
        const bool begun = observed || s.raw("lastStart") != firstLastStart ||
                           oneOf(phase, {"running", "starting", "queued", "stopping"});
        if (begun && oneOf(phase, {"idle", "backoff", "crashLoop"})) {
            const JSONValue* lastExit = s.member("lastExit");
            if (lastExit == nullptr || !lastExit->isObject()) {
                return FirstRun::failed("the run left no exit record");
            }
            const Status exit{*lastExit};
            const std::optional<std::string> kind = exit.string("kind");
            const std::optional<std::int64_t> code = exit.integer("code");
            if (kind && (*kind == "signal" || *kind == "replaced")) {
                return FirstRun::failed("the run was killed by signal " +
                                        (code ? std::to_string(*code) : "?"));
            }
            if (code) {
                return FirstRun::exited(static_cast<std::int32_t>(static_cast<std::uint32_t>(*code)));
            }
            return FirstRun::failed("the run ended with " + kind.value_or("no exit code"));
        }
        if (!begun) {
            const std::optional<std::string> lastSkip = s.string("lastSkip");
            if (lastSkip && (s.raw("skipCount") != firstSkipCount || firstLastSkip != lastSkip)) {
                return FirstRun::failed("the runner refused to start it: " + *lastSkip);
            }
        }
        if (now() >= deadline) {
            return FirstRun::timedOut();
        }
    }
}

}  // namespace marnow
