// Deferred ledger changes: a ledger removal or marker change that found
// ledger.lock held by another program waits in memory and in
// <supportDir>/ledger.pending, and is applied by a retry, by the next
// start-up or by the last flush at stop.
//
// While a file of deferred changes could be neither applied nor reconciled
// (reconcile required), later writes go to ledger.pending.next (or .next2
// when .next exists but cannot be read), never over the unapplied file, and
// the job scan approves no job file at all.
//
// File form, all three files: {"markers":{"<label>":{"forcedEnable":b,
// "stoppedByOwner":b}},"removals":["<label>",...]}: compact, sorted keys,
// slashes plain, no final newline. A file is readable only when it is a
// regular file (not a link) under 1 MiB whose bytes decode to exactly that
// shape; anything else is set aside as <file>.corrupt-<seconds> after the
// ledger has been reconciled with the job files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/daemon/DaemonAtomicWrite.hpp"
#include "MarnowPlatform/daemon/DaemonOffload.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

// One byte less than 1 MiB (1,048,576), so a file of exactly 1 MiB is refused.
constexpr std::int64_t kMaxPendingBytes = 1'048'575;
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

// Missing and unreadable are kept apart because they lead to opposite results: a missing file
// clears the need to reconcile, an unreadable one forces it. The work is filled only for a
// readable file.
struct PendingFile {
    enum class State { missing, unreadable, readable };
    State state = State::missing;
    PendingWork work;
};

// Takes all or nothing: one removal that is not a string, or one marker without its two booleans,
// rejects the whole file. A partly read file would otherwise pass as complete and its remaining
// changes would be lost.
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

// Reads a file of deferred changes and sorts it into one of the three states; failures are
// returned as a state and not thrown. It uses lstat, so a link is judged as a link and comes out
// as unreadable.
PendingFile readPendingFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return {PendingFile::State::missing, {}};
    }
    // The size is checked before anything is read, and again in the loop, since the file can grow
    // in between. 1,048,575 bytes pass and 1,048,576 do not.
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxPendingBytes) {
        return {PendingFile::State::unreadable, {}};
    }
    // With O_NOFOLLOW the open also fails if a link has taken the file's place since the lstat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return {PendingFile::State::unreadable, {}};
    }
    std::string bytes;
    char buffer[65536];
    bool failed = false;
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it delivered data; this is no error, so it is tried
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<std::int64_t>(bytes.size()) > kMaxPendingBytes) {
            failed = true;  // it grew while being read
            break;
        }
    }
    ::close(fd);
    // Checked only after the close, so that the descriptor is released on the failure path too.
    if (failed) {
        return {PendingFile::State::unreadable, {}};
    }
    auto work = decodePendingWork(bytes);
    if (!work) {
        return {PendingFile::State::unreadable, {}};
    }
    return {PendingFile::State::readable, std::move(*work)};
}

// Both containers are sorted, so equal work gives equal bytes. The removal "b" and a force-enable
// marker for "a" give
// {"markers":{"a":{"forcedEnable":true,"stoppedByOwner":false}},"removals":["b"]}.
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
        // A file that says true while the ledger says false yields false; true with true stays
        // true; false in the file clears it. The stopped marker is taken over as it stands.
        ledger.setMarkers(label, Markers{m.forcedEnable && ledger.forcedEnable(label), m.stoppedByOwner});
    }
}

}  // namespace

// ---- Writing the pending state ----

bool Daemon::persistPendingLedgerWork() {
    // Writes the whole of the pending changes in memory, not just the latest one, and returns true
    // when the disk matches. On false the changes are still in memory.
    const std::string base = config_.supportDir + "/ledger.pending";
    std::string target = base;
    if (ledgerReconcileRequired_) {
        const std::string next = base + ".next";
        const std::string next2 = base + ".next2";
        // A missing follow-up file is as good a target as a readable one. Overwriting a readable
        // one loses nothing, because applyPendingLedgerWork merges it into memory before it sets
        // the reconcile flag.
        if (readPendingFile(next).state != PendingFile::State::unreadable) {
            target = next;
        } else if (readPendingFile(next2).state != PendingFile::State::unreadable) {
            target = next2;
        } else {
            log_.error("ledger.pending.write.refused", {});
            const auto* last = mostRecentNotice(
                notices_.list(), [](const AbsorbedNotice& n) { return n.kind == "ledgerPendingMemoryOnly"; });
            // The notice is left out when the newest of its kind has the same text, so repeated
            // refusals do not fill the list.
            if (last == nullptr || last->detail != std::string(kMemoryOnlyText)) {
                notices_.append(AbsorbedNotice{std::string(kPendingLabel), "ledgerPendingMemoryOnly",
                                               deps_.now().wholeSecondsSince1970(), next, false, false,
                                               std::string(kMemoryOnlyText), std::nullopt});
            }
            return false;
        }
    }
    // With nothing pending the file is removed and not written empty. ENOENT is no failure, since
    // an absent file is what is wanted here.
    if (pendingLedgerRemovals_.empty() && pendingMarkers_.empty()) {
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
            log_.error("ledger.pending.write.failed",
                       {{"error", "unlink " + target + ": " + std::strerror(errno)}});
            return false;
        }
        return true;
    }
    try {
        daemonAtomicWrite(encodePendingWork(pendingLedgerRemovals_, pendingMarkers_), target);
    } catch (const std::exception& e) {
        log_.error("ledger.pending.write.failed", {{"error", e.what()}});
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
    // Null when the ledger could not be loaded; then no force-enable from the file is kept.
    const HashLedger* current = ledger.ifOk();
    for (const auto& [label, m] : work.markers) {
        // If memory says "a" was stopped by its owner and the file says it was not, memory wins.
        // The same test decides between two files: the first one merged that names a label sets
        // its marker.
        if (!markers.contains(label)) {
            const bool granted = current != nullptr && current->forcedEnable(label);
            markers[label] = Markers{m.forcedEnable && granted, m.stoppedByOwner};
        }
    }
}

}  // namespace

// Brings the files of an earlier run into the ledger. The follow-up files are merged into memory
// first, then ledger.pending is handled by its state. The outcome is left in
// ledgerReconcileRequired_, which retryPendingLedgerWork reads after the call.
void Daemon::applyPendingLedgerWork(double wait) {
    const std::string base = config_.supportDir + "/ledger.pending";
    const LedgerFile ledgerFile(config_.supportDir, deps_.ledgerSigner);
    {
        // Loaded when the first readable follow-up file needs it and then used for both, so
        // without such files the ledger is not read here.
        std::optional<HashLedger::LoadResult> ledger;
        for (const std::string& path : {base + ".next", base + ".next2"}) {
            const auto file = readPendingFile(path);
            if (file.state == PendingFile::State::readable) {
                if (!ledger) {
                    ledger = ledgerFile.read();
                }
                mergeWork(file.work, pendingLedgerRemovals_, pendingMarkers_, *ledger);
            }
        }
    }

    const auto file = readPendingFile(base);
    switch (file.state) {
        case PendingFile::State::missing:
            // No unapplied file stands in the way any more, so new writes may go to ledger.pending
            // again.
            ledgerReconcileRequired_ = false;
            foldFollowUpFiles();
            return;
        case PendingFile::State::unreadable:
            reconcileUnreadablePendingFile(base, wait);
            return;
        case PendingFile::State::readable:
            break;
    }
    try {
        ledgerFile.update(wait, [&](HashLedger& ledger) { applyWork(ledger, file.work); });
    } catch (const std::exception& e) {
        // Set before the notice is raised, because raisePendingCorruptNotice schedules a retry and
        // scheduleLedgerRetry picks its delay by this flag. The file stays on disk for that retry.
        ledgerReconcileRequired_ = true;
        log_.error("ledger.pending.apply.failed", {{"error", e.what()}});
        raisePendingCorruptNotice("the deferred ledger changes of an earlier run (" +
                                  std::to_string(file.work.removals.size()) + " removal(s), " +
                                  std::to_string(file.work.markers.size()) +
                                  " marker change(s)) could not be applied: " + e.what());
        return;
    }
    ::unlink(base.c_str());
    // Must be cleared before foldFollowUpFiles. While it is set, persistPendingLedgerWork writes
    // to a follow-up file, which foldFollowUpFiles would then unlink, and the merged work would be
    // gone from disk.
    ledgerReconcileRequired_ = false;
    log_.info("ledger.pending.applied", {{"removals", std::to_string(file.work.removals.size())},
                                         {"markers", std::to_string(file.work.markers.size())}});
    foldFollowUpFiles();
}

void Daemon::foldFollowUpFiles() {
    // Moves the follow-up files' work through memory into ledger.pending and leaves the ledger
    // itself to the retry scheduled at the end.
    const std::string base = config_.supportDir + "/ledger.pending";
    std::vector<std::string> merged;
    std::optional<HashLedger::LoadResult> ledger;
    for (const std::string& path : {base + ".next", base + ".next2"}) {
        const auto file = readPendingFile(path);
        if (file.state == PendingFile::State::missing) {
            continue;
        }
        if (file.state == PendingFile::State::readable) {
            if (!ledger) {
                ledger = LedgerFile(config_.supportDir, deps_.ledgerSigner).read();
            }
            // applyPendingLedgerWork has usually merged the same file already. A second merge does
            // no harm: the removals are a set, and labels with a marker in memory are skipped.
            mergeWork(file.work, pendingLedgerRemovals_, pendingMarkers_, *ledger);
            merged.push_back(path);
            continue;
        }
        reconcileUnreadablePendingFile(path, 0);
        // The reconcile failed and has scheduled what follows, so the files merged so far stay on
        // disk as well.
        if (ledgerReconcileRequired_) {
            return;
        }
    }
    // The follow-up files are unlinked only once their work is safely in ledger.pending. If that
    // write fails they stay, and the next run can merge them again.
    if (!merged.empty() && persistPendingLedgerWork()) {
        for (const auto& path : merged) {
            ::unlink(path.c_str());
        }
    }
    if (!pendingLedgerRemovals_.empty() || !pendingMarkers_.empty()) {
        scheduleLedgerRetry();
    }
}

void Daemon::reconcileUnreadablePendingFile(const std::string& path, double wait) {
    // The list of removals in the file is lost, so the job files stand in for it: a ledger entry
    // or marker whose <label>.json does not exist is dropped. The deferred marker changes cannot
    // be recovered this way.
    const std::string jobsDir = config_.supportDir + "/jobs/";
    const auto hasJobFile = [&](const std::string& label) {
        struct stat st {};
        // lstat counts a link as present even when its target is gone, so its ledger entry is
        // kept.
        return ::lstat((jobsDir + label + ".json").c_str(), &st) == 0;
    };
    std::int64_t dropped = 0;
    try {
        LedgerFile(config_.supportDir, deps_.ledgerSigner).update(wait, [&](HashLedger& ledger) {
            // Counted afresh in each run of the callback, so a second run would not add to the
            // first.
            dropped = 0;
            std::erase_if(ledger.jobs, [&](const auto& item) {
                const bool drop = !hasJobFile(item.first);
                // Only job entries are counted: two of them and one marker without a job file give
                // 2 in the notice.
                dropped += drop ? 1 : 0;
                return drop;
            });
            std::erase_if(ledger.markers, [&](const auto& item) { return !hasJobFile(item.first); });
        });
    } catch (const std::exception& e) {
        ledgerReconcileRequired_ = true;
        log_.error("ledger.pending.reconcile.failed", {{"error", e.what()}});
        raisePendingCorruptNotice(
            std::string(
                "the file of deferred ledger changes (ledger.pending) could not be read and the ledger could "
                "NOT be reconciled with the job files: ") +
            e.what() + ". The file was left in place");
        return;
    }
    // The rename comes after the ledger update has succeeded; on failure the function has already
    // returned and the unreadable file is still under its own name for the next try.
    const std::string aside = path + ".corrupt-" + std::to_string(deps_.now().wholeSecondsSince1970());
    const bool moved = ::rename(path.c_str(), aside.c_str()) == 0;
    ledgerReconcileRequired_ = false;
    log_.error("ledger.pending.unreadable", {{"path", path}, {"movedAside", moved ? "true" : "false"}});
    notices_.append(AbsorbedNotice{
        std::string(kPendingLabel), "ledgerPendingCorrupt", deps_.now().wholeSecondsSince1970(),
        moved ? aside : path, false, false,
        "the file of deferred ledger changes could not be read; " +
            (moved ? "it was moved aside to " + aside : std::string("it could NOT be moved aside")) +
            "; the ledger was reconciled with the job files and " + std::to_string(dropped) +
            (dropped == 1 ? " entry" : " entries") + " without a job file were dropped",
        std::nullopt});
}

void Daemon::raisePendingCorruptNotice(const std::string& text) {
    const std::string detail = text + ". Until it succeeds NO job file is treated as approved";
    const auto* last =
        mostRecentNotice(notices_.list(), [](const AbsorbedNotice& n) { return n.label == kPendingLabel; });
    // A retry that fails with the same error builds the same text and stops here, so a long
    // failure gives one notice. An error with another text gives a new one.
    if (last != nullptr && last->detail == detail) {
        return;
    }
    notices_.append(AbsorbedNotice{
        std::string(kPendingLabel), "ledgerPendingCorrupt", deps_.now().wholeSecondsSince1970(),
        config_.supportDir + "/ledger.pending", false, false, detail, std::nullopt});
    scheduleLedgerRetry();
}

// ---- Retries ----

void Daemon::scheduleLedgerRetry() {
    // One timer serves both kinds of retry; further calls while it is pending do nothing.
    if (ledgerRetryTask_ || stopped_) {
        return;
    }
    // The growing delay applies only while a reconcile is needed. Ordinary deferred changes are
    // tried again after a fixed 0.25.
    const double delay = ledgerReconcileRequired_ ? reconcileRetryDelay_ : 0.25;
    std::weak_ptr<Daemon> weak = weak_from_this();
    ledgerRetryTask_ = clock_->after(io_, DaemonClock::truncatedMilliseconds(delay, 0), [weak] {
        if (auto self = weak.lock()) {
            self->retryPendingLedgerWork();
        }
    });
}

void Daemon::retryPendingLedgerWork() {
    // Cleared first, so that the calls to scheduleLedgerRetry below can arm a new timer.
    ledgerRetryTask_.reset();
    if (stopped_) {
        return;
    }
    // An unapplied file goes first. Ordinary changes are not tried until it is settled, and even
    // then they wait for the next timer.
    if (ledgerReconcileRequired_) {
        // Does not wait for the lock: this runs from a timer on io_, where waiting would hold up
        // the other handlers.
        applyPendingLedgerWork(0);
        if (ledgerReconcileRequired_) {
            // Starting from 0.25, the value goes to 0.5, 1, 2, 4 and then stays at 5, because
            // twice 4 is over the limit.
            reconcileRetryDelay_ = std::min(2 * reconcileRetryDelay_, 5.0);
            // Needed because raisePendingCorruptNotice returns without arming the timer when its
            // text is unchanged. If it did arm the timer, this call does nothing.
            scheduleLedgerRetry();
            return;
        }
        reconcileRetryDelay_ = 0.25;
        // While the flag was set the scan approved no job file, so the jobs have to be scanned
        // again now.
        if (ready_) {
            reloadJobs(false);
        }
        if (!pendingMarkers_.empty() || !pendingLedgerRemovals_.empty()) {
            scheduleLedgerRetry();
        }
        return;
    }

    // The labels are copied because the loop below erases from pendingMarkers_, which would
    // invalidate an iterator over it.
    std::vector<std::string> markerLabels;
    for (const auto& [label, m] : pendingMarkers_) {
        markerLabels.push_back(label);
    }
    for (const auto& label : markerLabels) {
        if (const auto it = jobs_.find(label); it != jobs_.end()) {
            // A job that still exists is recorded from its present entry, not from the older
            // values kept in pendingMarkers_.
            recordMarkers(label, it->second);
        } else {
            // The job is gone, so its marker change has no object any more. It is written out at
            // once, or the next start would read it back from disk.
            pendingMarkers_.erase(label);
            persistPendingLedgerWork();
        }
    }

    const LedgerFile ledgerFile(config_.supportDir, deps_.ledgerSigner);
    bool dropped = false;
    // A copy again, since labels are erased from the set inside the loop.
    const std::vector<std::string> removals(pendingLedgerRemovals_.begin(), pendingLedgerRemovals_.end());
    for (const auto& label : removals) {
        // If a job with this label exists again, the removal is dropped without touching the
        // ledger; carrying it out would take away the entry of the new job.
        if (!jobs_.contains(label)) {
            try {
                // Both false and an exception leave the label pending for the next retry, and the
                // loop goes on with the other labels.
                if (!ledgerFile.tryUpdate([&](HashLedger& ledger) { ledger.remove(label); })) {
                    continue;
                }
            } catch (const std::exception&) {
                continue;
            }
        }
        pendingLedgerRemovals_.erase(label);
        dropped = true;
    }
    // One write covers all the removals settled in this round.
    if (dropped) {
        persistPendingLedgerWork();
    }
    if (!pendingMarkers_.empty() || !pendingLedgerRemovals_.empty()) {
        scheduleLedgerRetry();
    }
}

// ---- The last flush at stop ----

asio::awaitable<void> Daemon::flushPendingLedgerWork() {
    if (pendingLedgerRemovals_.empty() && pendingMarkers_.empty()) {
        co_return;
    }
    const std::string supportDir = config_.supportDir;
    auto signer = deps_.ledgerSigner;
    // The pool work gets copies, so it does not touch the daemon's containers from another thread.
    const std::set<std::string> removals = pendingLedgerRemovals_;
    const std::map<std::string, Markers> markers = pendingMarkers_;
    const bool flushed = co_await offloadAwait<bool>(probePool_, [supportDir, signer, removals, markers] {
        try {
            // Here it may wait up to 2.0 for the lock, because it runs on the pool and does not
            // block the executor.
            LedgerFile(supportDir, signer).update(2.0, [&](HashLedger& ledger) {
                for (const auto& label : removals) {
                    ledger.remove(label);
                }
                for (const auto& [label, m] : markers) {
                    // The markers are set as they are in memory, without the test in applyWork.
                    // Those that came from files went through mergeWork, which had already cleared
                    // a force-enable the ledger did not hold.
                    ledger.setMarkers(label, m);
                }
            });
            return true;
        } catch (...) {
            // Any exception becomes false, so a failed flush does not break off the stop.
            return false;
        }
    });
    // After a failure the containers and the file on disk are left alone, and the next start-up
    // can apply the file.
    if (flushed) {
        pendingLedgerRemovals_.clear();
        pendingMarkers_.clear();
        // Both containers are empty now, so this call removes the file instead of writing one;
        // otherwise the next start would apply the same changes again.
        persistPendingLedgerWork();
    }
}

}  // namespace marnow
