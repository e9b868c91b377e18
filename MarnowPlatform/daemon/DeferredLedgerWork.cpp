#include "MarnowPlatform/daemon/DeferredLedgerWork.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/daemon/DaemonAtomicWrite.hpp"
#include "MarnowPlatform/fs/ReadFile.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

constexpr std::int64_t kMaxPendingBytes = 1'048'575;
// The stop's flush waits up to 2 s for ledger.lock; the stop waits for it a
// little longer than that, and no more.
constexpr double kFlushLimitSeconds = 4;
constexpr std::string_view kPendingLabel = "ledger.pending";
constexpr std::string_view kMemoryOnlyText =
    "deferred ledger changes could not be written to disk because both follow-up files (ledger.pending.next, "
    "ledger.pending.next2) are unreadable; they exist only in memory and are lost if the daemon stops before "
    "the "
    "ledger lock frees up";

struct PendingWork {
    std::vector<std::string> removals;
    std::map<std::string, Markers> markers;
};

struct PendingFile {
    enum class State { missing, unreadable, readable };
    State state = State::missing;
    PendingWork work;
};

std::optional<PendingWork> decodePendingWork(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed.ok() || !parsed.value().isObject()) {
        return std::nullopt;
    }
    const JSONValue& root = parsed.value();
    const JSONValue* removals = root.find("removals");
    const JSONValue* markers = root.find("markers");
    if (removals == nullptr || !removals->isArray() || markers == nullptr || !markers->isObject()) {
        return std::nullopt;
    }
    PendingWork work;
    for (const auto& item : removals->asArray()) {
        if (!item.isString()) {
            return std::nullopt;
        }
        work.removals.push_back(item.asString());
    }
    for (const auto& [label, value] : markers->asObject()) {
        const JSONValue* forced = value.find("forcedEnable");
        const JSONValue* stopped = value.find("stoppedByOwner");
        if (!value.isObject() || forced == nullptr || !forced->isBool() || stopped == nullptr ||
            !stopped->isBool()) {
            return std::nullopt;
        }
        work.markers[label] = Markers{forced->asBool(), stopped->asBool()};
    }
    return work;
}

PendingFile readPendingFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return {PendingFile::State::missing, {}};
    }
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxPendingBytes) {
        return {PendingFile::State::unreadable, {}};
    }
    // The file may be swapped or grow after the lstat above: the read judges
    // the descriptor it reads.
    const FileRead file = readRegularFile(path, static_cast<std::size_t>(kMaxPendingBytes), Links::refuse);
    if (!file) {
        return {PendingFile::State::unreadable, {}};
    }
    const std::string& bytes = file.bytes;
    auto work = decodePendingWork(bytes);
    if (!work) {
        return {PendingFile::State::unreadable, {}};
    }
    return {PendingFile::State::readable, std::move(*work)};
}

std::string encodePendingWork(const std::set<std::string>& removals,
                              const std::map<std::string, Markers>& markers) {
    JSONValue::Array removalItems;
    for (const auto& label : removals) {  // a std::set: ascending
        removalItems.emplace_back(label);
    }
    JSONValue::Object markerItems;
    for (const auto& [label, m] : markers) {
        markerItems.emplace(label, JSONValue::object({{"forcedEnable", JSONValue(m.forcedEnable)},
                                                      {"stoppedByOwner", JSONValue(m.stoppedByOwner)}}));
    }
    return json::canonical(JSONValue::object(
        {{"markers", JSONValue(std::move(markerItems))}, {"removals", JSONValue(std::move(removalItems))}}));
}

// A file's work applied to the ledger: removals, then markers, where a file
// may keep or clear a force-enable the ledger already holds but never grant
// one.
void applyWork(HashLedger& ledger, const PendingWork& work) {
    for (const auto& label : work.removals) {
        ledger.remove(label);
    }
    for (const auto& [label, m] : work.markers) {
        ledger.setMarkers(label, Markers{m.forcedEnable && ledger.forcedEnable(label), m.stoppedByOwner});
    }
}

}  // namespace

// ---- Changes that may have to wait ----

void DeferredLedgerWork::removeLabel(const std::string& label) {
    Daemon& d = daemon_;
    const LedgerFile ledgerFile(d.config().supportDir, d.deps().ledgerSigner);
    try {
        if (!ledgerFile.tryUpdate([&](HashLedger& ledger) { ledger.remove(label); })) {
            removals_.insert(label);
            markers_.erase(label);
            persist();
            scheduleRetry();
        }
    } catch (const std::exception& e) {
        d.log().error("ledger.remove.failed", {{"label", label}, {"error", e.what()}});
    }
    d.jobs().verdicts().cachedMarkers.erase(label);
    if (!removals_.contains(label) && markers_.erase(label) > 0) {
        persist();
    }
}

void DeferredLedgerWork::recordMarkers(const std::string& label, Markers m) {
    Daemon& d = daemon_;
    auto& cachedMarkers = d.jobs().verdicts().cachedMarkers;
    const auto cached = cachedMarkers.find(label);
    const bool unchanged = cached != cachedMarkers.end() ? cached->second == m : m.isEmpty();
    if (unchanged) {
        if (markers_.erase(label) > 0) {
            persist();
        }
        return;
    }
    const LedgerFile ledgerFile(d.config().supportDir, d.deps().ledgerSigner);
    try {
        if (ledgerFile.tryUpdate([&](HashLedger& ledger) { ledger.setMarkers(label, m); })) {
            lastFailure_.clear();
            if (m.isEmpty()) {
                cachedMarkers.erase(label);
            } else {
                cachedMarkers[label] = m;
            }
            if (markers_.erase(label) > 0) {
                persist();
            }
        } else {
            markers_[label] = m;
            persist();
            scheduleRetry();
        }
    } catch (const std::exception& e) {
        markerFailed(label, e.what());
    }
}

void DeferredLedgerWork::markerFailed(const std::string& label, const std::string& error) {
    failedThisRound_ = true;
    if (error == lastFailure_) {
        return;
    }
    lastFailure_ = error;
    daemon_.log().error("ledger.marker.failed", {{"label", label}, {"error", error}});
}

// ---- Writing the pending state ----

bool DeferredLedgerWork::persist() {
    const std::string base = daemon_.layout().ledgerPending();
    std::string target = base;
    if (reconcileRequired_) {
        const std::string next = daemon_.layout().ledgerPendingNext();
        const std::string next2 = daemon_.layout().ledgerPendingNext2();
        if (readPendingFile(next).state != PendingFile::State::unreadable) {
            target = next;
        } else if (readPendingFile(next2).state != PendingFile::State::unreadable) {
            target = next2;
        } else {
            daemon_.log().error("ledger.pending.write.refused", {});
            const auto* last =
                mostRecentNotice(daemon_.health().notices().list(),
                                 [](const AbsorbedNotice& n) { return n.kind == "ledgerPendingMemoryOnly"; });
            if (last == nullptr || last->detail != std::string(kMemoryOnlyText)) {
                daemon_.health().notices().append(
                    AbsorbedNotice{std::string(kPendingLabel), "ledgerPendingMemoryOnly",
                                   daemon_.now().wholeSecondsSince1970(), next, false, false,
                                   std::string(kMemoryOnlyText), std::nullopt});
            }
            return false;
        }
    }
    if (removals_.empty() && markers_.empty()) {
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
            daemon_.log().error("ledger.pending.write.failed",
                                {{"error", "unlink " + target + ": " + std::strerror(errno)}});
            return false;
        }
        return true;
    }
    try {
        daemonAtomicWrite(encodePendingWork(removals_, markers_), target);
    } catch (const std::exception& e) {
        daemon_.log().error("ledger.pending.write.failed", {{"error", e.what()}});
        return false;
    }
    return true;
}

// ---- Applying deferred files ----

namespace {

// Merges a file's work into memory: every removal; a marker change only for
// a label without one in memory (the change in memory is newer). A
// force-enable is kept only when the ledger already holds it.
void mergeWork(const PendingWork& work, std::set<std::string>& removals,
               std::map<std::string, Markers>& markers, const HashLedger::LoadResult& ledger) {
    removals.insert(work.removals.begin(), work.removals.end());
    const HashLedger* current = ledger.ifOk();
    for (const auto& [label, m] : work.markers) {
        if (!markers.contains(label)) {
            const bool granted = current != nullptr && current->forcedEnable(label);
            markers[label] = Markers{m.forcedEnable && granted, m.stoppedByOwner};
        }
    }
}

}  // namespace

void DeferredLedgerWork::apply(double wait) {
    const std::string base = daemon_.layout().ledgerPending();
    const LedgerFile ledgerFile(daemon_.config().supportDir, daemon_.deps().ledgerSigner);
    {
        std::optional<HashLedger::LoadResult> ledger;
        for (const std::string& path :
             {daemon_.layout().ledgerPendingNext(), daemon_.layout().ledgerPendingNext2()}) {
            const auto file = readPendingFile(path);
            if (file.state == PendingFile::State::readable) {
                if (!ledger) {
                    ledger = ledgerFile.read();
                }
                mergeWork(file.work, removals_, markers_, *ledger);
            }
        }
    }

    const auto file = readPendingFile(base);
    switch (file.state) {
        case PendingFile::State::missing:
            reconcileRequired_ = false;
            foldFollowUpFiles();
            return;
        case PendingFile::State::unreadable:
            reconcileUnreadable(base, wait);
            return;
        case PendingFile::State::readable:
            break;
    }
    try {
        ledgerFile.update(wait, [&](HashLedger& ledger) { applyWork(ledger, file.work); });
    } catch (const std::exception& e) {
        reconcileRequired_ = true;
        daemon_.log().error("ledger.pending.apply.failed", {{"error", e.what()}});
        raiseCorruptNotice("the deferred ledger changes of an earlier run (" +
                           std::to_string(file.work.removals.size()) + " removal(s), " +
                           std::to_string(file.work.markers.size()) +
                           " marker change(s)) could not be applied: " + e.what());
        return;
    }
    ::unlink(base.c_str());
    reconcileRequired_ = false;
    daemon_.log().info("ledger.pending.applied", {{"removals", std::to_string(file.work.removals.size())},
                                                  {"markers", std::to_string(file.work.markers.size())}});
    foldFollowUpFiles();
}

void DeferredLedgerWork::foldFollowUpFiles() {
    std::vector<std::string> merged;
    std::optional<HashLedger::LoadResult> ledger;
    for (const std::string& path :
         {daemon_.layout().ledgerPendingNext(), daemon_.layout().ledgerPendingNext2()}) {
        const auto file = readPendingFile(path);
        if (file.state == PendingFile::State::missing) {
            continue;
        }
        if (file.state == PendingFile::State::readable) {
            if (!ledger) {
                ledger = LedgerFile(daemon_.config().supportDir, daemon_.deps().ledgerSigner).read();
            }
            mergeWork(file.work, removals_, markers_, *ledger);
            merged.push_back(path);
            continue;
        }
        reconcileUnreadable(path, 0);
        if (reconcileRequired_) {
            return;
        }
    }
    if (!merged.empty() && persist()) {
        for (const auto& path : merged) {
            ::unlink(path.c_str());
        }
    }
    if (!removals_.empty() || !markers_.empty()) {
        scheduleRetry();
    }
}

void DeferredLedgerWork::reconcileUnreadable(const std::string& path, double wait) {
    const auto hasJobFile = [&](const std::string& label) {
        struct stat st {};
        return ::lstat(daemon_.layout().jobFile(label).c_str(), &st) == 0;
    };
    std::int64_t dropped = 0;
    try {
        LedgerFile(daemon_.config().supportDir, daemon_.deps().ledgerSigner)
            .update(wait, [&](HashLedger& ledger) {
                dropped = 0;
                std::erase_if(ledger.jobs, [&](const auto& item) {
                    const bool drop = !hasJobFile(item.first);
                    dropped += drop ? 1 : 0;
                    return drop;
                });
                std::erase_if(ledger.markers, [&](const auto& item) { return !hasJobFile(item.first); });
            });
    } catch (const std::exception& e) {
        reconcileRequired_ = true;
        daemon_.log().error("ledger.pending.reconcile.failed", {{"error", e.what()}});
        raiseCorruptNotice(
            std::string(
                "the file of deferred ledger changes (ledger.pending) could not be read and the ledger could "
                "NOT be reconciled with the job files: ") +
            e.what() + ". The file was left in place");
        return;
    }
    const std::string aside = path + ".corrupt-" + std::to_string(daemon_.now().wholeSecondsSince1970());
    const bool moved = ::rename(path.c_str(), aside.c_str()) == 0;
    reconcileRequired_ = false;
    daemon_.log().error("ledger.pending.unreadable",
                        {{"path", path}, {"movedAside", moved ? "true" : "false"}});
    daemon_.health().notices().append(AbsorbedNotice{
        std::string(kPendingLabel), "ledgerPendingCorrupt", daemon_.now().wholeSecondsSince1970(),
        moved ? aside : path, false, false,
        "the file of deferred ledger changes could not be read; " +
            (moved ? "it was moved aside to " + aside : std::string("it could NOT be moved aside")) +
            "; the ledger was reconciled with the job files and " + std::to_string(dropped) +
            (dropped == 1 ? " entry" : " entries") + " without a job file were dropped",
        std::nullopt});
}

void DeferredLedgerWork::raiseCorruptNotice(const std::string& text) {
    const std::string detail = text + ". Until it succeeds NO job file is treated as approved";
    const auto* last = mostRecentNotice(daemon_.health().notices().list(),
                                        [](const AbsorbedNotice& n) { return n.label == kPendingLabel; });
    if (last != nullptr && last->detail == detail) {
        return;
    }
    daemon_.health().notices().append(AbsorbedNotice{
        std::string(kPendingLabel), "ledgerPendingCorrupt", daemon_.now().wholeSecondsSince1970(),
        daemon_.layout().ledgerPending(), false, false, detail, std::nullopt});
    scheduleRetry();
}

// ---- Retries ----

void DeferredLedgerWork::scheduleRetry() {
    if (retryTask_ || daemon_.stopped()) {
        return;
    }
    const double delay = reconcileRequired_ ? reconcileRetryDelay_ : retryDelay_;
    retryTask_ = daemon_.after(DaemonClock::truncatedMilliseconds(delay, 0),
                               [](Daemon& d) { d.ledgerWork().retry(); });
}

void DeferredLedgerWork::retry() {
    retryTask_.reset();
    if (daemon_.stopped()) {
        return;
    }
    if (reconcileRequired_) {
        apply(0);
        if (reconcileRequired_) {
            reconcileRetryDelay_ = std::min(2 * reconcileRetryDelay_, 5.0);
            scheduleRetry();
            return;
        }
        reconcileRetryDelay_ = 0.25;
        if (daemon_.ready()) {
            daemon_.jobs().reload(false);
        }
        if (!markers_.empty() || !removals_.empty()) {
            scheduleRetry();
        }
        return;
    }

    failedThisRound_ = false;
    std::vector<std::string> markerLabels;
    for (const auto& [label, m] : markers_) {
        markerLabels.push_back(label);
    }
    for (const auto& label : markerLabels) {
        if (daemon_.jobs().contains(label)) {
            daemon_.jobs().recordMarkers(label);
        } else {
            markers_.erase(label);
            persist();
        }
    }

    const LedgerFile ledgerFile(daemon_.config().supportDir, daemon_.deps().ledgerSigner);
    bool dropped = false;
    const std::vector<std::string> removals(removals_.begin(), removals_.end());
    for (const auto& label : removals) {
        if (!daemon_.jobs().contains(label)) {
            try {
                if (!ledgerFile.tryUpdate([&](HashLedger& ledger) { ledger.remove(label); })) {
                    continue;
                }
            } catch (const std::exception&) {
                failedThisRound_ = true;
                continue;
            }
        }
        removals_.erase(label);
        dropped = true;
    }
    if (dropped) {
        persist();
    }
    // A busy lock is tried again soon; a ledger that refuses the change is
    // tried less and less often, up to kMaxRetryDelay.
    retryDelay_ = failedThisRound_ ? std::min(2 * retryDelay_, kMaxRetryDelay) : kFirstRetryDelay;
    cancelTimer(retryTask_);  // one armed by this round's own deferrals
    if (!markers_.empty() || !removals_.empty()) {
        scheduleRetry();
    }
}

// ---- The last flush at stop ----

asio::awaitable<void> DeferredLedgerWork::flush() {
    if (removals_.empty() && markers_.empty()) {
        co_return;
    }
    const std::string supportDir = daemon_.config().supportDir;
    auto signer = daemon_.deps().ledgerSigner;
    const std::set<std::string> removals = removals_;
    const std::map<std::string, Markers> markers = markers_;
    // On a pool of its own, bounded: work that hangs elsewhere never holds
    // up a stop, and what is not flushed stays in ledger.pending for the
    // next daemon.
    auto flushing = daemon_.pools().runFor<bool>(
        daemon_.pools().flush(), DaemonClock::roundedUpMilliseconds(kFlushLimitSeconds),
        [supportDir, signer, removals, markers] {
            try {
                LedgerFile(supportDir, signer).update(2.0, [&](HashLedger& ledger) {
                    for (const auto& label : removals) {
                        ledger.remove(label);
                    }
                    for (const auto& [label, m] : markers) {
                        ledger.setMarkers(label, m);
                    }
                });
                return true;
            } catch (...) {
                return false;
            }
        });
    const std::optional<bool> flushed = co_await std::move(flushing);
    if (flushed.value_or(false)) {
        removals_.clear();
        markers_.clear();
        persist();
    }
}

}  // namespace marnow
