// DaemonConfig: the fixed configuration of one daemon: where its files live,
// which launchd folders it looks at, and every time limit, retry interval and
// queue width the engine uses. The entry point builds it once (production()
// plus its command-line overrides) and the Daemon keeps a copy for its whole
// life; what may change while the daemon runs comes from settings.json.
//
// ControlLimits is the part handed to the control server.
//
// Plain values; every field writable; thread-safe as any value. Times are
// seconds. Paths are joined as plain strings and never normalised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace marnow {

struct DaemonConfig {
    struct ControlLimits {
        double bucketCapacity = 20;
        double bucketRefillPerSecond = 10;
        std::int64_t floodCloseAfter = 50;
        std::int64_t maxConnections = 16;
        std::int64_t reservedAppConnections = 2;
        double idleTimeout = 30;
        double maxConnectionAge = 300;
        double lineTimeout = 5;
        double handlerTimeout = 10;

        friend bool operator==(const ControlLimits&, const ControlLimits&) = default;
    };

    std::string supportDir;
    std::optional<std::string> agentsDir;
    std::optional<std::string> systemAgentsDir;
    std::optional<std::string> daemonsDir;
    bool detectExternalPlists = false;
    std::string shimPath;
    std::string home;
    double maxTickInterval = 10;
    double watchdogSeconds = 120;
    double keychainTimeout = 5;
    bool absorbKeepsLoadedState = false;
    std::optional<std::string> bootSessionID;
    ControlLimits control;
    std::int64_t keychainMaxConcurrent = 4;
    std::int64_t launchMaxConcurrent = 8;
    double launchDeadline = 30;
    double absorbRetryInterval = 0.25;
    std::int64_t absorbRetryLimit = 40;
    double fullDiskAccessTTL = 60;
    double fullDiskAccessProbeTimeout = 5;
    double gateRetryInterval = 30;
    double gateRetryCap = 300;
    double readinessRetryInterval = 5;
    double readinessRetryCap = 60;
    double skipRecordInterval = 3600;
    double removalConfirmInterval = 1;
    double ledgerKeyRetryInterval = 15;
    double reloadMinInterval = 1;
    double watchPathDebounce = 2;
    // How long a call on a job's path (a stat, a watch's look-up, a launch's
    // check, a log read for tail) may take from when it begins before the
    // path counts as not answering.
    double pathCheckTimeout = 5;
    std::int64_t maxAbsorbedNotices = 200;

    // Sets the five given fields; systemAgentsDir absent, detection off,
    // everything else the defaults above.
    DaemonConfig(std::string supportDir, std::optional<std::string> agentsDir,
                 std::optional<std::string> daemonsDir, std::string shimPath, std::string home);

    // What marnowd runs with: the support folder, the user's and the system's
    // launchd folders under `home` and /Library, detection on.
    static DaemonConfig production(std::string shimPath, std::string home);

    // supportDir + "/settings.json".
    static std::string settingsPath(const std::string& supportDir);

    // The queue widths actually used: never fewer than 1.
    std::int64_t effectiveKeychainWidth() const noexcept {
        return keychainMaxConcurrent < 1 ? 1 : keychainMaxConcurrent;
    }
    std::int64_t effectiveLaunchWidth() const noexcept {
        return launchMaxConcurrent < 1 ? 1 : launchMaxConcurrent;
    }

    friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};

}  // namespace marnow
