// launchd conflicts: a job imported from a launchd property list keeps its
// label, and until its migration has passed "shadow" launchd may still have
// that label loaded; running the imported copy too would run the program
// twice. Such a job is held at its gate while launchd has the label, or while
// launchd cannot be read (then a retry asks again with a doubling delay).
//
// The launchd queries block; they run on the probe pool and every decision on
// their answer is taken back on the executor, on a fresh look at the job.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <cctype>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/daemon/DaemonOffload.hpp"

namespace marnow {

namespace {

using LoadedLabels = std::optional<std::set<std::string>>;

// The kind is "held" followed by the code's word with its first letter in upper case, so
// launchdUnobserved gives "heldLaunchdUnobserved". holdJob compares this string with the newest
// notice of the job, so a change in how it is built would raise every held job's notice once more.
std::string heldKind(IPCErrorCode code) {
    std::string word(ipcErrorCodeWord(code));
    if (!word.empty()) {
        // toupper is undefined for a negative char, hence the cast to unsigned char first.
        word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    }
    return "held" + word;
}

// The launchd queries as pool work; absent queries answer "readable,
// nothing loaded", as on a system without launchd.
std::function<LoadedLabels()> userQuery(std::function<std::optional<std::set<std::string>>()> query) {
    // The fallback is an optional that holds an empty set. An empty optional would mean "launchd
    // could not be read" and would hold each job that is checked.
    return [query = std::move(query)] { return query ? query() : LoadedLabels(std::set<std::string>{}); };
}

// The answer has three values: true for loaded, false for not loaded, and no value when launchd
// could not be read. The label is taken by value because the closure runs later, on another
// thread.
std::function<std::optional<bool>()> systemQuery(std::function<std::optional<bool>(const std::string&)> query,
                                                 std::string label) {
    return [query = std::move(query), label = std::move(label)] {
        return query ? query(label) : std::optional<bool>(false);
    };
}

}  // namespace

// Each pool operation is made in a statement of its own and then awaited, so
// no temporary lives inside a co_await expression (g++ 12 destroys such
// temporaries twice).

bool Daemon::needsLaunchdCheck(const Entry& entry, const MigrationSnapshot& snapshot) const {
    // Only an import can clash with a label that launchd has from a property list; a job without
    // that origin passes unchecked.
    if (!entry.def.origin || !entry.def.origin->importedFrom) {
        return false;
    }
    const OwnedLabelState state = snapshot.stateOf(entry.def.label);
    return state == OwnedLabelState::imported || state == OwnedLabelState::shadow;
}

// Returns no value when the job may run, and otherwise the error that becomes its gate. The label
// is a reference, so the caller must keep the string alive until the task ends, as the lambda in
// startLaunchdCheck does. The snapshot is a copy held by the coroutine.
asio::awaitable<std::optional<IPCError>> Daemon::launchdCheckTask(const std::string& label,
                                                                  MigrationSnapshot snapshot) {
    // This iterator is used only before the first co_await. Other work can change jobs_ while the
    // task is suspended, so a later step must not touch it; the code after each query uses just
    // the label and the answer.
    const auto it = jobs_.find(label);
    if (it == jobs_.end() || !needsLaunchdCheck(it->second, snapshot)) {
        co_return std::nullopt;
    }
    // Root jobs are looked up one label at a time with the system query, while user jobs are
    // looked up in the set of all loaded user labels.
    if (it->second.def.policy.runAs == RunAs::root) {
        auto asking =
            offloadAwait<std::optional<bool>>(probePool_, systemQuery(deps_.systemLabelLoaded, label));
        const auto loaded = co_await std::move(asking);
        // No answer counts as a conflict, not as a pass: letting the job run unchecked could start
        // the program twice.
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
    auto asking = offloadAwait<LoadedLabels>(probePool_, userQuery(deps_.loadedLabels));
    const auto loaded = co_await std::move(asking);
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

// Starts the check and returns at once; the result arrives later through applyLaunchdCheck. The
// queued work holds a weak pointer, so it does not keep the daemon alive, but once locked, self
// does so until the check is over.
void Daemon::startLaunchdCheck(const std::string& label, MigrationSnapshot snapshot) {
    std::weak_ptr<Daemon> weak = weak_from_this();
    asio::co_spawn(
        io_,
        [weak, label, snapshot = std::move(snapshot)]() -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self || self->stopped_) {
                co_return;
            }
            auto checking = self->launchdCheckTask(label, snapshot);
            const auto result = co_await std::move(checking);
            // Asked a second time because the daemon may have been stopped while the query was on
            // the pool.
            if (!self->stopped_) {
                self->applyLaunchdCheck(label, result);
            }
        },
        asio::detached);
}

// The answer counts only if the job still waits at the "checking" gate, is enabled and is not
// being removed. If the owner disables the job during the query, for example, the late answer is
// dropped and neither holds nor releases it.
void Daemon::applyLaunchdCheck(const std::string& label, const std::optional<IPCError>& result) {
    const auto it = jobs_.find(label);
    if (it == jobs_.end() || it->second.gate != "checking" || !it->second.def.enabled ||
        it->second.removing) {
        return;  // a newer change or a removal won
    }
    if (result) {
        holdJob(label, result->code(), result->message());
    } else {
        releaseGate(label);
    }
}

// Puts a job at its gate, or moves it from one gate to another. applyLaunchdCheck,
// guardLaunchdAtStart and retryGates all come here, so the gate, the supervisor's held flag, the
// notice and the saved state change together.
void Daemon::holdJob(const std::string& label, IPCErrorCode code, const std::string& message) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) {
        return;
    }
    // The gate is the code's own word. awaitingLaunchd compares it with "launchdUnobserved" to
    // find the jobs to retry, so the two must stay in step.
    const std::string gate(ipcErrorCodeWord(code));
    it->second.gate = gate;
    it->second.sup.held = true;
    log_.error("job.held", {{"label", label}, {"gate", gate}, {"message", message}});
    const std::string kind = heldKind(code);
    const auto* last =
        mostRecentNotice(notices_.list(), [&](const AbsorbedNotice& n) { return n.label == label; });
    // A notice is added only when the newest one for this label is of another kind. A job held
    // twice in a row as launchdUnobserved gets one notice; if it then turns out to be loaded, the
    // kind changes and a second one follows.
    if (last == nullptr || last->kind != kind) {
        AbsorbedNotice notice;
        notice.label = label;
        notice.kind = kind;
        notice.at = deps_.now().wholeSecondsSince1970();
        const auto& origin = it->second.def.origin;
        notice.plist = origin && origin->importedFrom ? *origin->importedFrom : std::string();
        notice.system = false;
        // True only when launchd was read and had the label; an unreadable launchd proves nothing.
        notice.wasLoaded = code == IPCErrorCode::nativeLoaded;
        notice.detail = message;
        writeAbsorbedNotices(std::move(notice));
    }
    saveState(label);
    // Only an unreadable launchd starts retries. A job held as nativeLoaded is not picked up by
    // retryGates.
    if (code == IPCErrorCode::launchdUnobserved) {
        scheduleGateRetry();
    }
}

// Works in two passes: the first picks the candidates without suspending, the second asks launchd
// and looks each job up again before holding it.
asio::awaitable<void> Daemon::guardLaunchdAtStart() {
    const auto snapshot = migrationSnapshot();
    std::vector<std::string> candidates;
    bool anyUser = false;
    for (const auto& [label, entry] : jobs_) {  // ascending label order
        const auto& def = entry.def;
        const bool root = def.policy.runAs == RunAs::root;
        // A disabled job will not start, and for a forced or keepNative one the check is waived.
        if (!def.enabled || entry.forcedEnable || def.policy.keepNative) {
            continue;
        }
        if (root && (!deps_.rootHelper || def.triggers.keepAlive.isActive())) {
            continue;
        }
        // Only a job still in the Idle phase can be held before it runs.
        if (!needsLaunchdCheck(entry, snapshot) || !entry.sup.phase.is<SupervisorPhase::Idle>()) {
            continue;
        }
        candidates.push_back(label);
        anyUser = anyUser || !root;
    }
    if (candidates.empty()) {
        co_return;
    }
    // The set starts empty but present, since no value would mean that launchd could not be read.
    // One query serves all user candidates, and with root candidates alone it is not made.
    LoadedLabels userLoaded = std::set<std::string>{};
    if (anyUser) {
        auto asking = offloadAwait<LoadedLabels>(probePool_, userQuery(deps_.loadedLabels));
        userLoaded = co_await std::move(asking);
    }
    // The loop goes over copied labels, not over jobs_, because jobs_ may change at each co_await.
    for (const auto& label : candidates) {
        if (stopped_) {
            co_return;
        }
        const auto it = jobs_.find(label);
        // A job that has gone, left Idle or been given a gate since the first pass is left as it
        // is.
        if (it == jobs_.end() || !it->second.sup.phase.is<SupervisorPhase::Idle>() || it->second.gate) {
            continue;
        }
        if (it->second.def.policy.runAs == RunAs::root) {
            auto asking =
                offloadAwait<std::optional<bool>>(probePool_, systemQuery(deps_.systemLabelLoaded, label));
            const auto loaded = co_await std::move(asking);
            if (!loaded) {
                holdJob(label, IPCErrorCode::launchdUnobserved,
                        "could not read launchd system state at start; enable with force to run it anyway");
            } else if (*loaded) {
                holdJob(label, IPCErrorCode::nativeLoaded,
                        "native launchd daemon " + label +
                            " is loaded; it was enabled in its file but would run twice (enable with force "
                            "to override)");
            }
            continue;
        }
        if (!userLoaded) {
            holdJob(label, IPCErrorCode::launchdUnobserved,
                    "could not read launchd state at start; enable with force to run it anyway");
        } else if (userLoaded->contains(label)) {
            holdJob(label, IPCErrorCode::nativeLoaded,
                    "native launchd job " + label +
                        " is loaded; it was enabled in its file but would run twice (enable with force to "
                        "override)");
        }
    }
}

// Serves both to choose the jobs for a retry and to check each again after a query. A nativeLoaded
// gate does not match.
bool Daemon::awaitingLaunchd(const std::string& label) const {
    const auto it = jobs_.find(label);
    return it != jobs_.end() && it->second.gate == "launchdUnobserved" && it->second.def.enabled &&
           !it->second.removing;
}

// Returns copies of the labels, so that retryGates can keep the list while it is suspended.
std::vector<std::string> Daemon::labelsAwaitingLaunchd() const {
    std::vector<std::string> labels;
    for (const auto& [label, entry] : jobs_) {
        if (awaitingLaunchd(label)) {
            labels.push_back(label);
        }
    }
    return labels;
}

void Daemon::scheduleGateRetry() {
    // One timer serves all waiting jobs: if ten are held in a row, the first call arms it and the
    // other nine return here.
    if (gateRetryTask_ || stopped_) {
        return;
    }
    // Zero marks a new series, which begins at the configured interval. retryGates sets zero after
    // a round without failure.
    if (gateRetryDelay_ == 0) {
        gateRetryDelay_ = config_.gateRetryInterval;
    }
    std::weak_ptr<Daemon> weak = weak_from_this();
    gateRetryTask_ = clock_->after(io_, DaemonClock::truncatedMilliseconds(gateRetryDelay_, 1), [weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        asio::co_spawn(self->io_, self->retryGates(), asio::detached);
    });
}

asio::awaitable<void> Daemon::retryGates() {
    // Holds the daemon until the coroutine ends, across each co_await below.
    auto keep = shared_from_this();
    // Cleared first, or scheduleGateRetry would take the finished timer for a pending one and arm
    // no new one.
    gateRetryTask_.reset();
    if (stopped_) {
        co_return;
    }
    const auto labels = labelsAwaitingLaunchd();
    if (labels.empty()) {
        gateRetryDelay_ = 0;
        co_return;
    }
    std::vector<std::string> rootLabels;
    std::vector<std::string> userLabels;
    // No suspension lies between collecting the labels and this lookup, so each is still in jobs_.
    for (const auto& label : labels) {
        (jobs_.at(label).def.policy.runAs == RunAs::root ? rootLabels : userLabels).push_back(label);
    }
    bool failed = false;
    if (!userLabels.empty()) {
        auto asking = offloadAwait<LoadedLabels>(probePool_, userQuery(deps_.loadedLabels));
        const auto loaded = co_await std::move(asking);
        if (stopped_) {
            co_return;
        }
        // One failed read leaves all the user jobs at their gates, and the root jobs are still
        // asked about below.
        if (!loaded) {
            failed = true;
        } else {
            for (const auto& label : userLabels) {
                // The owner may have disabled, removed, forced or re-gated
                // the job while launchd was asked.
                if (!awaitingLaunchd(label)) {
                    continue;
                }
                // The gate changes from launchdUnobserved to nativeLoaded, which takes the job out
                // of later retries.
                if (loaded->contains(label)) {
                    holdJob(label, IPCErrorCode::nativeLoaded,
                            "native launchd job " + label +
                                " is loaded; it would run twice (enable with force to override)");
                } else {
                    log_.info("job.gate.released", {{"label", label},
                                                    {"forced", "false"},
                                                    {"reason", "launchd readable, label not loaded"}});
                    releaseGate(label);
                }
            }
        }
    }
    for (const auto& label : rootLabels) {
        if (stopped_) {
            co_return;
        }
        auto asking =
            offloadAwait<std::optional<bool>>(probePool_, systemQuery(deps_.systemLabelLoaded, label));
        const auto loaded = co_await std::move(asking);
        if (stopped_) {
            co_return;
        }
        if (!awaitingLaunchd(label)) {
            continue;
        }
        // The loop goes on after a failure, so one unreadable label does not keep the other root
        // jobs waiting.
        if (!loaded) {
            failed = true;
        } else if (*loaded) {
            holdJob(label, IPCErrorCode::nativeLoaded,
                    "native launchd daemon " + label +
                        " is loaded; it would run twice (enable with force to override)");
        } else {
            log_.info("job.gate.released", {{"label", label},
                                            {"forced", "false"},
                                            {"reason", "launchd system readable, label not loaded"}});
            releaseGate(label);
        }
    }
    if (failed) {
        // With an interval of 5 and a cap of 30, for example, the delays are 5, 10, 20, 30 and
        // then 30 again. One failed query in the round is enough to double the delay.
        gateRetryDelay_ = std::min(config_.gateRetryCap, 2 * gateRetryDelay_);
        scheduleGateRetry();
    } else {
        gateRetryDelay_ = 0;
        // Another job may have been held while the queries ran. If its holdJob has already armed
        // the timer, this call does nothing.
        if (!labelsAwaitingLaunchd().empty()) {
            scheduleGateRetry();
        }
    }
}

}  // namespace marnow
