// The daemon's self-report (health), the owner's notice list (absorbed), and
// the cached Full Disk Access status that health reports.
//
// The Full Disk Access probe may block, so it runs on a queue of its own
// with a time-out; health never waits for it and reports the cached value
// ("unknown" until a probe has answered). A probe that does not answer in
// time makes the cache "unknown", logs "fda.probe.stuck" and raises one
// notice per distinct text; its late answer is dropped.
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <asio/post.hpp>
#include "MarnowPlatform/daemon/Daemon.hpp"

#include "MarnowPlatform/daemon/DaemonOffload.hpp"
#include "MarnowPlatform/ledger/KeychainLedgerSigner.hpp"

namespace marnow {
namespace {

// The serial queue of Full Disk Access probes. It lives as long as the
// process: a probe stuck on a hung volume must never hold up the
// destruction of a daemon.
asio::thread_pool& fullDiskAccessQueue() {
    static auto* queue = new asio::thread_pool(1);
    return *queue;
}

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

}  // namespace

// ---- Full Disk Access ----

void Daemon::refreshFullDiskAccess(Date now) {
    if (fdaCache_ && now - fdaCache_->at < config_.fullDiskAccessTTL) {
        return;
    }
    if (fdaRefreshing_ || stopped_ || !deps_.fullDiskAccess) {
        return;
    }
    fdaRefreshing_ = true;
    const std::string token = UUID::random().string();
    fdaToken_ = token;
    auto probe = deps_.fullDiskAccess;
    const std::string home = config_.home;
    std::weak_ptr<Daemon> weak = weak_from_this();
    // Not counted as pending work: a probe may never return, and nothing
    // waits for it.
    asio::post(fullDiskAccessQueue(), [weak, probe, home, token, &io = io_] {
        const FullDiskAccessStatus status = probe(home);
        asio::post(io, [weak, status, token] {
            if (auto self = weak.lock()) {
                self->fullDiskAccessProbeFinished(status, token);
            }
        });
    });
    clock_->after(io_, DaemonClock::truncatedMilliseconds(config_.fullDiskAccessProbeTimeout, 1),
                  [weak, token] {
                      if (auto self = weak.lock()) {
                          self->fullDiskAccessProbeTimedOut(token);
                      }
                  });
}

void Daemon::fullDiskAccessProbeFinished(FullDiskAccessStatus status, const std::string& token) {
    if (token != fdaToken_ || !fdaRefreshing_) {
        return;
    }
    fdaCache_ = FullDiskAccessCache{status, deps_.now()};
    fdaRefreshing_ = false;
}

void Daemon::fullDiskAccessProbeTimedOut(const std::string& token) {
    if (token != fdaToken_ || !fdaRefreshing_) {
        return;
    }
    fdaCache_ = FullDiskAccessCache{FullDiskAccessStatus::unknown, deps_.now()};
    fdaRefreshing_ = false;
    const std::string seconds = DaemonRules::secondsText(config_.fullDiskAccessProbeTimeout);
    log_.error("fda.probe.stuck", {{"timeoutSeconds", seconds}});
    const std::string text = "the Full Disk Access probe (opening ~/Library/Mail) did not return within " +
                             seconds + " s; health.fullDiskAccess reports unknown";
    const auto* last = mostRecentNotice(
        notices_.list(), [](const AbsorbedNotice& n) { return n.kind == "fullDiskAccessProbeStuck"; });
    if (last != nullptr && last->detail == text) {
        return;
    }
    notices_.append(AbsorbedNotice{"health", "fullDiskAccessProbeStuck", deps_.now().wholeSecondsSince1970(),
                                   config_.home + "/Library/Mail", false, false, text, std::nullopt});
}

// ---- health ----

LedgerKeyPinState Daemon::ledgerKeyPinState() const {
    // The signer the daemon's ledger files use: its own, or the process-wide one.
    const auto signer = LedgerFile(config_.supportDir, deps_.ledgerSigner).signer();
    if (const auto keychain = std::dynamic_pointer_cast<const KeychainLedgerSigner>(signer)) {
        return keychain->pinState();
    }
    return LedgerKeyPinState::notChecked;
}

JSONValue Daemon::healthResult() {
    const Date now = deps_.now();
    refreshFullDiskAccess(now);

    std::int64_t enabled = 0;
    std::int64_t running = 0;
    std::int64_t invalid = static_cast<std::int64_t>(invalidFiles_.size());
    for (const auto& [label, entry] : jobs_) {
        enabled += entry.def.enabled ? 1 : 0;
        const auto& phase = entry.sup.phase;
        running += phase.is<SupervisorPhase::Running>() || phase.is<SupervisorPhase::Stopping>() ? 1 : 0;
        invalid += entry.invalidReasons.empty() ? 0 : 1;
    }

    std::vector<const LaunchInFlight*> inFlight;
    for (const auto& [token, launch] : launches_) {
        inFlight.push_back(&launch);
    }
    std::stable_sort(inFlight.begin(), inFlight.end(),
                     [](const LaunchInFlight* a, const LaunchInFlight* b) { return a->since < b->since; });
    JSONValue::Array launchItems;
    std::int64_t stalled = 0;
    for (const auto* launch : inFlight) {
        stalled += launch->stalled ? 1 : 0;
        launchItems.push_back(JSONValue::object({{"label", JSONValue(launch->label)},
                                                 {"ageSeconds", JSONValue(wholeSeconds(now - launch->since))},
                                                 {"stalled", JSONValue(launch->stalled)}}));
    }

    JSONValue::Array dropped;
    for (const auto& label : verdicts_.droppedForcedEnableLabels) {
        dropped.emplace_back(label);
    }
    JSONValue::Array alerts;
    for (auto& alert : healthAlerts()) {
        alerts.emplace_back(std::move(alert));
    }

    const auto cap = governor_.settings.maxConcurrentRuns;
    // Uptime counts on the monotonic clock: a wall-clock step does not change it.
    const double uptime = std::max(0.0, monotonicNow() - startedAt_);
    JSONValue::Object result{
        {"ok", JSONValue(true)},
        {"pid", JSONValue(static_cast<std::int64_t>(::getpid()))},
        {"bootSessionID", JSONValue(bootID_)},
        {"uptimeSeconds", JSONValue(wholeSeconds(uptime))},
        {"tick", JSONValue(tickCount_)},
        {"jobs", JSONValue(static_cast<std::int64_t>(jobs_.size()))},
        {"enabled", JSONValue(enabled)},
        {"running", JSONValue(running)},
        {"invalid", JSONValue(invalid)},
        {"watchdogSeconds", JSONValue(wholeSeconds(config_.watchdogSeconds))},
        {"governorCap", cap ? JSONValue(std::max<std::int64_t>(*cap, 1)) : JSONValue::null()},
        {"fullDiskAccess",
         JSONValue(std::string(rawValue(fdaCache_ ? fdaCache_->status : FullDiskAccessStatus::unknown)))},
        {"fullDiskAccessAgeSeconds",
         fdaCache_ ? JSONValue(wholeSeconds(std::max(0.0, now - fdaCache_->at))) : JSONValue::null()},
        {"ledger", JSONValue(verdicts_.ledgerStatus)},
        {"unapproved", JSONValue(static_cast<std::int64_t>(verdicts_.unapprovedFiles.size()))},
        {"unsignedLedgerEntries",
         JSONValue(static_cast<std::int64_t>(verdicts_.unsignedLedgerLabels.size()))},
        {"droppedForcedEnable", JSONValue(std::move(dropped))},
        {"ledgerKeyPin", JSONValue(std::string(rawValue(ledgerKeyPinState())))},
        {"launches", JSONValue::object(
                         {{"inFlight", JSONValue(std::move(launchItems))}, {"stalled", JSONValue(stalled)}})},
        {"alerts", JSONValue(std::move(alerts))},
        {"governor",
         JSONValue::object(
             {{"counted", JSONValue(governor_.runningCounted())},
              {"exempt", JSONValue(governor_.runningExempt())},
              {"queued", JSONValue(static_cast<std::int64_t>(governor_.queuedLabels().size()))}})},
    };
    return JSONValue(std::move(result));
}

std::vector<std::string> Daemon::healthAlerts() const {
    std::vector<std::string> alerts;

    std::vector<std::string> stalledLabels;
    for (const auto& [token, launch] : launches_) {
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

    std::vector<std::string> unsafe;
    std::vector<std::string> failing;
    const std::int64_t threshold = settings_.healthFailureThreshold;
    for (const auto& [label, entry] : jobs_) {  // ascending label order
        if (!entry.def.enabled) {
            continue;
        }
        if (entry.lastSkip && entry.lastSkip->starts_with("unsafePermissions:")) {
            unsafe.push_back(label + " (" + *entry.lastSkip + ")");
        }
        if (entry.consecutiveFailures >= threshold) {
            failing.push_back(label + " (last exit: " + exitText(entry.lastExit) + ")");
        }
    }
    if (!unsafe.empty()) {
        alerts.push_back("unsafe permissions: " + std::to_string(unsafe.size()) +
                         " enabled job(s) not started - " + joined(unsafe, "; "));
    }
    if (!failing.empty()) {
        alerts.push_back("repeated failures: " + std::to_string(failing.size()) +
                         " enabled job(s) exited non-zero or by signal " + std::to_string(threshold) +
                         "+ times in a row - " + joined(failing, "; "));
    }

    if (!verdicts_.droppedForcedEnableLabels.empty()) {
        alerts.push_back(
            "forcedEnable dropped for " + joined(verdicts_.droppedForcedEnableLabels, ", ") +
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

    const Date monotonic = monotonicNow();
    if (governor_.networkHeldUntil && monotonic < *governor_.networkHeldUntil) {
        alerts.push_back("waiting for the network at agent start: " +
                         std::to_string(governor_.queuedLabels().size()) + " start(s) held, at most " +
                         std::to_string(wholeSeconds(*governor_.networkHeldUntil - monotonic)) + " s more");
    }
    return alerts;
}

// ---- absorbed ----

JSONValue Daemon::absorbedResult() const {
    JSONValue::Array absorbed;
    for (const auto& notice : notices_.list()) {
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
    for (const PendingPlist& plist : plists_->pending()) {
        pending.push_back(JSONValue::object({{"label", JSONValue(plist.label)},
                                             {"plist", JSONValue(plist.plist)},
                                             {"system", JSONValue(plist.system)}}));
    }
    JSONValue::Array unapproved;
    for (const auto& [label, file] : verdicts_.unapprovedFiles) {  // ascending label order
        unapproved.push_back(JSONValue::object({{"label", JSONValue(label)},
                                                {"sha256", JSONValue(file.sha256)},
                                                {"reason", JSONValue(file.reason)}}));
    }
    return JSONValue::object({{"absorbed", JSONValue(std::move(absorbed))},
                              {"pending", JSONValue(std::move(pending))},
                              {"unapproved", JSONValue(std::move(unapproved))}});
}

}  // namespace marnow
