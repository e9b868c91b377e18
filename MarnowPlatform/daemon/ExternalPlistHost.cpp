#include "MarnowPlatform/daemon/ExternalPlistHost.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/daemon/DaemonAtomicWrite.hpp"
#include "MarnowPlatform/store/JobStore.hpp"

namespace marnow {

namespace {

// A launchctl run has its own, shorter limit; this one also bounds the wait
// for a place on the pool.
const DaemonClock::Duration kLoadedLabelsLimit = std::chrono::seconds(15);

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
    // A hop of the volume calls; its wait is cancelled when the time-out
    // fires first.
    asio::awaitable<ExternalPlists::Offloaded> offload(std::function<void()> work,
                                                       DaemonClock::Duration timeout) override {
        auto cancel = std::make_shared<asio::cancellation_signal>();
        DaemonTimerHandle timer =
            daemon_.after(timeout, [cancel](Daemon&) { cancel->emit(asio::cancellation_type::terminal); });
        ExternalPlists::Offloaded out;
        try {
            auto running = asio::co_spawn(
                daemon_.io(),
                daemon_.pools().volumes().run<bool>([work = std::move(work)](VolumeCalls::Scope&) {
                    work();
                    return true;
                }),
                asio::bind_cancellation_slot(cancel->slot(), asio::use_awaitable));
            const HopResult<bool> result = co_await std::move(running);
            out.finished = result.value.has_value();
            out.silentPath = result.silentPath;
        } catch (const std::system_error&) {
        }
        cancelTimer(timer);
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
