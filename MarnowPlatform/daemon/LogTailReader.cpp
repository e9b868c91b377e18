#include "MarnowPlatform/daemon/LogTailReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MarnowPlatform/fs/UniqueFd.hpp"

namespace marnow {
namespace {

LogReadProblem problem(const std::string& path, int error, const std::string& reason) {
    LogReadProblem p;
    p.kind = error == ENOENT ? LogReadProblem::Kind::missing : LogReadProblem::Kind::unreadable;
    p.error = error;
    p.message = "cannot read " + path + ": " + reason;
    return p;
}

LogReadProblem problem(const std::string& path, int error) {
    return problem(path, error, std::strerror(error));
}

// O_NOFOLLOW answers ELOOP for a link as the last component; "Too many
// levels of symbolic links" would not say that.
bool isSymbolicLink(const std::string& path, FileEnv& env) {
    struct stat st {};
    return env.lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

bool LogReadProblem::denied() const noexcept {
    return error == EACCES || error == EPERM;
}

LogTailRead readLogTail(const std::string& path, std::size_t n, FileEnv& env) {
    LogTailRead out;
    const UniqueFd fd(env, env.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0));
    if (fd.get() < 0) {
        const int error = errno;
        out.problem = error == ELOOP && isSymbolicLink(path, env)
                          ? problem(path, error, "it is a symbolic link, which is not followed")
                          : problem(path, error);
        return out;
    }
    struct stat st {};
    if (env.fstat(fd.get(), &st) != 0) {
        out.problem = problem(path, errno);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.problem = problem(path, 0, "not a regular file");
        return out;
    }
    const std::int64_t size = st.st_size;
    const std::int64_t start = size > LogTail::maxBytes ? size - LogTail::maxBytes : 0;
    if (env.lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
        out.problem = problem(path, errno);
        return out;
    }
    std::string buffer(static_cast<std::size_t>(size - start), '\0');
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = env.read(fd.get(), buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            out.problem = problem(path, errno);
            break;
        }
        if (got == 0) {
            break;  // the file shrank under the read
        }
        filled += static_cast<std::size_t>(got);
    }
    buffer.resize(filled);
    out.tail = LogTail::lastLines(buffer, start > 0, n);
    return out;
}

}  // namespace marnow
