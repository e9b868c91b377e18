#include "MarnowPlatform/daemon/DaemonConfig.hpp"

#include <utility>

#include "core/Product.hpp"
#include "core/SupportLayout.hpp"

namespace marnow {

DaemonConfig::DaemonConfig(std::string supportDirIn, std::optional<std::string> agentsDirIn,
                           std::optional<std::string> daemonsDirIn, std::string shimPathIn,
                           std::string homeIn)
    : supportDir(std::move(supportDirIn)),
      agentsDir(std::move(agentsDirIn)),
      daemonsDir(std::move(daemonsDirIn)),
      shimPath(std::move(shimPathIn)),
      home(std::move(homeIn)) {}

DaemonConfig DaemonConfig::production(std::string shimPath, std::string home) {
    DaemonConfig config(home + "/Library/Application Support/" + std::string(Product::supportDirName),
                        home + "/Library/LaunchAgents", std::string("/Library/LaunchDaemons"),
                        std::move(shimPath), home);
    config.systemAgentsDir = "/Library/LaunchAgents";
    config.detectExternalPlists = true;
    return config;
}

std::string DaemonConfig::settingsPath(const std::string& supportDir) {
    return SupportLayout(supportDir).settingsFile();
}

}  // namespace marnow
