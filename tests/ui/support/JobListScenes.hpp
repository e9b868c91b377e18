// The job list as a running daemon shows it, for the app's view tests and
// the screenshot scenes, where no real daemon can be asked: a support folder
// with job files (written and approved through the job store) and a
// stand-in for the daemon's control answers. Everything the window makes of
// them (the rows, their states and hover texts, the approval sheet, the
// store's writes) is the product's.
//
// daemonScene(root, scene) fills root + "/support" and gives the daemon:
//
//   com.example.sync-photos      approved every 30 s; its file was changed
//                                to every 45 s, which waits for approval:
//                                the daemon runs the approved version
//                                (`status` gives it), idle, next in 20 s
//   com.example.offsite-backup   every 1 h; its start waits for the network
//                                at daemon start, 297 s at most
//   com.example.rotate-logs      a root job; the helper refused its last
//                                start (a reinstall replaced marnowd)
//   com.example.cleanup          every 90 s, idle
//   com.example.whoami           a root job the helper started 3 s ago:
//                                idle, its end unknown to the daemon
//   com.example.tidy-downloads   (scene "proposal") a new file with the
//                                job off, as an agent proposes it; the
//                                daemon does not know it yet
//   com.example.environment      (scene "environment") a new file with 14
//                                environment variables, waiting
//
// The stand-in answers `list` with those rows (plus a row, enabled and idle,
// for each other job the folder holds by then), `status` of a waiting job
// with its approved version's schedule, `disable` of the waiting job as a
// daemon that sets the waiting file aside does (its result names the place;
// the file is moved there) and every other request with an empty success.
// Requests are kept. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MarnowUI/sessions/JobControlClient.hpp"
#include "tests/ui/support/SupportFixture.hpp"

namespace marnow::ui::test {

inline constexpr const char* kChangedLabel = "com.example.sync-photos";
inline constexpr const char* kDeferredLabel = "com.example.offsite-backup";
inline constexpr const char* kRootLabel = "com.example.rotate-logs";
inline constexpr const char* kHelperRunLabel = "com.example.whoami";
inline constexpr const char* kProposalLabel = "com.example.tidy-downloads";
inline constexpr const char* kEnvironmentLabel = "com.example.environment";
// The moment the scene's rows are relative to.
inline constexpr double kSceneNow = 1'743'163'200;

class StandInDaemon final : public JobControlClient {
  public:
    explicit StandInDaemon(std::string supportDir);

    QFuture<CtlSendResult> send(const IPCRequest& request) const override;
    std::vector<IPCRequest> requests() const;
    // Where `disable` put the waiting file.
    std::string setAsidePath() const;

  private:
    CtlSendResult answer(const IPCRequest& request) const;

    std::string supportDir_;
    mutable std::mutex mutex_;
    mutable std::vector<IPCRequest> requests_;
    mutable bool setAside_ = false;
};

struct DaemonScene {
    std::unique_ptr<SupportFixture> fixture;
    std::shared_ptr<StandInDaemon> daemon;
};

// scene: "daemon", "proposal" (with the agent's proposal) or "environment"
// (with the waiting file of 14 variables).
DaemonScene daemonScene(const std::string& root, const std::string& scene);

}  // namespace marnow::ui::test
