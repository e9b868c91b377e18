#include "MarnowPlatform/daemon/RootJobs.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/util/UUID.hpp"

namespace marnow {
asio::awaitable<HelperResponse> RootJobs::request(HelperVerb verb, std::string label,
                                                  std::optional<std::string> keepNative) {
    Daemon& d = daemon_;
    if (keepNative) {
        throw IPCError(IPCErrorCode::unsupported, "job stays under launchd (" + *keepNative + ")");
    }
    if (!d.deps().rootHelper) {
        throw IPCError(IPCErrorCode::unsupported,
                       "root jobs need the privileged helper, which is not installed");
    }
    auto helper = d.deps().rootHelper;
    const HelperRequest request{UUID::random().string(), verb, label};
    // Made first, then awaited: no temporary lives inside the co_await.
    auto asking = d.pools().run<HelperExchangeResult>(d.pools().helper(),
                                                      [helper, request] { return helper->send(request); });
    HelperExchangeResult answer = co_await std::move(asking);
    if (const auto* failure = answer.transportError()) {
        if (failure->kind == HelperTransportError::Kind::timedOut) {
            // The helper is there but busy: saying it is not installed would
            // send the owner to install what already runs.
            d.log().info("root.helper.timeout", {{"label", label}, {"why", failure->description()}});
            throw IPCError(IPCErrorCode::timeout,
                           "the privileged helper did not answer in time (" + failure->text + ")");
        }
        d.log().info("root.helper.unreachable", {{"label", label}, {"why", failure->description()}});
        throw IPCError(IPCErrorCode::unsupported,
                       "root jobs need the privileged helper, which is not installed");
    }
    co_return std::move(*std::get_if<HelperResponse>(&answer.value));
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
            auto checking = self->pathChecks().exist(self->pools().gates(), paths);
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
        entry->book.lastSkip = *skipped;
        entry->book.skipCount += 1;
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
    entry->book.lastStart = d.now();
    entry->book.lastSkip.reset();
    entry->trigger = trigger;
    d.saveState(label);

    const std::string word(rawValue(trigger));
    auto helper = d.deps().rootHelper;
    const HelperRequest request{UUID::random().string(), HelperVerb::run, label};
    d.pools().offload(
        d.pools().helper(), [helper, request] { return helper->send(request); },
        [&d, label, word](const HelperExchangeResult& answer) {
            const auto& log = d.log();
            if (const auto* failure = answer.transportError()) {
                log.error("root.job.schedule.unreachable",
                          {{"label", label}, {"trigger", word}, {"why", failure->description()}});
                return;
            }
            const auto* response = answer.response();
            if (response->error && response->error->code == HelperErrorCode::invalidState) {
                log.info("root.job.schedule.alreadyRunning", {{"label", label}, {"trigger", word}});
            } else if (response->error) {
                log.error("root.job.schedule.refused",
                          {{"label", label},
                           {"trigger", word},
                           {"code", std::string(rawValue(response->error->code))},
                           {"message", response->error->message}});
            } else {
                log.info("root.job.schedule.started", {{"label", label}, {"trigger", word}});
            }
        });
}

void RootJobs::stop(const std::string& label) {
    Daemon& d = daemon_;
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
