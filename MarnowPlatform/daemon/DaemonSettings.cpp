/*
 * Supplies the daemon's settings, first from built-in defaults and then from the settings file. A
 * load collects its result in a local reading and touches the caller's object after the last check
 * that can refuse the file, so a failed load leaves the earlier values in force. Single bad values
 * do not fail the load; they are logged and the rest is applied. The caller learns from the answer
 * whether anything was replaced, and has to pass the new values on to the governor itself.
 */
#include "MarnowPlatform/daemon/DaemonSettings.hpp"

#include <cmath>
#include <exception>

#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "core/SupportLayout.hpp"
#include "core/absorption/AbsorptionPolicy.hpp"
#include "core/settings/RunnerSettings.hpp"
#include "core/text/NumberFormat.hpp"

namespace marnow {

// These initialisers override the in-class values in the header, so a change to a default belongs
// in RunnerSettings. The daemon prefixes start as the built-in list, and a load replaces them with
// a list derived from the owner's prefixes.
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
    const std::string path = SupportLayout(supportDir).settingsFile();
    RunnerSettingsReading reading;
    try {
        const std::optional<std::string> bytes =
            LocalStateFileSystem().readAtMost(path, RunnerSettings::maxFileBytes);
        // The size is tested again after the bounded read, because the reader can hand back more
        // than the limit; without this test a cut-off file would go on to the parser.
        if (bytes && bytes->size() > RunnerSettings::maxFileBytes) {
            log.error("settings.invalid",
                      {{"path", path},
                       {"error", "larger than " + std::to_string(RunnerSettings::maxFileBytes) + " bytes"}});
            return false;
        }
        // No bytes means there is no file: defaults apply and nothing is listed as left out, so
        // the load still succeeds.
        reading =
            bytes ? RunnerSettings::read(*bytes) : RunnerSettingsReading{RunnerSettings::defaults(), {}};
    } catch (const RunnerSettingsError& e) {
        log.error("settings.invalid", {{"path", path}, {"error", e.message()}});
        return false;
    } catch (const std::exception& e) {
        log.error("settings.invalid", {{"path", path}, {"error", "cannot read " + path + ": " + e.what()}});
        return false;
    }
    for (const RunnerSettingsError& refused : reading.leftOut) {
        log.error("settings.value.invalid",
                  {{"path", path}, {"key", refused.key()}, {"error", refused.message()}});
    }
    const RunnerSettings& loaded = reading.settings;
    // From here on the file is accepted. A field added to DaemonSettings must be copied here too,
    // or a reload would keep its old value.
    settings.governorSettings = loaded.governorSettings();
    settings.networkWaitEnabled = loaded.networkWaitEnabled;
    settings.networkWaitTimeout = loaded.networkWaitTimeout;
    settings.healthFailureThreshold = loaded.healthFailureThreshold;
    settings.injectDefaultPath = loaded.injectDefaultPath;
    settings.trashRetentionDays = loaded.trashRetentionDays;
    settings.ownedUserPrefixes = loaded.ownedPrefixes;
    settings.ownedDaemonPrefixes = AbsorptionPolicy::effectiveDaemonPrefixes(loaded.ownedPrefixes);
    settings.detectExternalPlistsSetting = loaded.detectExternalPlists;

    // The timeout is cut to whole seconds for the log alone: 300.7 is logged as 300, while
    // settings keeps the fraction.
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
