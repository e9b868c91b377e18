#include "MarnowPlatform/daemon/RootJobs.hpp"

#include <sys/stat.h>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/util/UUID.hpp"

namespace marnow {
namespace {

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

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

void RootJobs::requestStart(const std::string& label, RunTrigger trigger) {
    Daemon& d = daemon_;
    JobEntry* entry = d.jobs().find(label);
    if (d.stopped() || entry == nullptr) {
        return;
    }
    const JobDefinition& def = entry->def;
    if (def.policy.runAs != RunAs::root || !def.enabled || entry->gate || def.policy.keepNative ||
        !d.jobs().isRunnable(def) || entry->removing || entry->stoppedByOwner || !d.deps().rootHelper) {
        return;
    }
    if (def.policy.quitSentinel && pathExists(*def.policy.quitSentinel)) {
        entry->book.lastSkip = "quit sentinel present";
        entry->book.skipCount += 1;
        return;
    }
    for (const auto& path : def.policy.requiresPaths) {
        if (!pathExists(path)) {
            entry->book.lastSkip = "waiting for required path " + path;
            entry->book.skipCount += 1;
            return;
        }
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
