#include "MarnowPlatform/daemon/WorkPools.hpp"

namespace marnow {

WorkPools::WorkPools(asio::io_context& io, std::size_t keychainWidth, std::size_t launchWidth)
    : io_(io),
      keychain_("marnow.keychain", keychainWidth),
      launch_("marnow.launch", launchWidth),
      probe_("marnow.probe", 4),
      plists_("marnow.plists", 1) {}

WorkPools::~WorkPools() {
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
