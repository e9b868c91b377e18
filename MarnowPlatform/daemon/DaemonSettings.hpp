// DaemonSettings: the part of settings.json the daemon applies to itself,
// at start and for the reload verb.
//
// loadDaemonSettings() reads <supportDir>/settings.json (a missing file gives
// the defaults) as every reader of the file takes it, RunnerSettings::read:
// a value that would be refused is left out and has its default, and each
// such value is logged at error level "settings.value.invalid" {path, key,
// error}; the rest of the file applies, as the settings window shows it. A
// file that cannot be read, is larger than RunnerSettings::maxFileBytes or
// is not a JSON object is logged "settings.invalid" {path, error}, changes
// nothing and answers false. Otherwise every field below is replaced, the
// line "settings.loaded" {cap, loadGate, niceFloor, networkWait,
// injectDefaultPath, trashRetentionDays} is logged at notice level, and the
// answer is true. The governor is not asked to dispatch here, and a changed
// network wait takes effect only at the next start of the daemon.
//
// Owned by the daemon; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/log/TesselLog.hpp"
#include "core/scheduling/GovernorSettings.hpp"

namespace marnow {

struct DaemonSettings {
    GovernorSettings governorSettings;
    bool networkWaitEnabled = true;
    double networkWaitTimeout = 300;
    std::int64_t healthFailureThreshold = 3;
    bool injectDefaultPath = false;
    std::int64_t trashRetentionDays = 30;
    std::vector<std::string> ownedUserPrefixes;
    // The owner's system-daemon prefixes, derived from the owner prefixes
    // (AbsorptionPolicy::effectiveDaemonPrefixes).
    std::vector<std::string> ownedDaemonPrefixes;
    std::optional<bool> detectExternalPlistsSetting;

    // The values of RunnerSettings::defaults().
    DaemonSettings();
};

bool loadDaemonSettings(const std::string& supportDir, DaemonSettings& settings, const TesselLog& log);

}  // namespace marnow
