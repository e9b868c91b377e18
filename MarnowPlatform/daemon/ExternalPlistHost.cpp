#include "MarnowPlatform/daemon/ExternalPlistHost.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <system_error>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/daemon/DaemonAtomicWrite.hpp"
#include "MarnowPlatform/store/JobStore.hpp"

namespace marnow {

namespace {

// A launchctl run has its own, shorter limit; this one also bounds the wait
// for a place on the pool.
const DaemonClock::Duration kLoadedLabelsLimit = std::chrono::seconds(15);

// The wait for a hop of the property lists. Its time-out runs from when the
// work begins, not from when it was handed over: work that waits for a
// thread of the volume calls is queued, never given up, so a step given up
// never leaves its work queued behind it for the next one to join.
struct HopWait {
    explicit HopWait(DaemonClock::Duration limit) : timeout(limit) {}
    const DaemonClock::Duration timeout;
    asio::cancellation_signal cancel;
    // Set on the work's thread as it begins: the uptime then.
    std::atomic<std::uint64_t> beganAt{0};
    std::atomic<bool> begun{false};
    DaemonTimerHandle timer;
};

// Arms the wait's timer for `delay`. When it fires, the wait is cancelled if
// the work began `timeout` ago or earlier; otherwise the timer is armed for
// what is left (a full time-out while the work has not begun).
void watchHop(Daemon& daemon, const std::shared_ptr<HopWait>& wait, DaemonClock::Duration delay) {
    wait->timer = daemon.after(delay, [wait](Daemon& d) {
        if (!wait->begun.load()) {
            watchHop(d, wait, wait->timeout);
            return;
        }
        const std::uint64_t end = wait->beganAt.load() + static_cast<std::uint64_t>(wait->timeout.count());
        const std::uint64_t now = d.clock().uptimeNanos();
        if (now < end) {
            watchHop(d, wait, DaemonClock::Duration(end - now));
            return;
        }
        wait->cancel.emit(asio::cancellation_type::terminal);
    });
}

class DaemonPlistHost final : public ExternalPlists::Host {
  public:
    explicit DaemonPlistHost(Daemon& daemon) : daemon_(daemon) {}

    bool acceptsPlists() const override { return daemon_.ready() && !daemon_.stopped(); }
    bool isStopped() const override { return daemon_.stopped(); }
    const JobDefinition* jobDefinition(const std::string& label) const override {
        const JobEntry* entry = std::as_const(daemon_).jobs().find(label);
        return entry == nullptr ? nullptr : &entry->def;
    }
    bool hasInvalidFile(const std::string& label) const override {
        return daemon_.jobs().invalidFiles().contains(label);
    }
    void forEachJob(const std::function<void(const JobDefinition&, bool)>& visit) const override {
        for (const auto& [label, entry] : std::as_const(daemon_).jobs().entries()) {
            visit(entry.def, entry.removing);
        }
    }
    std::function<OwnedLabelState(const std::string&)> migrationStates() const override {
        return [snapshot = daemon_.launchd().migrationSnapshot()](const std::string& label) {
            return snapshot.stateOf(label);
        };
    }
    const std::vector<AbsorbedNotice>& notices() const override { return daemon_.health().notices().list(); }
    void raiseNotice(AbsorbedNotice notice) override { daemon_.health().notices().append(std::move(notice)); }
    asio::awaitable<ExternalPlists::LoadedLabels> loadedLabels() override {
        std::function<std::optional<std::set<std::string>>()> query = daemon_.deps().loadedLabels;
        // Bounded as the launchd gate's queries: past the limit the answer
        // is unknown and the query's thread is let go.
        auto asking = daemon_.pools().runFor<ExternalPlists::LoadedLabels>(
            daemon_.pools().launchd(), kLoadedLabelsLimit, [query]() -> ExternalPlists::LoadedLabels {
                // No query: a system without launchd, where nothing is loaded.
                return query ? query() : ExternalPlists::LoadedLabels(std::set<std::string>{});
            });
        const std::optional<ExternalPlists::LoadedLabels> answer = co_await std::move(asking);
        co_return answer ? *answer : std::nullopt;
    }
    // Under ledger.lock (one attempt: busy when another writer holds it),
    // with no ledger record, so the job waits for the owner's approval.
    void writeNewJobFile(const JobDefinition& job) override {
        try {
            JobStore::configured(daemon_.config().supportDir).withLedgerWait(0).writeNew(job);
        } catch (const JobStoreError& error) {
            if (error.isLedgerBusy()) {
                throw DaemonLedgerError::busy();
            }
            throw;
        }
    }
    void reloadJobs() override { daemon_.jobs().reload(false); }
    void spawn(std::function<asio::awaitable<void>()> work) override {
        std::weak_ptr<Daemon> weak = daemon_.weak_from_this();
        asio::co_spawn(
            daemon_.io(),
            [weak, work = std::move(work)]() -> asio::awaitable<void> {
                const std::shared_ptr<Daemon> self = weak.lock();
                if (!self) {
                    co_return;
                }
                auto running = work();
                co_await std::move(running);
            },
            asio::detached);
    }
    void after(DaemonClock::Duration delay, std::function<void()> fire) override {
        daemon_.after(delay, [fire = std::move(fire)](Daemon&) { fire(); });
    }
    // A hop of the volume calls; its wait is cancelled once the work has run
    // for `timeout` (HopWait).
    asio::awaitable<ExternalPlists::Offloaded> offload(std::function<void()> work,
                                                       DaemonClock::Duration timeout) override {
        auto wait = std::make_shared<HopWait>(timeout);
        watchHop(daemon_, wait, timeout);
        ExternalPlists::Offloaded out;
        try {
            auto running = asio::co_spawn(
                daemon_.io(),
                daemon_.pools().volumes().run<bool>(
                    [work = std::move(work), wait, clock = daemon_.sharedClock()](VolumeCalls::Scope&) {
                        wait->beganAt.store(clock->uptimeNanos());
                        wait->begun.store(true);
                        work();
                        return true;
                    }),
                asio::bind_cancellation_slot(wait->cancel.slot(), asio::use_awaitable));
            const HopResult<bool> result = co_await std::move(running);
            out.finished = result.value.has_value();
            out.silentPath = result.silentPath;
        } catch (const std::system_error&) {
        }
        cancelTimer(wait->timer);
        co_return out;
    }
    Date now() const override { return daemon_.now(); }
    // The stat of job paths: one seam for every call on a path that may lie
    // on a volume that stopped answering.
    ExternalPlistReader::Stat statPath() const override { return daemon_.deps().statPath; }
    void atomicWrite(const std::string& bytes, const std::string& path) override {
        daemonAtomicWrite(bytes, path);
    }

  private:
    Daemon& daemon_;
};

}  // namespace

std::unique_ptr<ExternalPlists::Host> makeExternalPlistHost(Daemon& daemon) {
    return std::make_unique<DaemonPlistHost>(daemon);
}

}  // namespace marnow
