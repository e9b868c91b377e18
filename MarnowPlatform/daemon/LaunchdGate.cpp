#include "MarnowPlatform/daemon/LaunchdGate.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <cctype>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/migration/MigrationLedgerFile.hpp"

namespace marnow {

namespace {

using LoadedLabels = std::optional<std::set<std::string>>;

// A launchd query that has not answered by then counts as unreadable (a
// launchctl run has its own, shorter limit; this one also bounds the wait
// for a place on the pool).
const DaemonClock::Duration kQueryLimit = std::chrono::seconds(15);

// A bounded query's answer: nothing when it did not answer in time.
template <class T>
std::optional<T> answered(std::optional<std::optional<T>> result) {
    return result ? std::move(*result) : std::nullopt;
}

std::string heldKind(JobGate gate) {
    std::string word(rawValue(gate));
    if (!word.empty()) {
        word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    }
    return "held" + word;
}

// The launchd queries as pool work; absent queries answer "readable,
// nothing loaded", as on a system without launchd.
std::function<LoadedLabels()> userQuery(std::function<std::optional<std::set<std::string>>()> query) {
    return [query = std::move(query)] { return query ? query() : LoadedLabels(std::set<std::string>{}); };
}

std::function<std::optional<bool>()> systemQuery(std::function<std::optional<bool>(const std::string&)> query,
                                                 std::string label) {
    return [query = std::move(query), label = std::move(label)] {
        return query ? query(label) : std::optional<bool>(false);
    };
}

}  // namespace

OwnedLabelState MigrationSnapshot::stateOf(const std::string& label) const {
    const auto it = states.find(label);
    return it != states.end() ? it->second : OwnedLabelState::imported;
}

MigrationSnapshot LaunchdGate::migrationSnapshot() const {
    // The one read of the pass: a missing, oversized or corrupt ledger maps
    // nothing; the first record of a label counts, as MigrationLedger::record
    // finds it.
    std::map<std::string, OwnedLabelState> states;
    const auto loaded = readBoundedStateFile(daemon_.layout().migrationLedgerFile());
    if (const MigrationLedger* ledger = loaded.ifOk()) {
        for (const MigrationRecord& record : ledger->records) {
            states.emplace(record.label, record.state);
        }
    }
    return MigrationSnapshot{std::move(states)};
}

bool LaunchdGate::needsCheck(const JobEntry& entry, const MigrationSnapshot& snapshot) const {
    if (!entry.def.origin || !entry.def.origin->importedFrom) {
        return false;
    }
    const OwnedLabelState state = snapshot.stateOf(entry.def.label);
    return state == OwnedLabelState::imported || state == OwnedLabelState::shadow;
}

asio::awaitable<std::optional<IPCError>> LaunchdGate::check(const std::string& label,
                                                            MigrationSnapshot snapshot) {
    const JobEntry* entry = daemon_.jobs().find(label);
    if (entry == nullptr || !needsCheck(*entry, snapshot)) {
        co_return std::nullopt;
    }
    if (entry->def.policy.runAs == RunAs::root) {
        auto asking = daemon_.pools().runFor<std::optional<bool>>(
            daemon_.pools().launchd(), kQueryLimit, systemQuery(daemon_.deps().systemLabelLoaded, label));
        auto answer = co_await std::move(asking);
        const auto loaded = answered(std::move(answer));
        if (!loaded) {
            co_return IPCError(IPCErrorCode::launchdUnobserved,
                               "could not read launchd system state; pass force to enable anyway");
        }
        if (*loaded) {
            co_return IPCError(IPCErrorCode::nativeLoaded,
                               "native launchd daemon " + label +
                                   " is loaded; enabling would run it twice (pass force to override)");
        }
        co_return std::nullopt;
    }
    auto asking = daemon_.pools().runFor<LoadedLabels>(daemon_.pools().launchd(), kQueryLimit,
                                                       userQuery(daemon_.deps().loadedLabels));
    auto answer = co_await std::move(asking);
    const auto loaded = answered(std::move(answer));
    if (!loaded) {
        co_return IPCError(IPCErrorCode::launchdUnobserved,
                           "could not read launchd state; pass force to enable anyway");
    }
    if (loaded->contains(label)) {
        co_return IPCError(IPCErrorCode::nativeLoaded,
                           "native launchd job " + label +
                               " is loaded; enabling would run it twice (pass force to override)");
    }
    co_return std::nullopt;
}

void LaunchdGate::startCheck(const std::string& label, MigrationSnapshot snapshot) {
    std::weak_ptr<Daemon> weak = daemon_.weak_from_this();
    asio::co_spawn(
        daemon_.io(),
        [weak, label, snapshot = std::move(snapshot)]() -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self || self->stopped()) {
                co_return;
            }
            auto checking = self->launchd().check(label, snapshot);
            const auto result = co_await std::move(checking);
            if (!self->stopped()) {
                self->launchd().apply(label, result);
            }
        },
        asio::detached);
}

void LaunchdGate::apply(const std::string& label, const std::optional<IPCError>& result) {
    const JobEntry* entry = daemon_.jobs().find(label);
    if (entry == nullptr || entry->gate != JobGate::checking || !entry->def.enabled || entry->removing) {
        return;  // a newer change or a removal won
    }
    if (result) {
        hold(label, gateOf(result->code()).value_or(JobGate::launchdUnobserved), result->message());
    } else {
        daemon_.jobs().releaseGate(label);
    }
}

void LaunchdGate::hold(const std::string& label, JobGate gate, const std::string& message) {
    JobEntry* entry = daemon_.jobs().find(label);
    if (entry == nullptr) {
        return;
    }
    entry->gate = gate;
    entry->sup.held = true;
    daemon_.log().error("job.held",
                        {{"label", label}, {"gate", std::string(rawValue(gate))}, {"message", message}});
    const std::string kind = heldKind(gate);
    const auto* last = mostRecentNotice(daemon_.health().notices().list(),
                                        [&](const AbsorbedNotice& n) { return n.label == label; });
    if (last == nullptr || last->kind != kind) {
        AbsorbedNotice notice;
        notice.label = label;
        notice.kind = kind;
        notice.at = daemon_.now().wholeSecondsSince1970();
        const auto& origin = entry->def.origin;
        notice.plist = origin && origin->importedFrom ? *origin->importedFrom : std::string();
        notice.system = false;
        notice.wasLoaded = gate == JobGate::nativeLoaded;
        notice.detail = message;
        daemon_.health().notices().append(std::move(notice));
    }
    daemon_.saveState(label);
    if (gate == JobGate::launchdUnobserved) {
        scheduleRetry();
    }
}

asio::awaitable<void> LaunchdGate::guardAtStart() {
    const auto snapshot = migrationSnapshot();
    std::vector<std::string> candidates;
    bool anyUser = false;
    for (const auto& [label, entry] : daemon_.jobs().entries()) {  // ascending label order
        const auto& def = entry.def;
        const bool root = def.policy.runAs == RunAs::root;
        if (!def.enabled || entry.forcedEnable || def.policy.keepNative) {
            continue;
        }
        if (root && (!daemon_.deps().rootHelper || def.triggers.keepAlive.isActive())) {
            continue;
        }
        if (!needsCheck(entry, snapshot) || !entry.sup.phase.is<SupervisorPhase::Idle>()) {
            continue;
        }
        candidates.push_back(label);
        anyUser = anyUser || !root;
    }
    if (candidates.empty()) {
        co_return;
    }
    LoadedLabels userLoaded = std::set<std::string>{};
    if (anyUser) {
        auto asking = daemon_.pools().runFor<LoadedLabels>(daemon_.pools().launchd(), kQueryLimit,
                                                           userQuery(daemon_.deps().loadedLabels));
        auto answer = co_await std::move(asking);
        userLoaded = answered(std::move(answer));
    }
    for (const auto& label : candidates) {
        if (daemon_.stopped()) {
            co_return;
        }
        const JobEntry* entry = daemon_.jobs().find(label);
        if (entry == nullptr || !entry->sup.phase.is<SupervisorPhase::Idle>() || entry->gate) {
            continue;
        }
        if (entry->def.policy.runAs == RunAs::root) {
            auto asking = daemon_.pools().runFor<std::optional<bool>>(
                daemon_.pools().launchd(), kQueryLimit, systemQuery(daemon_.deps().systemLabelLoaded, label));
            auto answer = co_await std::move(asking);
            const auto loaded = answered(std::move(answer));
            if (!loaded) {
                hold(label, JobGate::launchdUnobserved,
                     "could not read launchd system state at start; enable with force to run it anyway");
            } else if (*loaded) {
                hold(label, JobGate::nativeLoaded,
                     "native launchd daemon " + label +
                         " is loaded; it was enabled in its file but would run twice (enable with force "
                         "to override)");
            }
            continue;
        }
        if (!userLoaded) {
            hold(label, JobGate::launchdUnobserved,
                 "could not read launchd state at start; enable with force to run it anyway");
        } else if (userLoaded->contains(label)) {
            hold(label, JobGate::nativeLoaded,
                 "native launchd job " + label +
                     " is loaded; it was enabled in its file but would run twice (enable with force to "
                     "override)");
        }
    }
}

bool LaunchdGate::awaitingLaunchd(const std::string& label) const {
    const JobEntry* entry = daemon_.jobs().find(label);
    return entry != nullptr && entry->gate == JobGate::launchdUnobserved && entry->def.enabled &&
           !entry->removing;
}

std::vector<std::string> LaunchdGate::labelsAwaitingLaunchd() const {
    std::vector<std::string> labels;
    for (const auto& [label, entry] : daemon_.jobs().entries()) {
        if (awaitingLaunchd(label)) {
            labels.push_back(label);
        }
    }
    return labels;
}

void LaunchdGate::scheduleRetry() {
    if (retryTask_ || daemon_.stopped()) {
        return;
    }
    if (retryDelay_ == 0) {
        retryDelay_ = daemon_.config().gateRetryInterval;
    }
    retryTask_ = daemon_.after(DaemonClock::truncatedMilliseconds(retryDelay_, 1), [](Daemon& d) {
        asio::co_spawn(d.io(), d.launchd().retry(), asio::detached);
    });
}

asio::awaitable<void> LaunchdGate::retry() {
    auto keep = daemon_.shared_from_this();
    retryTask_.reset();
    if (daemon_.stopped()) {
        co_return;
    }
    const auto labels = labelsAwaitingLaunchd();
    if (labels.empty()) {
        retryDelay_ = 0;
        co_return;
    }
    std::vector<std::string> rootLabels;
    std::vector<std::string> userLabels;
    for (const auto& label : labels) {
        (daemon_.jobs().find(label)->def.policy.runAs == RunAs::root ? rootLabels : userLabels)
            .push_back(label);
    }
    bool failed = false;
    if (!userLabels.empty()) {
        auto asking = daemon_.pools().runFor<LoadedLabels>(daemon_.pools().launchd(), kQueryLimit,
                                                           userQuery(daemon_.deps().loadedLabels));
        auto answer = co_await std::move(asking);
        const auto loaded = answered(std::move(answer));
        if (daemon_.stopped()) {
            co_return;
        }
        if (!loaded) {
            failed = true;
        } else {
            for (const auto& label : userLabels) {
                // The owner may have disabled, removed, forced or re-gated
                // the job while launchd was asked.
                if (!awaitingLaunchd(label)) {
                    continue;
                }
                if (loaded->contains(label)) {
                    hold(label, JobGate::nativeLoaded,
                         "native launchd job " + label +
                             " is loaded; it would run twice (enable with force to override)");
                } else {
                    daemon_.log().info("job.gate.released",
                                       {{"label", label},
                                        {"forced", "false"},
                                        {"reason", "launchd readable, label not loaded"}});
                    daemon_.jobs().releaseGate(label);
                }
            }
        }
    }
    for (const auto& label : rootLabels) {
        if (daemon_.stopped()) {
            co_return;
        }
        auto asking = daemon_.pools().runFor<std::optional<bool>>(
            daemon_.pools().launchd(), kQueryLimit, systemQuery(daemon_.deps().systemLabelLoaded, label));
        auto answer = co_await std::move(asking);
        const auto loaded = answered(std::move(answer));
        if (daemon_.stopped()) {
            co_return;
        }
        if (!awaitingLaunchd(label)) {
            continue;
        }
        if (!loaded) {
            failed = true;
        } else if (*loaded) {
            hold(label, JobGate::nativeLoaded,
                 "native launchd daemon " + label +
                     " is loaded; it would run twice (enable with force to override)");
        } else {
            daemon_.log().info("job.gate.released",
                               {{"label", label},
                                {"forced", "false"},
                                {"reason", "launchd system readable, label not loaded"}});
            daemon_.jobs().releaseGate(label);
        }
    }
    if (failed) {
        retryDelay_ = std::min(daemon_.config().gateRetryCap, 2 * retryDelay_);
        scheduleRetry();
    } else {
        retryDelay_ = 0;
        if (!labelsAwaitingLaunchd().empty()) {
            scheduleRetry();
        }
    }
}

}  // namespace marnow
