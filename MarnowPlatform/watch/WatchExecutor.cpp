#include "MarnowPlatform/watch/WatchExecutor.hpp"

#include <cerrno>

namespace marnow {

int WatchExecutor::statPath(const std::string& path, struct stat& out) const {
    if (stat) {
        return stat(path, out);
    }
    return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
}

std::shared_ptr<BlockingPool> WatchExecutor::callPool(const std::string& threadName) const {
    return calls ? calls : std::make_shared<BlockingPool>(threadName, 1);
}

}  // namespace marnow
