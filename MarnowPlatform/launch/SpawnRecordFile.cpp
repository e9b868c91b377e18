#include "MarnowPlatform/launch/SpawnRecordFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/WriteAll.hpp"
#include "MarnowPlatform/launch/LaunchDirectories.hpp"

namespace marnow {

namespace {

StateFileSystemError failure(int error, const char* call, const std::string& path) {
    return StateFileSystemError(error, std::string(call) + " " + path + ": " + errnoText(error));
}

}  // namespace

std::string SpawnRecordFile::temporaryPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return parentFolder(path) + "/." + name + ".tmp";
}

std::optional<SpawnRecord> SpawnRecordFile::read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    std::string bytes;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (ok) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            bytes.append(chunk, static_cast<std::size_t>(n));
            ok = bytes.size() <= maxBytes;
        }
    }
    ::close(fd);
    return ok ? SpawnRecord::decode(bytes) : std::nullopt;
}

void SpawnRecordFile::write(const SpawnRecord& record, const std::string& path) {
    const std::string bytes = record.encoded();
    std::string failedAt;
    if (const int error = createDirectories(parentFolder(path), 0700, &failedAt); error != 0) {
        throw failure(error, "mkdir", failedAt);
    }
    const std::string temporary = temporaryPath(path);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw failure(errno, "open", temporary);
    }
    const auto fail = [&](int error, const char* call, const std::string& where) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temporary.c_str());
        throw failure(error, call, where);
    };
    if (const int error = writeAll(fd, bytes); error != 0) {
        fail(error, "write", temporary);
    }
    if (::fsync(fd) != 0) {
        fail(errno, "fsync", temporary);
    }
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0 && errno != EINTR) {
        fail(errno, "close", temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        fail(errno, "rename", path);
    }
}

}  // namespace marnow
