#include "MarnowPlatform/watch/WatchExecutor.hpp"

#include <cerrno>

namespace marnow {

int WatchExecutor::statPath(const std::string& path, struct stat& out) const {
    if (stat) {
        return stat(path, out);
    }
    return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
}

std::shared_ptr<VolumeCalls> WatchExecutor::volumeCalls(const std::string& threadName) const {
    if (volumes) {
        return volumes;
    }
    VolumeCalls::Options options;
    // One thread: the answers come back in the order the calls were made.
    options.width = 1;
    options.timeout = callTimeout;
    options.stat = stat;
    options.pending = pending;
    options.threadName = threadName;
    options.mounts = mounts;
    return VolumeCalls::make(*io, clock, std::move(options));
}

std::shared_ptr<MountTable> WatchExecutor::mountTable() const {
    if (volumes) {
        return volumes->mounts();
    }
    return mounts ? mounts : std::make_shared<MountTable>();
}

}  // namespace marnow
