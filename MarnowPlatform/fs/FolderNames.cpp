#include "MarnowPlatform/fs/FolderNames.hpp"

#include <dirent.h>

#include <cerrno>
#include <string_view>

#include "MarnowPlatform/fs/PathText.hpp"

namespace marnow {

std::optional<std::vector<std::string>> folderNames(const std::string& path, std::string* failure) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        if (failure != nullptr) {
            *failure = "opendir " + path + ": " + errnoText(errno);
        }
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): one stream per call
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        if (failure != nullptr) {
            *failure = "readdir " + path + ": " + errnoText(readError);
        }
        return std::nullopt;
    }
    return names;
}

}  // namespace marnow
