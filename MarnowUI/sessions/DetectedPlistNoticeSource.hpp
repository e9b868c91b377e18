// DetectedPlistNoticeSource: where the job list gets the launchd property
// lists the daemon detected and left alone, and where the owner's
// dismissals go (DetectedPlistNotices.hpp has the rules and the file).
//
// AbsorbedDetectedPlistSource asks the daemon with one `absorbed` request
// per call ("app-<pid>-dp<n>", its own counter from 1) and then reads the
// dismissed file; an unusable answer gives no notices and reads nothing.
// dismissAll() adds the items' ids to the file. Nothing is kept in memory
// between calls, so a dismissal made by another copy of the app counts at
// the next refresh. Neither ever fails.
//
// The file work of one source runs on a serial runner of its own, in the
// order the calls were made on the GUI thread, so a dismissal made before a
// refresh reads the file is always seen by it and two dismissals never
// interleave.
//
// GUI thread only (the counter); the futures finish on other threads.
#pragma once

#include <QFuture>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MarnowUI/model/DetectedPlistNotices.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/JobControlClient.hpp"

namespace marnow::ui {

class DetectedPlistNoticeSource {
  public:
    virtual ~DetectedPlistNoticeSource() = default;
    // The notices to show, newest first.
    virtual QFuture<std::vector<DetectedPlistItem>> activeDetectedPlists() = 0;
    virtual QFuture<void> dismissAll(std::vector<DetectedPlistItem> items) = 0;
};

class AbsorbedDetectedPlistSource final : public DetectedPlistNoticeSource {
  public:
    // Touches no file. `files`: where the file work runs (a serial runner of
    // its own when absent).
    AbsorbedDetectedPlistSource(const std::string& supportDir, std::shared_ptr<const JobControlClient> client,
                                std::shared_ptr<TaskRunner> files = nullptr);

    QFuture<std::vector<DetectedPlistItem>> activeDetectedPlists() override;
    QFuture<void> dismissAll(std::vector<DetectedPlistItem> items) override;

    const std::string& dismissedPath() const noexcept { return dismissedPath_; }
    std::int64_t counter() const noexcept { return counter_; }

  private:
    std::string dismissedPath_;
    std::shared_ptr<const JobControlClient> client_;
    std::shared_ptr<TaskRunner> files_;
    std::int64_t counter_ = 0;
};

}  // namespace marnow::ui
