// HealthReport: what the daemon says about itself (health), the owner's
// notice list (DaemonNotices, kept here and answered by absorbed), and the
// cached Full Disk Access status that health reports.
//
// The Full Disk Access probe may block, so it runs on a queue of its own
// (one probe at a time) with a time-out of fullDiskAccessProbeTimeout;
// health never waits for it and reports the cached value ("unknown" until a
// probe has answered), refreshed when older than fullDiskAccessTTL. A probe
// that does not answer in time makes the cache "unknown", logs
// "fda.probe.stuck" and raises one notice per distinct text; its late answer
// is dropped.
//
// On the daemon's executor only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/daemon/DaemonNotices.hpp"
#include "MarnowPlatform/util/BlockingPool.hpp"
#include "core/daemon/FullDiskAccessStatus.hpp"
#include "core/json/JSONValue.hpp"
#include "core/keychain/LedgerKeyPinState.hpp"
#include "core/time/Date.hpp"

namespace marnow {

class Daemon;

class HealthReport {
  public:
    struct FullDiskAccessCache {
        FullDiskAccessStatus status = FullDiskAccessStatus::unknown;
        Date at;
    };

    explicit HealthReport(Daemon& daemon);

    JSONValue result();
    std::vector<std::string> alerts() const;
    JSONValue absorbed() const;
    LedgerKeyPinState ledgerKeyPinState() const;
    DaemonNotices& notices() noexcept { return notices_; }

    // Starts a probe unless the cache is fresh or one runs.
    void refreshFullDiskAccess(Date now);
    const std::optional<FullDiskAccessCache>& fullDiskAccessCache() const noexcept { return cache_; }

  private:
    // One probe; its answer counts only while it is the current one.
    struct Probe {};

    void probeFinished(const std::shared_ptr<Probe>& probe, FullDiskAccessStatus status);
    void probeTimedOut(const std::shared_ptr<Probe>& probe);

    Daemon& daemon_;
    DaemonNotices notices_;
    std::optional<FullDiskAccessCache> cache_;
    std::shared_ptr<Probe> current_;
    std::unique_ptr<BlockingPool> queue_;
};

}  // namespace marnow
