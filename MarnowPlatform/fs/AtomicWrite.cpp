#include "MarnowPlatform/fs/AtomicWrite.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/WriteAll.hpp"
#include "MarnowPlatform/util/UUID.hpp"
#include "core/ledger/LedgerError.hpp"

namespace marnow {

std::string randomUUIDText() {
    return UUID::random().string();
}

void atomicWrite(std::string_view data, const std::string& path, FileEnv& env) {
    const std::string temporary = path + "." + randomUUIDText() + ".tmp";

    const int fd = env.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw LedgerError::io("cannot create " + temporary + ": " + errnoText(errno));
    }

    int failure = writeAll(env, fd, data);
    if (failure == 0 && env.fsync(fd) != 0) {
        failure = errno;
    }
    if (env.close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure != 0) {
        env.unlink(temporary.c_str());
        throw LedgerError::io("cannot write " + temporary + ": " + errnoText(failure));
    }

    if (env.rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        env.unlink(temporary.c_str());
        throw LedgerError::io("cannot replace " + path + ": " + errnoText(error));
    }

    // Make the rename itself durable. Failures here are not the caller's:
    // the new content is in place.
    const std::string folder = parentFolder(path);
    const int dirfd = env.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirfd >= 0) {
        env.fsync(dirfd);
        env.close(dirfd);
    }
}

int writeAndRename(int fd, std::string_view data, mode_t mode, const std::string& temporary,
                   const std::string& target) {
    int failure = writeAll(fd, data);
    if (failure == 0 && ::fchmod(fd, mode) != 0) {
        failure = errno;
    }
    if (failure == 0 && ::fsync(fd) != 0) {
        failure = errno;
    }
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlink(temporary.c_str());
    }
    return failure;
}

int renameExclusive(const std::string& from, const std::string& to, FileEnv& env) {
    if (env.renameat2(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) {
        return error;
    }
    // No RENAME_NOREPLACE here: a hard link is created only when `to` does
    // not exist, then the old name goes.
    if (env.link(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    if (env.unlink(from.c_str()) != 0) {
        const int unlinkError = errno;
        env.unlink(to.c_str());  // leave things as they were
        return unlinkError;
    }
    return 0;
}

}  // namespace marnow
