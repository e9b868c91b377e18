// PathWatch: tells the GUI thread when a watched file or folder changes,
// without a call on the file system there (a watched path may lie on a
// network mount that does not answer; QFileSystemWatcher looks each path up
// on the thread that adds it).
//
// watch(paths) gives the paths wanted now. The set-up runs on the runner
// (the app's file pool): for each path, whether it exists (a file or a
// folder), inotify_add_watch for those that do, and inotify_rm_watch for the
// watches no longer wanted or replaced (a file renamed over gets a new
// watch). Its result, the watches in place, is applied on the GUI thread.
// One set-up is out at a time: a watch() while one is out runs once it is
// in, with the newest paths. A set-up that has not answered after
// `setUpTimeoutSeconds` no longer counts against the file pool
// (BoundedTask::outlasted) and the next set-up waits for it.
//
// The kernel's events are read on the GUI thread from the inotify
// descriptor, which is non-blocking and looks up no path; each batch emits
// changed() once. The masks are those of QFileSystemWatcher: for a folder,
// entries created, deleted or moved in or out, and its attributes; for a
// file, its contents, attributes, and its move or deletion. A watch the
// kernel ended (the file deleted or renamed away) is dropped: the next
// watch() adds the path again when it exists.
//
// GUI thread only. Without inotify (no descriptor could be made) nothing is
// ever watched.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/Sleep.hpp"

namespace marnow::ui {

class PathWatch final : public QObject {
    Q_OBJECT
  public:
    static constexpr double setUpTimeoutSeconds = 10;

    // `runner`: where set-ups run, the app's file pool when absent;
    // `sleep`: what times them, a wait on CLOCK_BOOTTIME when absent.
    explicit PathWatch(std::shared_ptr<TaskRunner> runner = nullptr, std::shared_ptr<Sleep> sleep = nullptr,
                       QObject* parent = nullptr);
    ~PathWatch() override;

    void watch(std::vector<std::string> paths);
    // The paths watched now: those of the last set-up applied, less those
    // the kernel ended since.
    std::vector<std::string> watched() const;
    // Whether a set-up is out or wanted.
    bool settingUp() const;

  Q_SIGNALS:
    // Something changed at a watched path.
    void changed();
    // A set-up was applied (the watched paths may be the same as before).
    void watchesApplied();

  private:
    struct Descriptor;
    using Watches = std::map<std::string, int>;

    void startSetUp();
    void applied(const std::optional<Watches>& watches);
    void readEvents();

    std::shared_ptr<TaskRunner> runner_;
    std::shared_ptr<Sleep> sleep_;
    std::shared_ptr<Descriptor> descriptor_;
    QSocketNotifier* notifier_ = nullptr;
    Watches watches_;
    std::shared_ptr<BoundedTask<Watches>> setUp_;
    std::optional<std::vector<std::string>> wanted_;
};

}  // namespace marnow::ui
