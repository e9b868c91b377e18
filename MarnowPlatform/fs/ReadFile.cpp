#include "MarnowPlatform/fs/ReadFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "MarnowPlatform/fs/UniqueFd.hpp"

namespace marnow {

namespace {

constexpr std::size_t kReadChunk = 65536;

FileRead failed(FileCall call, const std::string& path, int error, FileProblem problem = FileProblem::system,
                const struct stat& info = {}) {
    FileRead result;
    result.error = FileError{call, path, error, problem};
    result.info = info;
    return result;
}

// Opens `path` for reading and checks that it is a regular file; on
// failure `result` carries the error and the descriptor owns nothing.
UniqueFd openRegular(const std::string& path, Links links, FileEnv& env, FileRead& result) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (links == Links::refuse) {
        flags |= O_NOFOLLOW;
    }
    int opened;
    do {
        opened = env.open(path.c_str(), flags, 0);
    } while (opened < 0 && errno == EINTR);
    UniqueFd fd(env, opened);
    if (fd.get() < 0) {
        result = failed(FileCall::open, path, errno);
        return fd;
    }
    struct stat info {};
    if (env.fstat(fd.get(), &info) != 0) {
        result = failed(FileCall::fstat, path, errno);
        return UniqueFd();
    }
    if (!S_ISREG(info.st_mode)) {
        result = failed(FileCall::read, path, S_ISDIR(info.st_mode) ? EISDIR : 0, FileProblem::notRegularFile,
                        info);
        return UniqueFd();
    }
    result.info = info;
    return fd;
}

// Reads from the descriptor's offset until its end or `wanted` bytes.
bool readUpTo(int fd, std::size_t wanted, const std::string& path, FileEnv& env, FileRead& result) {
    std::string& data = result.bytes;
    std::size_t used = 0;
    while (used < wanted) {
        const std::size_t chunk = std::min(kReadChunk, wanted - used);
        data.resize(used + chunk);
        const ssize_t n = env.read(fd, data.data() + used, chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const struct stat info = result.info;
            result = failed(FileCall::read, path, errno, FileProblem::system, info);
            return false;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    // The buffer grows a chunk at a time; give back what the file did not
    // use, or every small file a caller keeps would pin a whole chunk.
    data.resize(used);
    data.shrink_to_fit();
    return true;
}

}  // namespace

FileRead readRegularFile(const std::string& path, std::size_t maxBytes, Links links, FileEnv& env) {
    FileRead result;
    const UniqueFd fd = openRegular(path, links, env, result);
    if (fd.get() < 0) {
        return result;
    }
    // One byte past the cap tells a file that is exactly maxBytes long from
    // one that is longer.
    const std::size_t wanted = maxBytes == static_cast<std::size_t>(-1) ? maxBytes : maxBytes + 1;
    if (!readUpTo(fd.get(), wanted, path, env, result)) {
        return result;
    }
    if (result.bytes.size() > maxBytes) {
        result.error = FileError{FileCall::read, path, EFBIG, FileProblem::overCap};
    }
    return result;
}

FileTail readRegularFileTail(const std::string& path, std::size_t maxBytes, Links links, FileEnv& env) {
    FileTail tail;
    const UniqueFd fd = openRegular(path, links, env, tail.read);
    if (fd.get() < 0) {
        return tail;
    }
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(tail.read.info.st_size, 0));
    if (size > maxBytes) {
        tail.skipped = size - maxBytes;
        if (env.lseek(fd.get(), static_cast<off_t>(tail.skipped), SEEK_SET) < 0) {
            const struct stat info = tail.read.info;
            tail.read = failed(FileCall::read, path, errno, FileProblem::system, info);
            tail.skipped = 0;
            return tail;
        }
    }
    readUpTo(fd.get(), maxBytes, path, env, tail.read);
    return tail;
}

}  // namespace marnow
