// FullDiskAccessSource: where the job list learns whether the daemon has
// Full Disk Access (granted, missing or unknown). The job list asks on every
// refresh and decides itself how long an unknown answer may be ignored.
//
// HealthFullDiskAccessSource asks the daemon with one `health` request, id
// "app-<pid>-h" on every call, and maps the answer: the result's
// "fullDiskAccess" string "granted" or "missing" as such; every other word,
// another type, a missing key, an error response or a failed exchange is
// unknown. It never fails.
//
// On this system the daemon's probe looks at ~/Library/Mail, which is
// normally absent, so the answer is mostly unknown.
//
// Callable from any thread; the exchange runs inside the client.
#pragma once

#include <QFuture>
#include <memory>

#include "MarnowUI/sessions/JobControlClient.hpp"
#include "core/daemon/FullDiskAccessStatus.hpp"

namespace marnow::ui {

class FullDiskAccessSource {
  public:
    virtual ~FullDiskAccessSource() = default;
    virtual QFuture<FullDiskAccessStatus> currentStatus() const = 0;
};

class HealthFullDiskAccessSource final : public FullDiskAccessSource {
  public:
    explicit HealthFullDiskAccessSource(std::shared_ptr<const JobControlClient> client);

    QFuture<FullDiskAccessStatus> currentStatus() const override;

    // The status an answer to `health` gives.
    static FullDiskAccessStatus statusOf(const CtlSendResult& answer) noexcept;
    // "app-<pid>-h".
    static std::string requestId();

  private:
    std::shared_ptr<const JobControlClient> client_;
};

}  // namespace marnow::ui
