#include "MarnowUI/sessions/PathWatch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "MarnowUI/sessions/MainThread.hpp"

namespace marnow::ui {

// The inotify descriptor, shared with the set-ups out so that one that
// returns after the watch is gone still has a valid descriptor to use.
struct PathWatch::Descriptor {
    int fd = -1;
    Descriptor() : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

namespace {

constexpr std::uint32_t kFolderEvents =
    IN_ATTRIB | IN_MOVE | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kFileEvents = IN_ATTRIB | IN_MODIFY | IN_MOVE | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

PathWatch::PathWatch(std::shared_ptr<TaskRunner> runner, std::shared_ptr<Sleep> sleep, QObject* parent)
    : QObject(parent),
      runner_(runner ? std::move(runner) : TaskRunner::files()),
      sleep_(sleep ? std::move(sleep) : std::make_shared<BoottimeSleep>()),
      descriptor_(std::make_shared<Descriptor>()) {
    requireMainThread("PathWatch::PathWatch");
    if (descriptor_->fd >= 0) {
        notifier_ = new QSocketNotifier(descriptor_->fd, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &PathWatch::readEvents);
    }
}

PathWatch::~PathWatch() {
    if (notifier_ != nullptr) {
        notifier_->setEnabled(false);
    }
}

void PathWatch::watch(std::vector<std::string> paths) {
    requireMainThread("PathWatch::watch");
    if (descriptor_->fd < 0) {
        return;
    }
    wanted_ = std::move(paths);
    if (!setUp_) {
        startSetUp();
    }
}

std::vector<std::string> PathWatch::watched() const {
    requireMainThread("PathWatch::watched");
    std::vector<std::string> paths;
    for (const auto& [path, wd] : watches_) {
        paths.push_back(path);
    }
    return paths;
}

bool PathWatch::settingUp() const {
    requireMainThread("PathWatch::settingUp");
    return setUp_ != nullptr || wanted_.has_value();
}

void PathWatch::startSetUp() {
    std::vector<std::string> paths = std::move(*wanted_);
    wanted_.reset();
    auto work = [descriptor = descriptor_, paths = std::move(paths), current = watches_] {
        Watches now;
        for (const std::string& path : paths) {
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0) {
                continue;
            }
            const int wd = ::inotify_add_watch(descriptor->fd, path.c_str(),
                                               S_ISDIR(info.st_mode) ? kFolderEvents : kFileEvents);
            if (wd >= 0) {
                now[path] = wd;
            }
        }
        std::set<int> kept;
        for (const auto& [path, wd] : now) {
            kept.insert(wd);
        }
        for (const auto& [path, wd] : current) {
            if (kept.count(wd) == 0) {
                ::inotify_rm_watch(descriptor->fd, wd);  // may be gone already
            }
        }
        return now;
    };
    auto task = BoundedTask<Watches>::start(runner_, std::move(work));
    setUp_ = task;
    queuedThen(waitWithin(task->future(), setUpTimeoutSeconds, *sleep_, this), this,
               [this, task](QFuture<std::optional<Watches>> done) {
                   std::optional<Watches> watches;
                   try {
                       watches = done.result();
                   } catch (...) {
                       watches = Watches{};
                   }
                   if (watches) {
                       applied(watches);
                       return;
                   }
                   // The set-up hangs on a path: it goes on outside the
                   // pool's count, and the next one waits for it.
                   task->outlasted();
                   queuedThen(task->future(), this, [this](QFuture<Watches> late) {
                       applied(late.resultCount() > 0 ? std::optional<Watches>(late.result())
                                                      : std::optional<Watches>(Watches{}));
                   });
               });
}

void PathWatch::applied(const std::optional<Watches>& watches) {
    setUp_.reset();
    if (watches) {
        watches_ = *watches;
    }
    Q_EMIT watchesApplied();
    if (wanted_) {
        startSetUp();
    }
}

void PathWatch::readEvents() {
    // The descriptor is non-blocking: read until it is empty.
    alignas(inotify_event) std::array<char, 4096> buffer{};
    bool any = false;
    while (true) {
        const ssize_t got = ::read(descriptor_->fd, buffer.data(), buffer.size());
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event{};
            std::memcpy(&event, buffer.data() + at, sizeof event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if ((event.mask & IN_IGNORED) != 0) {
                std::erase_if(watches_, [&](const auto& entry) { return entry.second == event.wd; });
            }
            if ((event.mask & ~IN_IGNORED) != 0 || (event.mask & IN_Q_OVERFLOW) != 0) {
                any = true;
            }
        }
    }
    if (any) {
        Q_EMIT changed();
    }
}

}  // namespace marnow::ui
