#include "MarnowPlatform/daemon/FullDiskAccess.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

namespace marnow {
namespace {

FullDiskAccessStatus fromErrno(int error) {
    return error == EPERM || error == EACCES ? FullDiskAccessStatus::missing : FullDiskAccessStatus::unknown;
}

}  // namespace

FullDiskAccessStatus FullDiskAccess::probe(const std::string& home) {
    const std::string path = home + "/Library/Mail";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return fromErrno(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return FullDiskAccessStatus::unknown;
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return fromErrno(errno);
    }
    ::closedir(dir);
    return FullDiskAccessStatus::granted;
}

}  // namespace marnow
