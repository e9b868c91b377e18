#include "MarnowPlatform/daemon/HealthReport.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <asio/post.hpp>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/ledger/KeychainLedgerSigner.hpp"

namespace marnow {
namespace {

std::int64_t wholeSeconds(double seconds) {
    return static_cast<std::int64_t>(std::trunc(seconds));
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out += (i == 0 ? "" : std::string(separator)) + parts[i];
    }
    return out;
}

std::string exitText(const std::optional<RecordedExit>& recorded) {
    if (recorded) {
        if (const auto kind = recorded->kind()) {
            if (kind->isStatus()) {
                return "exit " + std::to_string(kind->value());
            }
            if (kind->isSignal()) {
                return "signal " + std::to_string(kind->value());
            }
        }
    }
    return "unknown";
}

// Whether the job's definition names the path: a required path, its quit
// sentinel, a keep-alive or watched path, or a log.
bool namesPath(const JobDefinition& def, const std::string& path) {
    const auto& paths = def.policy.requiresPaths;
    const auto& watched = def.triggers.watchPaths;
    return def.policy.quitSentinel == path || std::find(paths.begin(), paths.end(), path) != paths.end() ||
           def.triggers.keepAlive.pathState.contains(path) ||
           std::find(watched.begin(), watched.end(), path) != watched.end() || def.stdoutPath == path ||
           def.stderrPath == path;
}

}  // namespace

HealthReport::HealthReport(Daemon& daemon)
    // A probe stuck on a hung volume keeps its thread; it never holds up the
    // daemon (BlockingPool threads are never waited for).
    : daemon_(daemon),
      notices_(daemon.config().supportDir, daemon.config().maxAbsorbedNotices, daemon.log()),
      queue_(std::make_unique<BlockingPool>("marnow.fdaprobe", 1)) {}

// ---- Full Disk Access ----

void HealthReport::refreshFullDiskAccess(Date now) {
    Daemon& d = daemon_;
    if (cache_ && now - cache_->at < d.config().fullDiskAccessTTL) {
        return;
    }
    if (current_ || d.stopped() || !d.deps().fullDiskAccess) {
        return;
    }
    auto probe = std::make_shared<Probe>();
    current_ = probe;
    std::weak_ptr<Daemon> weak = d.weak_from_this();
    // Not counted as pending work: a probe may never return, and nothing
    // waits for it. Its answer goes back through the pools' gate, so one
    // that returns after the daemon is gone posts nothing.
    d.pools().offloadUncounted(
        *queue_, [run = d.deps().fullDiskAccess, home = d.config().home] { return run(home); },
        [weak, probe](FullDiskAccessStatus status) {
            if (auto self = weak.lock()) {
                self->health().probeFinished(probe, status);
            }
        });
    d.after(DaemonClock::truncatedMilliseconds(d.config().fullDiskAccessProbeTimeout, 1),
            [probe](Daemon& self) { self.health().probeTimedOut(probe); });
}

void HealthReport::probeFinished(const std::shared_ptr<Probe>& probe, FullDiskAccessStatus status) {
    if (probe != current_) {
        return;
    }
    cache_ = FullDiskAccessCache{status, daemon_.now()};
    current_.reset();
}

void HealthReport::probeTimedOut(const std::shared_ptr<Probe>& probe) {
    Daemon& d = daemon_;
    if (probe != current_) {
        return;
    }
    cache_ = FullDiskAccessCache{FullDiskAccessStatus::unknown, d.now()};
    current_.reset();
    const std::string seconds = DaemonRules::secondsText(d.config().fullDiskAccessProbeTimeout);
    d.log().error("fda.probe.stuck", {{"timeoutSeconds", seconds}});
    const std::string text =
        "the probe of a protected folder (opening ~/Library/Mail) did not return within " + seconds +
        " s; health.fullDiskAccess reports unknown";
    const auto* last = mostRecentNotice(d.health().notices().list(), [](const AbsorbedNotice& n) {
        return n.kind == "fullDiskAccessProbeStuck";
    });
    if (last != nullptr && last->detail == text) {
        return;
    }
    d.health().notices().append(
        AbsorbedNotice{"health", "fullDiskAccessProbeStuck", d.now().wholeSecondsSince1970(),
                       d.config().home + "/Library/Mail", false, false, text, std::nullopt});
}

// ---- health ----

LedgerKeyPinState HealthReport::ledgerKeyPinState() const {
    // The signer the daemon's ledger files use: its own, or the process-wide one.
    const auto signer = LedgerFile(daemon_.config().supportDir, daemon_.deps().ledgerSigner).signer();
    if (const auto keychain = std::dynamic_pointer_cast<const KeychainLedgerSigner>(signer)) {
        return keychain->pinState();
    }
    return LedgerKeyPinState::notChecked;
}

JSONValue HealthReport::result() {
    Daemon& d = daemon_;
    const Date now = d.now();
    refreshFullDiskAccess(now);

    std::int64_t enabled = 0;
    std::int64_t running = 0;
    for (const auto& [label, entry] : d.jobs().entries()) {
        enabled += entry.def.enabled ? 1 : 0;
        const auto& phase = entry.sup.phase;
        running += phase.is<SupervisorPhase::Running>() || phase.is<SupervisorPhase::Stopping>() ? 1 : 0;
    }

    JSONValue::Array launchItems;
    std::int64_t stalled = 0;
    for (const auto& launch : d.launches().inFlight()) {
        stalled += launch.stalled ? 1 : 0;
        launchItems.push_back(JSONValue::object({{"label", JSONValue(launch.label)},
                                                 {"ageSeconds", JSONValue(wholeSeconds(now - launch.since))},
                                                 {"stalled", JSONValue(launch.stalled)}}));
    }

    JSONValue::Array dropped;
    for (const auto& label : d.jobs().verdicts().droppedForcedEnableLabels) {
        dropped.emplace_back(label);
    }
    JSONValue::Array alertItems;
    for (auto& alert : alerts()) {
        alertItems.emplace_back(std::move(alert));
    }

    const auto cap = d.governor().settings.maxConcurrentRuns;
    // Uptime counts on the monotonic clock: a wall-clock step does not change it.
    const double uptime = std::max(0.0, d.monotonicNow() - d.startedAt());
    JSONValue::Object result{
        {"ok", JSONValue(true)},
        {"pid", JSONValue(static_cast<std::int64_t>(::getpid()))},
        {"bootSessionID", JSONValue(d.bootID())},
        {"uptimeSeconds", JSONValue(wholeSeconds(uptime))},
        {"tick", JSONValue(d.ticker().count())},
        {"jobs", JSONValue(static_cast<std::int64_t>(d.jobs().size()))},
        {"enabled", JSONValue(enabled)},
        {"running", JSONValue(running)},
        {"invalid", JSONValue(d.jobs().invalidCount())},
        {"watchdogSeconds", JSONValue(wholeSeconds(d.config().watchdogSeconds))},
        {"governorCap", cap ? JSONValue(std::max<std::int64_t>(*cap, 1)) : JSONValue::null()},
        {"fullDiskAccess",
         JSONValue(std::string(rawValue(cache_ ? cache_->status : FullDiskAccessStatus::unknown)))},
        {"fullDiskAccessAgeSeconds",
         cache_ ? JSONValue(wholeSeconds(std::max(0.0, now - cache_->at))) : JSONValue::null()},
        {"ledger", JSONValue(d.jobs().verdicts().ledgerStatus)},
        {"unapproved", JSONValue(static_cast<std::int64_t>(d.jobs().verdicts().unapprovedFiles.size()))},
        {"unsignedLedgerEntries",
         JSONValue(static_cast<std::int64_t>(d.jobs().verdicts().unsignedLedgerLabels.size()))},
        {"droppedForcedEnable", JSONValue(std::move(dropped))},
        {"ledgerKeyPin", JSONValue(std::string(rawValue(ledgerKeyPinState())))},
        {"launches", JSONValue::object(
                         {{"inFlight", JSONValue(std::move(launchItems))}, {"stalled", JSONValue(stalled)}})},
        {"alerts", JSONValue(std::move(alertItems))},
        {"governor",
         JSONValue::object(
             {{"counted", JSONValue(d.governor().runningCounted())},
              {"exempt", JSONValue(d.governor().runningExempt())},
              {"queued", JSONValue(static_cast<std::int64_t>(d.governor().queuedLabels().size()))}})},
    };
    return JSONValue(std::move(result));
}

std::vector<std::string> HealthReport::alerts() const {
    Daemon& d = daemon_;
    std::vector<std::string> alerts;

    std::vector<std::string> stalledLabels;
    for (const auto& launch : d.launches().inFlight()) {
        if (launch.stalled) {
            stalledLabels.push_back(launch.label);
        }
    }
    std::sort(stalledLabels.begin(), stalledLabels.end());
    if (!stalledLabels.empty()) {
        alerts.push_back("launches stalled: " + std::to_string(stalledLabels.size()) + " (" +
                         joined(stalledLabels, ", ") +
                         ") - a log path or working directory is on a volume that is not answering");
    }

    if (const auto silent = d.pathChecks().notAnswering(); !silent.empty()) {
        std::vector<std::string> items;
        for (const auto& [path, since] : silent) {
            std::vector<std::string> labels;
            for (const auto& [label, entry] : d.jobs().entries()) {  // ascending label order
                if (namesPath(entry.def, path)) {
                    labels.push_back(label);
                }
            }
            items.push_back(labels.empty() ? path : path + " for " + joined(labels, ", "));
        }
        alerts.push_back(
            "paths not answering: " + std::to_string(silent.size()) + " (" + joined(items, "; ") +
            ") - their volume does not answer; the jobs that need them wait, and each is checked "
            "again");
    }

    std::vector<std::string> unsafe;
    std::vector<std::string> failing;
    std::vector<std::string> rootRefused;
    const std::int64_t threshold = d.settings().healthFailureThreshold;
    for (const auto& [label, entry] : d.jobs().entries()) {  // ascending label order
        if (!entry.def.enabled) {
            continue;
        }
        if (entry.book.lastSkip && entry.book.lastSkip->starts_with("unsafePermissions:")) {
            unsafe.push_back(label + " (" + *entry.book.lastSkip + ")");
        }
        if (entry.rootRefusal && !entry.removing) {
            rootRefused.push_back(label + " (" + *entry.rootRefusal + ")");
        }
        if (entry.book.consecutiveFailures >= threshold) {
            failing.push_back(label + " (last exit: " + exitText(entry.book.lastExit) + ")");
        }
    }
    if (!unsafe.empty()) {
        alerts.push_back("unsafe permissions: " + std::to_string(unsafe.size()) +
                         " enabled job(s) not started - " + joined(unsafe, "; "));
    }
    if (!rootRefused.empty()) {
        alerts.push_back("root jobs not started: " + std::to_string(rootRefused.size()) +
                         " enabled root job(s) the privileged helper did not start - " +
                         joined(rootRefused, "; "));
    }
    if (!failing.empty()) {
        alerts.push_back("repeated failures: " + std::to_string(failing.size()) +
                         " enabled job(s) exited non-zero or by signal " + std::to_string(threshold) +
                         "+ times in a row - " + joined(failing, "; "));
    }

    if (!d.jobs().verdicts().droppedForcedEnableLabels.empty()) {
        alerts.push_back(
            "forcedEnable dropped for " + joined(d.jobs().verdicts().droppedForcedEnableLabels, ", ") +
            ": the ledger file was not sealed, so a force-enable in it is not trusted; re-apply it if "
            "still wanted");
    }

    switch (ledgerKeyPinState()) {
        case LedgerKeyPinState::mismatch:
            alerts.emplace_back(
                "ledger key pin mismatch: the keychain key is not the pinned one (substituted?); nothing is "
                "signed. "
                "Recover with 'marnowctl ledger rekey' after review");
            break;
        case LedgerKeyPinState::untrusted:
            alerts.emplace_back(
                "ledger key pin untrusted: the pin file or a directory above it is not root-owned or is "
                "malformed; "
                "nothing is signed");
            break;
        default:
            break;
    }

    const Date monotonic = d.monotonicNow();
    const Governor& governor = d.governor();
    if (governor.networkHeldUntil && monotonic < *governor.networkHeldUntil) {
        alerts.push_back("waiting for the network at daemon start: " +
                         std::to_string(governor.queuedLabels().size()) + " start(s) held, at most " +
                         std::to_string(wholeSeconds(*governor.networkHeldUntil - monotonic)) + " s more");
    }
    return alerts;
}

// ---- absorbed ----

JSONValue HealthReport::absorbed() const {
    JSONValue::Array absorbed;
    for (const auto& notice : daemon_.health().notices().list()) {
        absorbed.push_back(
            JSONValue::object({{"label", JSONValue(notice.label)},
                               {"kind", JSONValue(notice.kind)},
                               {"at", JSONValue(notice.at)},
                               {"plist", JSONValue(notice.plist)},
                               {"system", JSONValue(notice.system)},
                               {"wasLoaded", JSONValue(notice.wasLoaded)},
                               {"detail", notice.detail ? JSONValue(*notice.detail) : JSONValue::null()}}));
    }
    JSONValue::Array pending;
    for (const PendingPlist& plist : daemon_.externalPlists().pending()) {
        pending.push_back(JSONValue::object({{"label", JSONValue(plist.label)},
                                             {"plist", JSONValue(plist.plist)},
                                             {"system", JSONValue(plist.system)}}));
    }
    JSONValue::Array unapproved;
    for (const auto& [label, file] : daemon_.jobs().verdicts().unapprovedFiles) {  // ascending label order
        unapproved.push_back(JSONValue::object({{"label", JSONValue(label)},
                                                {"sha256", JSONValue(file.sha256)},
                                                {"reason", JSONValue(file.reason)}}));
    }
    return JSONValue::object({{"absorbed", JSONValue(std::move(absorbed))},
                              {"pending", JSONValue(std::move(pending))},
                              {"unapproved", JSONValue(std::move(unapproved))}});
}

}  // namespace marnow
