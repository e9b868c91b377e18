#include "MarnowPlatform/daemon/WorkPools.hpp"

namespace marnow {

WorkPools::WorkPools(asio::io_context& io, std::shared_ptr<DaemonClock> clock, std::size_t keychainWidth,
                     std::size_t launchWidth, VolumeCalls::Options volumes)
    : io_(io),
      clock_(std::move(clock)),
      keychain_(std::make_shared<BlockingPool>("marnow.keychain", keychainWidth)),
      launch_(std::make_shared<BlockingPool>("marnow.launch", launchWidth)),
      gates_(std::make_shared<BlockingPool>("marnow.gates", 4)),
      files_(std::make_shared<BlockingPool>("marnow.files", 4)),
      network_(std::make_shared<BlockingPool>("marnow.network", 4)),
      helper_(std::make_shared<BlockingPool>("marnow.helper", 4)),
      launchd_(std::make_shared<BlockingPool>("marnow.launchd", 2)),
      ledger_(std::make_shared<BlockingPool>("marnow.ledger", 1)),
      orphans_(std::make_shared<BlockingPool>("marnow.orphans", 2)),
      flush_(std::make_shared<BlockingPool>("marnow.flush", 1)) {
    volumes.pending = pending_;
    volumes_ = VolumeCalls::make(io, clock_, std::move(volumes));
}

WorkPools::~WorkPools() {
    volumes_->close();
    std::map<std::uint64_t, std::function<void()>> waits;
    {
        const MutexLock lock(gate_->mutex);
        gate_->open = false;
        waits.swap(gate_->waits);
    }
    // Outside the lock: each hands its coroutine to the io_context unresumed.
    for (auto& [id, letGo] : waits) {
        letGo();
    }
}

}  // namespace marnow
