#include "MarnowPlatform/daemon/WorkPools.hpp"

namespace marnow {

WorkPools::WorkPools(asio::io_context& io, std::size_t keychainWidth, std::size_t launchWidth)
    : io_(io),
      keychain_("marnow.keychain", keychainWidth),
      launch_("marnow.launch", launchWidth),
      probe_("marnow.probe", 4) {}

}  // namespace marnow
