#include "MarnowPlatform/daemon/LogTailReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "MarnowPlatform/fs/UniqueFd.hpp"

namespace marnow {

LogTail readLogTail(const std::string& path, std::size_t n) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return {};
    }
    const std::int64_t size = st.st_size;
    const std::int64_t start = size > LogTail::maxBytes ? size - LogTail::maxBytes : 0;
    std::string buffer(static_cast<std::size_t>(size - start), '\0');
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::pread(fd.get(), buffer.data() + filled, buffer.size() - filled,
                                    static_cast<off_t>(start + static_cast<std::int64_t>(filled)));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    buffer.resize(filled);
    return LogTail::lastLines(buffer, start > 0, n);
}

}  // namespace marnow
