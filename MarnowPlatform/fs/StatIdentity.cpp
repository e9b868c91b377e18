#include "MarnowPlatform/fs/StatIdentity.hpp"

#include <cstdint>

namespace marnow {

FileIdentity statIdentity(const struct stat& info, std::string sha256) {
    FileIdentity identity;
    identity.device = static_cast<std::int64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::int64_t>(info.st_size);
    identity.mtimeNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL +
                                static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    identity.sha256 = std::move(sha256);
    return identity;
}

}  // namespace marnow
