// The daemon's side of the external property lists: the host the
// ExternalPlists room works through, the new-job-file writer of absorption,
// and the batch entry.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/daemon/DaemonAtomicWrite.hpp"
#include "MarnowPlatform/daemon/DaemonOffload.hpp"
#include "MarnowPlatform/fs/LockFile.hpp"
#include "MarnowPlatform/store/JobStore.hpp"
#include "core/ledger/LedgerError.hpp"

namespace marnow {

class DaemonPlistHost final : public ExternalPlists::Host {
  public:
    explicit DaemonPlistHost(Daemon& daemon) : daemon_(daemon) {}

    bool acceptsPlists() const override { return daemon_.ready_ && !daemon_.stopped_; }
    bool isStopped() const override { return daemon_.stopped_; }
    const JobDefinition* jobDefinition(const std::string& label) const override {
        const auto it = daemon_.jobs_.find(label);
        return it == daemon_.jobs_.end() ? nullptr : &it->second.def;
    }
    bool hasInvalidFile(const std::string& label) const override {
        return daemon_.invalidFiles_.contains(label);
    }
    void forEachJob(const std::function<void(const JobDefinition&, bool)>& visit) const override {
        for (const auto& [label, entry] : daemon_.jobs_) {
            visit(entry.def, entry.removing);
        }
    }
    std::function<OwnedLabelState(const std::string&)> migrationStates() const override {
        return [snapshot = daemon_.migrationSnapshot()](const std::string& label) {
            return snapshot.stateOf(label);
        };
    }
    const std::vector<AbsorbedNotice>& notices() const override { return daemon_.notices_.list(); }
    void raiseNotice(AbsorbedNotice notice) override { daemon_.writeAbsorbedNotices(std::move(notice)); }
    asio::awaitable<ExternalPlists::LoadedLabels> loadedLabels() override {
        std::function<std::optional<std::set<std::string>>()> query = daemon_.deps_.loadedLabels;
        auto asking = daemon_.offloadAwait<ExternalPlists::LoadedLabels>(
            daemon_.probePool_, [query]() -> ExternalPlists::LoadedLabels {
                // No query: a system without launchd, where nothing is loaded.
                return query ? query() : ExternalPlists::LoadedLabels(std::set<std::string>{});
            });
        co_return co_await std::move(asking);
    }
    void writeNewJobFile(const JobDefinition& job) override { daemon_.writeNewJobFile(job); }
    void reloadJobs() override { daemon_.reloadJobs(false); }
    void spawn(std::function<asio::awaitable<void>()> work) override {
        std::weak_ptr<Daemon> weak = daemon_.weak_from_this();
        asio::co_spawn(
            daemon_.io_,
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
        std::weak_ptr<Daemon> weak = daemon_.weak_from_this();
        daemon_.clock_->after(daemon_.io_, delay, [weak, fire = std::move(fire)] {
            if (const std::shared_ptr<Daemon> self = weak.lock()) {
                fire();
            }
        });
    }
    Date now() const override { return daemon_.deps_.now(); }
    void atomicWrite(const std::string& bytes, const std::string& path) override {
        daemonAtomicWrite(bytes, path);
    }

  private:
    Daemon& daemon_;
};

void Daemon::makeExternalPlists() {
    plistHost_ = std::make_unique<DaemonPlistHost>(*this);
    plists_ = std::make_unique<ExternalPlists>(*plistHost_, config_, settings_, *fs_, log_);
}

asio::awaitable<void> Daemon::absorbPlist(ExternalPlists::Folder folder, std::vector<std::string> names,
                                          ExternalPlists::LoadedLabels loaded) {
    auto handling = plists_->absorbPlist(std::move(folder), std::move(names), std::move(loaded));
    co_await std::move(handling);
}

void Daemon::plistBatchObserved(std::size_t folder, const JobsReloadEvent& event) {
    plists_->enqueueBatch(folder, event.files);
}

void Daemon::writeNewJobFile(const JobDefinition& def) {
    const std::string lockPath = config_.supportDir + "/ledger.lock";
    LockFile lock = [&] {
        try {
            return LockFile::acquire(lockPath, 0);
        } catch (const LedgerError& error) {
            if (error.kind() == LedgerError::Kind::lockTimeout) {
                throw DaemonLedgerError::busy();
            }
            throw DaemonLedgerError::unusable(error.what());
        }
    }();
    JobStore::configured(config_.supportDir).writeNew(def);
}

}  // namespace marnow
