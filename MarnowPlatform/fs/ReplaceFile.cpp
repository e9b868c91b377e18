#include "MarnowPlatform/fs/ReplaceFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/WriteAll.hpp"
#include "MarnowPlatform/util/UUID.hpp"

namespace marnow {

std::string temporaryNameFor(const std::string& path, TemporaryName kind) {
    switch (kind) {
        case TemporaryName::besideTarget:
            return path + "." + UUID::random().string() + ".tmp";
        case TemporaryName::hidden:
            return parentFolder(path) + "/." + lastComponent(path) + "." + UUID::random().string() + ".tmp";
        case TemporaryName::hiddenFixed:
            return parentFolder(path) + "/." + lastComponent(path) + ".tmp";
    }
    return path + "." + UUID::random().string() + ".tmp";
}

Replaced writeTemporaryFile(std::string_view data, const std::string& path, const ReplaceOptions& options,
                            FileEnv& env) {
    Replaced result;
    result.temporary = temporaryNameFor(path, options.temporary);
    const std::string& temporary = result.temporary;

    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    flags |= options.temporary == TemporaryName::hiddenFixed ? O_TRUNC : O_EXCL;
    if (options.links == Links::refuse) {
        flags |= O_NOFOLLOW;
    }
    const int fd = env.open(temporary.c_str(), flags, options.mode);
    if (fd < 0) {
        result.error = FileError{FileCall::create, temporary, errno};
        return result;
    }

    FileCall failedCall = FileCall::write;
    int failure = writeAll(env, fd, data);
    if (failure == 0 && options.setMode && ::fchmod(fd, options.mode) != 0) {
        failure = errno;
        failedCall = FileCall::chmod;
    }
    if (failure == 0 && env.fsync(fd) != 0) {
        failure = errno;
        failedCall = FileCall::fsync;
    }
    // Linux has closed the descriptor even when close reports EINTR.
    if (env.close(fd) != 0 && failure == 0 && options.closeMustSucceed && errno != EINTR) {
        failure = errno;
        failedCall = FileCall::close;
    }
    if (failure != 0) {
        env.unlink(temporary.c_str());
        result.error = FileError{failedCall, temporary, failure};
    }
    return result;
}

std::optional<FileError> renameOver(const std::string& temporary, const std::string& path, bool syncFolder,
                                    FileEnv& env) {
    if (env.rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        env.unlink(temporary.c_str());
        return FileError{FileCall::rename, path, error};
    }
    if (syncFolder) {
        // Make the rename itself durable. Failures here are not the caller's:
        // the new content is in place.
        const std::string folder = parentFolder(path);
        const int dirfd = env.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (dirfd >= 0) {
            env.fsync(dirfd);
            env.close(dirfd);
        }
    }
    return std::nullopt;
}

Replaced replaceFile(std::string_view data, const std::string& path, const ReplaceOptions& options,
                     FileEnv& env) {
    Replaced result = writeTemporaryFile(data, path, options, env);
    if (!result.error) {
        result.error = renameOver(result.temporary, path, options.syncFolder, env);
    }
    return result;
}

}  // namespace marnow
