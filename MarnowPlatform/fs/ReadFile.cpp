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

}  // namespace

FileRead readRegularFile(const std::string& path, std::size_t maxBytes, Links links, FileEnv& env) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (links == Links::refuse) {
        flags |= O_NOFOLLOW;
    }
    int opened;
    do {
        opened = env.open(path.c_str(), flags, 0);
    } while (opened < 0 && errno == EINTR);
    const UniqueFd fd(env, opened);
    if (fd.get() < 0) {
        return failed(FileCall::open, path, errno);
    }
    struct stat info {};
    if (env.fstat(fd.get(), &info) != 0) {
        return failed(FileCall::fstat, path, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return failed(FileCall::read, path, S_ISDIR(info.st_mode) ? EISDIR : 0, FileProblem::notRegularFile,
                      info);
    }

    // One byte past the cap tells a file that is exactly maxBytes long from
    // one that is longer.
    const std::size_t wanted = maxBytes == static_cast<std::size_t>(-1) ? maxBytes : maxBytes + 1;
    FileRead result;
    result.info = info;
    std::string& data = result.bytes;
    std::size_t used = 0;
    while (used < wanted) {
        const std::size_t chunk = std::min(kReadChunk, wanted - used);
        data.resize(used + chunk);
        const ssize_t n = env.read(fd.get(), data.data() + used, chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failed(FileCall::read, path, errno, FileProblem::system, info);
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
    if (used > maxBytes) {
        result.error = FileError{FileCall::read, path, EFBIG, FileProblem::overCap};
    }
    return result;
}

}  // namespace marnow
