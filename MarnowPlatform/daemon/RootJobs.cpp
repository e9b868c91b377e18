#include "MarnowPlatform/daemon/RootJobs.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <functional>
#include <limits>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/util/UUID.hpp"
#include "core/helper/HelperAnswerText.hpp"

namespace marnow {
namespace {

// One exchange with the helper, and the owner's text for an answer that is
// not a plain start (nothing for one).
struct Asked {
    HelperExchangeResult answer;
    std::optional<std::string> problem;
};

// The exchange of `request` as work for the helper pool: it also looks up
// the facts the answer's text depends on (whether the helper's program is
// installed, whether this daemon's program was replaced), which block too.
std::function<Asked()> asking(const DaemonDependencies& deps, HelperRequest request) {
    return [helper = deps.rootHelper, socket = deps.rootHelperSocket, installed = deps.rootHelperInstalled,
            replaced = deps.ownProgramReplaced, request = std::move(request)] {
        Asked asked{helper->send(request), std::nullopt};
        HelperAnswerFacts facts{socket, std::nullopt, std::nullopt};
        const HelperAnswerText::Needed needed = HelperAnswerText::needed(asked.answer);
        if (needed.helperInstalled && installed) {
            facts.helperInstalled = installed();
        }
        if (needed.daemonReplaced && replaced) {
            facts.daemonReplaced = replaced();
        }
        asked.problem = HelperAnswerText::problem(asked.answer, facts);
        return asked;
    };
}

}  // namespace

asio::awaitable<HelperResponse> RootJobs::request(HelperVerb verb, std::string label,
                                                  std::optional<std::string> keepNative,
                                                  std::optional<RunTrigger> starting) {
    Daemon& d = daemon_;
    if (keepNative) {
        throw IPCError(IPCErrorCode::unsupported, "job stays under launchd (" + *keepNative + ")");
    }
    if (!d.deps().rootHelper) {
        throw IPCError(IPCErrorCode::unsupported, HelperAnswerText::noClient());
    }
    const Date sentAt = d.now();
    // Made first, then awaited: no temporary lives inside the co_await.
    auto work = d.pools().run<Asked>(d.pools().helper(),
                                     asking(d.deps(), HelperRequest{UUID::random().string(), verb, label}));
    Asked asked = co_await std::move(work);
    if (const auto* failure = asked.answer.transportError()) {
        const bool late = failure->kind == HelperTransportError::Kind::timedOut;
        d.log().info(late ? "root.helper.timeout" : "root.helper.unreachable",
                     {{"label", label}, {"why", failure->description()}});
        if (starting) {
            startRefused(label, *starting, *asked.problem);
        }
        throw IPCError(late ? IPCErrorCode::timeout : IPCErrorCode::unsupported, *asked.problem);
    }
    HelperResponse response = std::get<HelperResponse>(std::move(asked.answer.value));
    if (starting && verb == HelperVerb::run) {
        if (!response.error) {
            runStarted(label, *starting, sentAt, response);
        } else if (response.error->code == HelperErrorCode::invalidState) {
            startAccepted(label);
        } else {
            startRefused(label, *starting, *asked.problem);
        }
    }
    if (response.error && asked.problem) {
        response.error->message = *asked.problem;
    }
    co_return response;
}

bool RootJobs::maySend(const JobEntry& entry) const {
    const Daemon& d = daemon_;
    const JobDefinition& def = entry.def;
    return def.policy.runAs == RunAs::root && def.enabled && !entry.gate && !def.policy.keepNative &&
           d.jobs().isRunnable(def) && !entry.removing && !entry.stoppedByOwner && d.deps().rootHelper;
}

void RootJobs::requestStart(const std::string& label, RunTrigger trigger) {
    Daemon& d = daemon_;
    const JobEntry* entry = d.jobs().find(label);
    if (d.stopped() || entry == nullptr || !maySend(*entry)) {
        return;
    }
    const auto& policy = entry->def.policy;
    if (!policy.quitSentinel && policy.requiresPaths.empty()) {
        send(label, trigger);
        return;
    }
    // The gates are asked on the gates pool; the daemon does not wait here.
    std::vector<std::string> paths;
    if (policy.quitSentinel) {
        paths.push_back(*policy.quitSentinel);
    }
    paths.insert(paths.end(), policy.requiresPaths.begin(), policy.requiresPaths.end());
    asio::co_spawn(
        d.io(),
        [weak = d.weak_from_this(), label, trigger, paths, sentinel = policy.quitSentinel.has_value(),
         digest = entry->fileDigest]() -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            auto checking = self->pathChecks().exist(paths, PathChecks::Until::firstNotAnswering);
            self.reset();  // a check that never answers must not keep the daemon
            const std::vector<PathChecks::Answer> answers = co_await std::move(checking);
            if (auto again = weak.lock()) {
                again->rootJobs().gatesAnswered(label, trigger, paths, sentinel, digest, answers);
            }
        },
        asio::detached);
}

void RootJobs::gatesAnswered(const std::string& label, RunTrigger trigger,
                             const std::vector<std::string>& paths, bool sentinel,
                             const std::optional<SHA256::Digest>& digest,
                             const std::vector<PathChecks::Answer>& answers) {
    Daemon& d = daemon_;
    JobEntry* entry = d.jobs().find(label);
    if (d.stopped() || entry == nullptr || !maySend(*entry)) {
        return;
    }
    if (entry->fileDigest != digest) {
        requestStart(label, trigger);  // asked about a definition the job no longer has
        return;
    }
    std::optional<std::string> skipped;
    for (std::size_t i = 0; i < paths.size() && !skipped; ++i) {
        const bool isSentinel = sentinel && i == 0;
        switch (answers[i]) {
            case PathChecks::Answer::exists:
                if (isSentinel) {
                    skipped = "quit sentinel present";
                }
                break;
            case PathChecks::Answer::absent:
                if (!isSentinel) {
                    skipped = "waiting for required path " + paths[i];
                }
                break;
            case PathChecks::Answer::notAnswering:
                skipped = (isSentinel ? "waiting for quit sentinel: " : "waiting for required path: ") +
                          paths[i] + " does not answer";
                break;
        }
    }
    if (skipped) {
        (void)entry->book.skipped(*skipped, false, d.now(), 0);  // no run record for a gate
        return;
    }
    send(label, trigger);
}

void RootJobs::send(const std::string& label, RunTrigger trigger) {
    Daemon& d = daemon_;
    JobEntry* entry = d.jobs().find(label);
    if (entry == nullptr) {
        return;
    }
    // The last skip stays until the helper's answer says the job started.
    const Date asked = d.now();
    entry->book.lastStart = asked;
    entry->trigger = trigger;
    d.saveState(label);

    const std::string word(rawValue(trigger));
    d.pools().offload(
        d.pools().helper(), asking(d.deps(), HelperRequest{UUID::random().string(), HelperVerb::run, label}),
        [this, &d, label, word, trigger, sentAt = asked](const Asked& answered) {
            const auto& log = d.log();
            if (const auto* failure = answered.answer.transportError()) {
                log.error("root.job.schedule.unreachable",
                          {{"label", label}, {"trigger", word}, {"why", failure->description()}});
                startRefused(label, trigger, *answered.problem);
                return;
            }
            const auto* response = answered.answer.response();
            if (response->error && response->error->code == HelperErrorCode::invalidState) {
                log.info("root.job.schedule.alreadyRunning", {{"label", label}, {"trigger", word}});
                startAccepted(label);
            } else if (response->error) {
                log.error("root.job.schedule.refused",
                          {{"label", label},
                           {"trigger", word},
                           {"code", std::string(rawValue(response->error->code))},
                           {"message", response->error->message}});
                startRefused(label, trigger, *answered.problem);
            } else {
                log.info("root.job.schedule.started", {{"label", label}, {"trigger", word}});
                runStarted(label, trigger, sentAt, *response);
            }
        });
}

void RootJobs::startRefused(const std::string& label, RunTrigger trigger, const std::string& why) {
    Daemon& d = daemon_;
    JobEntry* entry = d.jobs().find(label);
    if (entry == nullptr || entry->removing) {
        return;
    }
    // A job that is off is not expected to run: its refusal is no alert.
    if (entry->def.enabled) {
        entry->rootRefusal = why;
    }
    if (auto run =
            entry->book.skippedStart(label, trigger, 0, why, true, d.now(), d.config().skipRecordInterval)) {
        d.appendRun(*run);
    }
}

void RootJobs::startAccepted(const std::string& label) {
    if (JobEntry* entry = daemon_.jobs().find(label)) {
        entry->book.lastSkip.reset();
        entry->rootRefusal.reset();
    }
}

void RootJobs::runStarted(const std::string& label, RunTrigger trigger, Date startedAt,
                          const HelperResponse& response) {
    Daemon& d = daemon_;
    startAccepted(label);
    std::optional<std::int32_t> pid;
    if (const JSONValue* given = response.result ? response.result->find("pid") : nullptr) {
        if (const std::int64_t* number = given->ifInt();
            number != nullptr && *number > 0 && *number <= std::numeric_limits<std::int32_t>::max()) {
            pid = static_cast<std::int32_t>(*number);
        }
    }
    // The run happened whatever became of the job since: it is recorded.
    RunRecord record(label, trigger, startedAt, pid, 0, false, RecordedExit::unknown(startedAt));
    record.runBy = std::string(RunRecord::kRunByHelper);
    d.appendRun(record);
    if (JobEntry* entry = d.jobs().find(label)) {
        // Its end is the helper's to see: the last exit is that of a run
        // that started then and whose end is unknown here.
        entry->book.lastExit = RecordedExit::unknown(startedAt);
        d.saveState(label);
    }
}

void RootJobs::stop(const std::string& label) {
    Daemon& d = daemon_;
    if (JobEntry* entry = d.jobs().find(label)) {
        entry->rootRefusal.reset();
    }
    if (!d.deps().rootHelper) {
        return;
    }
    auto helper = d.deps().rootHelper;
    const HelperRequest request{UUID::random().string(), HelperVerb::stop, label};
    d.pools().offload(
        d.pools().helper(), [helper, request] { return helper->send(request); },
        [&d, label](const HelperExchangeResult& answer) {
            if (const auto* failure = answer.transportError()) {
                d.log().info("root.job.stop.unreachable",
                             {{"label", label}, {"why", failure->description()}});
            }
        });
}

}  // namespace marnow
