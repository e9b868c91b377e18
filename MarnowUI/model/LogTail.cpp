#include "MarnowUI/model/LogTail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <unicode/unistr.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "MarnowUI/model/DisplayText.hpp"

namespace marnow::ui {

LogFileCalls& LogFileCalls::system() noexcept {
    static LogFileCalls calls;
    return calls;
}

int LogFileCalls::stat(const char* path, struct stat* info) {
    return ::stat(path, info);
}

int LogFileCalls::open(const char* path, int flags) {
    return ::open(path, flags);
}

int LogFileCalls::fstat(int fd, struct stat* info) {
    return ::fstat(fd, info);
}

ssize_t LogFileCalls::pread(int fd, void* buffer, std::size_t size, off_t offset) {
    ssize_t done = 0;
    do {
        done = ::pread(fd, buffer, size, offset);
    } while (done < 0 && errno == EINTR);
    return done;
}

int LogFileCalls::close(int fd) {
    return ::close(fd);
}

namespace {

constexpr std::size_t kProblemLength = 300;

LogTail problemTail(std::string_view text, std::int64_t fileSize) {
    LogTail tail;
    tail.problem = DisplayText::plain(text, kProblemLength);
    tail.fileSize = fileSize;
    return tail;
}

// `bytes` as UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string decodeLossy(std::string_view bytes) {
    if (std::all_of(bytes.begin(), bytes.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(bytes);
    }
    const auto text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

LogTail LogTail::read(const std::string& path, std::size_t maxLines, std::int64_t maxBytes,
                      LogFileCalls& calls) {
    if (path.empty() || path.front() != '/') {
        return problemTail(relativeProblem, 0);
    }
    struct stat info {};
    if (calls.stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return problemTail("the log path is not a regular file", 0);
    }
    const int fd = calls.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            return problemTail("the log file does not exist yet", 0);
        }
        LogTail tail = problemTail(std::string("cannot open the log file: ") + std::strerror(error), 0);
        tail.denied = error == EACCES || error == EPERM;
        return tail;
    }
    struct Closer {
        LogFileCalls& calls;
        int fd;
        ~Closer() { calls.close(fd); }
    } closer{calls, fd};

    if (calls.fstat(fd, &info) != 0) {
        return problemTail("cannot read the log file's size", 0);
    }
    if (!S_ISREG(info.st_mode)) {
        return problemTail("the log path is not a regular file", 0);
    }

    const std::int64_t size = info.st_size;
    std::int64_t end = size;
    std::int64_t readBytes = 0;
    std::size_t newlines = 0;
    std::vector<std::string> chunks;
    while (end > 0 && readBytes < maxBytes && newlines <= maxLines) {
        const std::int64_t n = std::min({end, maxBytes - readBytes, static_cast<std::int64_t>(chunkBytes)});
        std::string chunk(static_cast<std::size_t>(n), '\0');
        const ssize_t got = calls.pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(end - n));
        if (got != n) {
            if (got < 0) {
                return problemTail(std::string("cannot read the log file: ") + std::strerror(errno), size);
            }
            return problemTail(changedProblem, size);
        }
        newlines += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
        chunks.push_back(std::move(chunk));
        end -= n;
        readBytes += n;
    }

    LogTail tail;
    tail.fileSize = size;
    tail.omitted = end > 0;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(readBytes));
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
        bytes += *it;
    }
    chunks.clear();

    std::size_t start = 0;
    if (end > 0) {
        const std::size_t firstFeed = bytes.find('\n');
        if (firstFeed != std::string::npos) {
            start = firstFeed + 1;
        } else {
            while (start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) {
                ++start;
            }
        }
    }
    if (start >= bytes.size()) {
        return tail;
    }

    const std::string_view rest = std::string_view(bytes).substr(start);
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (true) {
        const std::size_t feed = rest.find('\n', from);
        std::string_view piece =
            rest.substr(from, feed == std::string_view::npos ? std::string_view::npos : feed - from);
        if (!piece.empty() && piece.back() == '\r') {
            piece.remove_suffix(1);
        }
        lines.push_back(decodeLossy(piece));
        if (feed == std::string_view::npos) {
            break;
        }
        from = feed + 1;
    }
    if (rest.back() == '\n') {
        lines.pop_back();
    }
    if (lines.size() > maxLines) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(maxLines));
        tail.omitted = true;
    }
    tail.lines = std::move(lines);
    return tail;
}

LogTail LogTail::readWithRetry(const std::string& path, std::size_t maxLines, std::int64_t maxBytes,
                               LogFileCalls& calls) {
    LogTail first = read(path, maxLines, maxBytes, calls);
    if (first.problem && *first.problem == changedProblem) {
        return read(path, maxLines, maxBytes, calls);
    }
    return first;
}

}  // namespace marnow::ui
