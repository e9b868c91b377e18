#include "MarnowPlatform/daemon/DaemonAtomicWrite.hpp"

#include <fcntl.h>

#include <cerrno>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/WriteAll.hpp"
#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "MarnowPlatform/util/UUID.hpp"
#include "core/state/StateFileSystem.hpp"

namespace marnow {

std::string daemonAtomicWriteTemporaryPath(const std::string& path, const std::string& uuidText) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "/." + name + "." + uuidText + ".tmp";
}

void daemonAtomicWrite(std::string_view data, const std::string& path, FileEnv& env) {
    const std::string temporary = daemonAtomicWriteTemporaryPath(path, UUID::random().string());

    const int fd = env.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        throw StateFileSystemError(error, "create " + temporary + ": " + errnoText(error));
    }
    int failure = writeAll(env, fd, data);
    if (failure == 0 && env.fsync(fd) != 0) {
        failure = errno;
    }
    env.close(fd);
    if (failure != 0) {
        env.unlink(temporary.c_str());
        throw StateFileSystemError(failure, "write " + temporary + ": " + errnoText(failure));
    }
    try {
        LocalStateFileSystem().rename(temporary, path);
    } catch (const StateFileSystemError&) {
        env.unlink(temporary.c_str());
        throw;
    }
}

}  // namespace marnow
