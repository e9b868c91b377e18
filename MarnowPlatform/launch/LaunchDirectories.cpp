#include "MarnowPlatform/launch/LaunchDirectories.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace marnow {

int createDirectories(const std::string& path, mode_t mode, std::string* failedAt) {
    // Every launch passes here for its log and spawn record folders, which
    // nearly always exist: one stat instead of a mkdir and a stat per level.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        return 0;
    }
    std::size_t position = 0;
    while (position < path.size()) {
        std::size_t next = path.find('/', position + 1);
        if (next == std::string::npos) {
            next = path.size();
        }
        const std::string prefix = path.substr(0, next);
        position = next;
        if (prefix.empty() || prefix == "/" || prefix.back() == '/') {
            continue;
        }
        if (::mkdir(prefix.c_str(), mode) == 0) {
            continue;
        }
        const int error = errno;
        struct stat st {};
        if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            continue;
        }
        if (failedAt != nullptr) {
            *failedAt = prefix;
        }
        return error == EEXIST ? ENOTDIR : error;
    }
    return 0;
}

}  // namespace marnow
