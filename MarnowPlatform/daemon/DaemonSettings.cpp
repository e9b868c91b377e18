#include "MarnowPlatform/daemon/DaemonSettings.hpp"

#include <cmath>
#include <exception>

#include "MarnowPlatform/settings/RunnerSettingsStore.hpp"
#include "core/absorption/AbsorptionPolicy.hpp"
#include "core/settings/RunnerSettings.hpp"
#include "core/text/NumberFormat.hpp"

namespace marnow {

DaemonSettings::DaemonSettings()
    : governorSettings(RunnerSettings::defaults().governorSettings()),
      networkWaitEnabled(RunnerSettings::defaults().networkWaitEnabled),
      networkWaitTimeout(RunnerSettings::defaults().networkWaitTimeout),
      healthFailureThreshold(RunnerSettings::defaults().healthFailureThreshold),
      injectDefaultPath(RunnerSettings::defaults().injectDefaultPath),
      trashRetentionDays(RunnerSettings::defaults().trashRetentionDays),
      ownedUserPrefixes(RunnerSettings::defaults().ownedPrefixes),
      ownedDaemonPrefixes(AbsorptionPolicy::daemonPrefixes.begin(), AbsorptionPolicy::daemonPrefixes.end()) {}

bool loadDaemonSettings(const std::string& supportDir, DaemonSettings& settings, const TesselLog& log) {
    const RunnerSettingsStore store(supportDir);
    RunnerSettings loaded;
    try {
        loaded = store.load();
    } catch (const RunnerSettingsError& e) {
        log.error("settings.invalid", {{"path", store.path()}, {"error", e.message()}});
        return false;
    } catch (const std::exception& e) {
        log.error("settings.invalid", {{"path", store.path()}, {"error", e.what()}});
        return false;
    }
    settings.governorSettings = loaded.governorSettings();
    settings.networkWaitEnabled = loaded.networkWaitEnabled;
    settings.networkWaitTimeout = loaded.networkWaitTimeout;
    settings.healthFailureThreshold = loaded.healthFailureThreshold;
    settings.injectDefaultPath = loaded.injectDefaultPath;
    settings.trashRetentionDays = loaded.trashRetentionDays;
    settings.ownedUserPrefixes = loaded.ownedPrefixes;
    settings.ownedDaemonPrefixes = AbsorptionPolicy::effectiveDaemonPrefixes(loaded.ownedPrefixes);
    settings.detectExternalPlistsSetting = loaded.detectExternalPlists;

    log.notice("settings.loaded",
               {{"cap", loaded.maxConcurrentRuns ? std::to_string(*loaded.maxConcurrentRuns) : "none"},
                {"loadGate", loaded.loadGateEnabled ? formatDouble(loaded.maxLoadPerCpu) : "off"},
                {"niceFloor", loaded.niceFloor ? std::to_string(*loaded.niceFloor) : "none"},
                {"networkWait", loaded.networkWaitEnabled ? std::to_string(static_cast<std::int64_t>(
                                                                std::trunc(loaded.networkWaitTimeout)))
                                                          : "off"},
                {"injectDefaultPath", loaded.injectDefaultPath ? "true" : "false"},
                {"trashRetentionDays", std::to_string(loaded.trashRetentionDays)}});
    return true;
}

}  // namespace marnow
